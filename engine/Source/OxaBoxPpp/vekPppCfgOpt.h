#pragma once
// The option lists of LCP and IPCP Configure packets: split into option objects, checked
// against the rules and the local configuration, answered with Ack, Nak or Reject, and copied
// into option sets. An option object is a window on its bytes inside the frame.

#include <cstdint>

#include "OxaBoxPpp/vekPppPktBase.h"
#include "oxaList.h"

class CPppConfigPktBase;
class CPppOptionSet;
class CVekPppCfgOptsPktBase;

// What a reply does with an invalid option.
enum PppCfgOptAction : std::uint32_t {
    CFGOPT_ACTION_None = 0,
    CFGOPT_ACTION_Reject = 1,
    CFGOPT_ACTION_Nak = 2,
};

class CPppCfgOptBase {
public:
    static constexpr std::uint32_t OptionLength_AuthentPrtcl_LO = 4;
    static constexpr std::uint32_t OptionLength_AuthentPrtcl_HI = 255;
    static constexpr std::uint32_t MaxAuthentPrtclData = 251;
    static constexpr std::uint32_t MaxMedAddress = 20;

    CPppCfgOptBase() = default;
    // Virtual, so that the list may delete LCP and IPCP options through this base.
    virtual ~CPppCfgOptBase() = default;
    CPppCfgOptBase(const CPppCfgOptBase&) = delete;
    CPppCfgOptBase& operator=(const CPppCfgOptBase&) = delete;

    // Rewrites the option with the value a Configure-Nak suggests.
    virtual void SetOptionToClosestAcceptableRange(CPppConfigPktBase* list, bool append) = 0;
    virtual CPppCfgOptBase* GetCfgOptBase() { return this; }

    // The option starts at offset of the frame buffer; available bytes of the list follow it.
    void Bind(CVekPppFrame* frame, std::uint32_t offset, std::uint32_t available);

    std::uint32_t GetOptionType() const { return Byte(0); }
    // The length byte, or 0 when the option has only its type byte.
    std::uint32_t GetOptionLength() const { return m_available >= 2 ? Byte(1) : 0; }
    void SetOptionType(std::uint32_t type);
    void SetOptionLength(std::uint32_t length);
    // The option's bytes inside the frame, and how many of them were received.
    const std::uint8_t* GetOptionBytes() const;
    std::uint32_t GetPresentLength() const;
    std::uint32_t GetOptionOffset() const { return m_optionOffset; }

    CVekPppFrame* GetParentFrame() const;
    // The layer-2 service of the frame's queue.
    CVekPppDriverBase* GetParentQPppDriver() const;

    // The invalid flag; the reason, and the reply it calls for (none, Reject or Nak).
    bool GetInvalidAction(std::uint32_t* reason, std::uint32_t* action) const;
    bool IsInvalid() const { return m_bInvalid != 0; }
    std::uint32_t GetInvalidReason() const { return m_invalidReason; }
    void MarkInvalid(std::uint32_t reason) {
        m_bInvalid = 1;
        m_invalidReason = reason;
    }
    void MarkOptionNotSupported() { MarkInvalid(COIR_NotSupported); }
    void ClearInvalid() {
        m_bInvalid = 0;
        m_invalidReason = COIR_None;
    }
    // True when the parse found the option's bytes unusable (reasons 1 and 2).
    bool IsMalformed() const {
        return m_bInvalid && (m_invalidReason == COIR_ExtendsPastEnd || m_invalidReason == COIR_InvalidLength);
    }

    // Offset, present length, flag and reason, bound to the frame.
    void CopyOption(const CPppCfgOptBase& other, CVekPppFrame* frame);

    // The action that an invalid reason calls for.
    static std::uint32_t ActionForReason(std::uint32_t reason);

protected:
    // Value byte k (after type and length) when the option holds it, else 0.
    std::uint32_t ValueByte(std::uint32_t k) const;
    std::uint32_t Value16() const { return (ValueByte(0) << 8) | ValueByte(1); }
    std::uint32_t Value32() const {
        return (ValueByte(0) << 24) | (ValueByte(1) << 16) | (ValueByte(2) << 8) | ValueByte(3);
    }
    // Writes type, length and value behind the list's last active option (append) or in place,
    // counting the option when appended.
    bool WriteOption(CPppConfigPktBase* list, bool append, std::uint32_t type, const std::uint8_t* value,
                     std::uint32_t valueLength);

private:
    std::uint32_t Byte(std::uint32_t k) const;

    std::uint32_t m_optionOffset = 0;
    CVekPppFrame* m_pParentFrame = nullptr;
    std::uint32_t m_bInvalid = 0;
    std::uint32_t m_invalidReason = COIR_None;
    std::uint32_t m_available = 0;
};

class CPppLcpCfgOpt : public CPppCfgOptBase {
public:
    void SetOptionToClosestAcceptableRange(CPppConfigPktBase* list, bool append) override;

    std::uint32_t GetOption_Mru() const { return Value16(); }
    std::uint32_t GetOption_Accm() const { return Value32(); }
    // The protocol; copies the data (length - 4 bytes) when *dataMax is enough, else reports
    // the fault and copies nothing. *dataMax becomes the count copied.
    std::uint32_t GetOption_AuthentPrtcl(std::uint8_t* data, std::uint32_t* dataMax) const;
    std::uint32_t GetOption_MagicNumber() const { return Value32(); }
    bool GetOption_ProtocolFieldCmprshn() const { return GetOptionType() == CRT_ProtocolFieldCmprshn; }
    bool GetOption_AddrAndCtrlFieldCmprshn() const { return GetOptionType() == CRT_AddrAndCtrlFieldCmprshn; }
    // The class; copies the address (at most 20 bytes) and gives its length.
    std::uint32_t GetOption_MultilnkEndpntDscrmntr(std::uint8_t* address, std::uint32_t* length) const;

    bool SetOption_Mru(std::uint32_t mru, CPppConfigPktBase* list, bool append);
    bool SetOption_Accm(std::uint32_t accm, CPppConfigPktBase* list, bool append);
    bool SetOption_AuthentPrtcl(std::uint32_t protocol, const std::uint8_t* data, std::uint32_t dataLength,
                                CPppConfigPktBase* list, bool append);
    bool SetOption_MagicNumber(std::uint32_t magic, CPppConfigPktBase* list, bool append);
    bool SetOption_ProtocolFieldCmprshn(CPppConfigPktBase* list, bool append);
    bool SetOption_AddrAndCtrlFieldCmprshn(CPppConfigPktBase* list, bool append);
    bool SetOption_MultilnkEndpntDscrmntr(std::uint32_t medClass, const std::uint8_t* address,
                                          std::uint32_t length, CPppConfigPktBase* list, bool append);
};

class CPppIpcpCfgOpt : public CPppCfgOptBase {
public:
    void SetOptionToClosestAcceptableRange(CPppConfigPktBase* list, bool append) override;

    // IP-Address, Primary-DNS-Address and Secondary-DNS-Address, in network byte order.
    std::uint32_t GetOption_Address() const;
    bool SetOption_Address(std::uint32_t type, std::uint32_t address, CPppConfigPktBase* list, bool append);
};

// The option list of one Configure packet: the bytes from offset 4 of the packet, Length - 4.
class CPppConfigPktBase : public CPktPtrBase {
public:
    CPppConfigPktBase();
    ~CPppConfigPktBase() override;

    virtual CPppConfigPktBase* GetConfigPktBase() { return this; }
    virtual void CopyOptionsToOptionSet(CPppOptionSet* set) = 0;
    // Builds this side's Configure-Request into the frame from the receive queue's options;
    // gives the packet's Length.
    virtual std::uint32_t BuildConfigureRequest(CVekPppFrame* frame, std::uint32_t identifier) = 0;
    virtual void FindAndMarkInvalidCfgOptions() = 0;
    virtual CPppCfgOptBase* GetNewCfgOptBaseObjectFromChildClass() = 0;
    virtual CPppConfigPktBase* GetConfigPktBase2() { return this; }

    // The option at the index, created when needed; none for a negative index.
    CPppCfgOptBase* GetOption(int index);
    void ClearOptionList();
    std::uint32_t GetActiveCount() const { return m_activeCount; }
    void SetActiveCount(std::uint32_t count) { m_activeCount = count; }

    void SetState_WasParsed(bool parsed, CVekPppFrame* frame);
    bool WasParsed() const;

    void ParseOptions();
    // True when no active option is invalid; action: 1 Reject when any calls for it, else 2
    // Nak when any calls for it, else 0.
    bool AllOptionsAcceptable(std::uint32_t* action) const;
    // Appends a copy of the option's received bytes behind the last option; gives its index.
    int AppendOptionCopy(const CPppCfgOptBase* option);
    // The bytes of the active options.
    std::uint32_t GetOptionsLength() const;
    // Where the next option goes: the end of the active options (a frame offset).
    std::uint32_t GetOptionsEndOffset() const;

    // Builds the Ack, Nak or Reject for this list (a peer's Configure-Request) into the reply
    // view; gives the reply's code.
    std::uint32_t BuildConfigureResponse(CVekPppCfgOptsPktBase* reply, std::uint32_t protocol,
                                         std::uint32_t identifier);

    // The options, marks and window of the other list, bound to the frame.
    void CopyConfigPkt(const CPppConfigPktBase& other, CVekPppFrame* frame);

    // Binds the list to the option bytes of a packet view.
    void BindToPacket(const CPktPtrBase& packet, std::uint32_t optionBytes);
    // The packet view whose options these are (the embedding view), or none.
    CVekPppPkt* GetOwnerPacket() const { return m_pOwnerPkt; }
    void SetOwnerPacket(CVekPppPkt* packet) { m_pOwnerPkt = packet; }

    // The Code of the packet that holds the list.
    std::uint32_t GetPacketCode() const;
    // A Configure-Request in the receive queue, or an Ack, Nak or Reject in the send queue: the
    // options the peer asks for.
    bool IsPeerRequestPacket() const;
    // A Configure-Request in the receive queue.
    bool IsReceivedConfigureRequest() const;
    // The largest MRU accepted: the configured maximum for a peer's request, else 1948.
    std::uint32_t GetMaxAcceptableMru() const;

protected:
    // The option window grows to cover what the writers added.
    void CoverOptions();

    OXAList m_lActiveCfgOptionObjects;
    std::uint32_t m_activeCount = 0;
    std::uint32_t m_bParsed = 0;
    const std::uint8_t* m_parsedBufferAddress = nullptr;
    CVekPppPkt* m_pOwnerPkt = nullptr;

    friend class CPppCfgOptBase;
};

class CLcpConfigPkt : public CPppConfigPktBase {
public:
    std::uint32_t TypeOfEncapsulatedPacket() const override { return PPP_PROTOCOL_LCP; }
    void CopyOptionsToOptionSet(CPppOptionSet* set) override;
    std::uint32_t BuildConfigureRequest(CVekPppFrame* frame, std::uint32_t identifier) override;
    void FindAndMarkInvalidCfgOptions() override;
    CPppCfgOptBase* GetNewCfgOptBaseObjectFromChildClass() override;

    CPppLcpCfgOpt* GetLcpOption(int index) { return static_cast<CPppLcpCfgOpt*>(GetOption(index)); }
};

class CIpcpConfigPkt : public CPppConfigPktBase {
public:
    std::uint32_t TypeOfEncapsulatedPacket() const override { return PPP_PROTOCOL_IPCP; }
    void CopyOptionsToOptionSet(CPppOptionSet* set) override;
    std::uint32_t BuildConfigureRequest(CVekPppFrame* frame, std::uint32_t identifier) override;
    void FindAndMarkInvalidCfgOptions() override;
    CPppCfgOptBase* GetNewCfgOptBaseObjectFromChildClass() override;

    CPppIpcpCfgOpt* GetIpcpOption(int index) { return static_cast<CPppIpcpCfgOpt*>(GetOption(index)); }
};
