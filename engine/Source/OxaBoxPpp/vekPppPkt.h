#pragma once
// The typed packet views a frame embeds: IP, IPCP, LCP, CHAP, PAP and any other protocol.

#include <cstdint>

#include "OxaBoxPpp/vekPppCfgOpt.h"
#include "OxaBoxPpp/vekPppPktBase.h"

class CPppIpPkt : public CVekPppPkt {
public:
    std::uint32_t TypeOfEncapsulatedPacket() const override { return PPP_PROTOCOL_IP; }
};

class CPppUnknownPkt : public CVekPppPkt {
public:
    std::uint32_t TypeOfEncapsulatedPacket() const override { return 0; }
};

// RFC 1994: Code, Identifier, Length, Value-Size, Value, Name (or a message for Success and
// Failure).
class CVekPppChapPkt : public CVekPppPkt {
public:
    static constexpr std::uint32_t kChallengeValueSize = 14;
    static constexpr std::uint32_t kResponseValueSize = 16;
    static constexpr std::uint32_t kMaxLength = 256;

    std::uint32_t TypeOfEncapsulatedPacket() const override { return PPP_PROTOCOL_CHAP; }

    // Code 1, Value-Size 14, no Name, Length 19. The value is drawn afresh for every Challenge,
    // so that a recorded Response cannot be replayed; the authenticator checks the Response
    // against the value its own Challenge carried.
    void BuildChapChallenge(std::uint32_t identifier);
    // Turns the view (a copy of the received Challenge) into the Response in place. Name and
    // secret are each a length byte followed by the characters. Keeps the identifier.
    void CreateChapResponse(const std::uint8_t* name, const std::uint8_t* secret);
    void SetChapMessageField(const std::uint8_t* message, std::uint32_t length);
    void SetChapNameField(const std::uint8_t* name, std::uint32_t length);
    // Reasons 18-21, or 1 (2 when Length runs past the bytes); also stored as the reason.
    std::uint32_t ValidateChapPacket();

    std::uint32_t GetChapValueSize() const { return PktByte(4); }
    // The value bytes within Length.
    const std::uint8_t* GetChapValue(std::uint32_t* size) const;
    std::uint32_t GetChapNameOffset() const { return GetChapValueSize() + 5; }
    // The Name: none when Length leaves no room for it.
    const std::uint8_t* GetChapName(std::uint32_t* length) const;
    // The message of Success and Failure: from offset 4, Length - 4 bytes.
    const std::uint8_t* GetChapMessage(std::uint32_t* length) const;

    // The MD5 Response value for the identifier, secret and challenge value.
    static void ComputeResponseValue(std::uint32_t identifier, const std::uint8_t* secret,
                                     std::uint32_t secretLength, const std::uint8_t* challenge,
                                     std::uint32_t challengeLength, std::uint8_t digest[16]);
};

// RFC 1334: Authenticate-Request with Peer-ID and Password, Ack and Nak with a message.
class CPppPapPkt : public CVekPppPkt {
public:
    std::uint32_t TypeOfEncapsulatedPacket() const override { return PPP_PROTOCOL_PAP; }

    // Each text is cut to 255 bytes; Length = 6 + both lengths.
    void BuildPapAuthenticate(const std::uint8_t* peerId, std::uint32_t peerIdLength, const std::uint8_t* password,
                              std::uint32_t passwordLength, std::uint32_t identifier);
    // Code 2 or 3, Length 4; the caller sets the identifier.
    void BuildPapAck();
    void BuildPapNak();
    // Reasons 23, 24, 26, 27, or 1 (2 when Length runs past the bytes); also stored as the reason.
    std::uint32_t ValidatePapPacket();

    // Lengths are 0 when the packet does not hold the field: a request of Length 4 has an empty
    // Peer-ID and an empty Password.
    std::uint32_t GetPeerIdLength() const;
    const std::uint8_t* GetPeerId() const;
    std::uint32_t GetPasswordLength() const;
    const std::uint8_t* GetPassword() const;
    std::uint32_t GetPapMessageLength() const;
    const std::uint8_t* GetPapMessage() const;
    // The Peer-ID Length plus its length byte: where the Passwd-Length sits after offset 4.
    std::uint32_t GetPeerIdFieldSize() const { return GetPeerIdLength() + 1; }

    // A length byte and the bytes, at offset 4 or right after the Peer-ID field.
    void SetLengthPrefixedFieldAt4(const std::uint8_t* bytes, std::uint32_t length);
    void SetLengthPrefixedFieldAfterPeerId(const std::uint8_t* bytes, std::uint32_t length);
};

// LCP and IPCP packets: the views whose Configure packets carry option lists. Besides the
// header minimum of every datalink packet, the Length must cover the fields of its code.
class CVekPppCfgOptsPktBase : public CVekPppPkt {
public:
    virtual CPppConfigPktBase* GetConfigPkt() = 0;

    void ValidatePacketLength() override;
    // The smallest Length a packet of this code may carry.
    virtual std::uint32_t MinimumLengthForCode(std::uint32_t code) const;

    // Binds the embedded list to the packet, parses it once per frame, copies it (with its
    // marks) into list; gives the packet's invalid reason.
    std::uint32_t GetConfigOptionData(CPppConfigPktBase* list);

    // The view is a received Configure-Ack: it must repeat the sent request's Length and
    // options byte for byte. A different identifier is accepted with a warning.
    bool ConfigAckMatchesSentConfigRequest(CVekPppCfgOptsPktBase* sentRequest);
    // True when the sent packet is a Configure-Request, the view has the code, and the
    // identifiers are equal.
    bool LcpPktIDsMatch(std::uint32_t code, CVekPppCfgOptsPktBase* sentRequest);
};

class CVekPppLcpPkt : public CVekPppCfgOptsPktBase {
public:
    CVekPppLcpPkt() { m_configPkt.SetOwnerPacket(this); }
    std::uint32_t TypeOfEncapsulatedPacket() const override { return PPP_PROTOCOL_LCP; }
    CPppConfigPktBase* GetConfigPkt() override { return &m_configPkt; }
    CLcpConfigPkt* GetLcpConfigPkt() { return &m_configPkt; }

    std::uint32_t MinimumLengthForCode(std::uint32_t code) const override;

    // Keeps the message when the magic number is the peer's; gives 1, or 28 when it is not.
    std::uint32_t ProcessReceivedLcpIdentificationPkt();
    // The rejected code is 1 to 5.
    bool CodeRejectIsCatastrophic() const;
    // The rejected protocol is IP, IPCP, LCP, PAP or CHAP.
    bool ProtocolRejectIsCatastrophic() const;

private:
    CLcpConfigPkt m_configPkt;
};

class CPppIpcpPkt : public CVekPppCfgOptsPktBase {
public:
    CPppIpcpPkt() { m_configPkt.SetOwnerPacket(this); }
    std::uint32_t TypeOfEncapsulatedPacket() const override { return PPP_PROTOCOL_IPCP; }
    CPppConfigPktBase* GetConfigPkt() override { return &m_configPkt; }
    CIpcpConfigPkt* GetIpcpConfigPkt() { return &m_configPkt; }

private:
    CIpcpConfigPkt m_configPkt;
};
