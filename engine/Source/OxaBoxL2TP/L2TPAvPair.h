#pragma once
#include <cstdint>

#include "OxaBoxDARE/DAREObject.h"
#include "oxaDynamicBuffer.h"
#include "oxaTypes.h"

// Attribute types of L2TP control messages (RFC 2661, section 4.4).
enum : std::uint16_t {
    L2TPAttr_MessageType = 0,
    L2TPAttr_ResultCode = 1,
    L2TPAttr_ProtocolVersion = 2,
    L2TPAttr_FramingCapabilities = 3,
    L2TPAttr_BearerCapabilities = 4,
    L2TPAttr_TieBreaker = 5,
    L2TPAttr_FirmwareRev = 6,
    L2TPAttr_HostName = 7,
    L2TPAttr_VendorName = 8,
    L2TPAttr_AssignedTunnelID = 9,
    L2TPAttr_RecvWindowSize = 10,
    L2TPAttr_Challenge = 11,
    L2TPAttr_Q931CauseCode = 12,
    L2TPAttr_ChallengeResponse = 13,
    L2TPAttr_AssignedSessionID = 14,
    L2TPAttr_CallSerialNumber = 15,
    L2TPAttr_MinBPS = 16,
    L2TPAttr_MaxBPS = 17,
    L2TPAttr_BearerType = 18,
    L2TPAttr_FramingType = 19,
    L2TPAttr_CalledNumber = 21,
    L2TPAttr_CallingNumber = 22,
    L2TPAttr_SubAddress = 23,
    L2TPAttr_TxConnectSpeed = 24,
    L2TPAttr_PhysicalChannelID = 25,
    L2TPAttr_InitialReceivedLCPConfReq = 26,
    L2TPAttr_LastSentLCPConfReq = 27,
    L2TPAttr_LastReceivedLCPConfReq = 28,
    L2TPAttr_ProxyAuthenType = 29,
    L2TPAttr_ProxyAuthenName = 30,
    L2TPAttr_ProxyAuthenChallenge = 31,
    L2TPAttr_ProxyAuthenID = 32,
    L2TPAttr_ProxyAuthenResponse = 33,
    L2TPAttr_CallErrors = 34,
    L2TPAttr_ACCM = 35,
    L2TPAttr_RandomVector = 36,
    L2TPAttr_PrivateGroupID = 37,
    L2TPAttr_RxConnectSpeed = 38,
    L2TPAttr_SequencingRequired = 39,
    L2TPAttr_PPPDisconnectCause = 46,
};

// How CreateAVP takes an attribute's value.
enum class L2TPValueKind { Word16, Word32, Text, Bytes, Empty, NotCreatable };

// Attribute names as the logs write them, ended by an entry without a name.
extern const OXANameEntry g_L2TPAttributeNames[];
const char* L2TPAttributeName(std::uint32_t type);
// True for the attribute types of the table above (those an RFC defines and the box knows).
bool L2TPIsKnownAttribute(std::uint32_t type);
L2TPValueKind L2TPAttributeKind(std::uint32_t type);
// True for the attributes whose value is a 16- or 32-bit number.
bool L2TPIsNumericType(std::uint32_t type);

// The tunnel secret that keys hidden attributes; the L2TP box offers it to its objects.
class L2TPTunnelSecretSource {
public:
    // The secret as text; none or empty when there is none.
    virtual const char* GetTunnelSecret() = 0;

protected:
    virtual ~L2TPTunnelSecretSource() = default;
};

// One attribute-value pair of a control message, exactly as it stands on the wire: the flags
// word (M, H, length), the vendor ID, the attribute type and the value.
class L2TPAvPair : public DAREObject {
public:
    static constexpr std::uint32_t kHeaderSize = 6;
    static constexpr std::uint32_t kMaxLength = 0x3FF;  // the length field's 10 bits
    static constexpr std::uint32_t kMaxValueLength = kMaxLength - kHeaderSize;
    static constexpr std::uint16_t kMandatory = 0x8000;
    static constexpr std::uint16_t kHidden = 0x4000;
    static constexpr std::uint32_t kHideBlock = 16;

    // With bytes: a copy of an AVP parsed out of a message.
    L2TPAvPair(DAREObjectOwner* owner, const void* bytes, std::uint32_t length);
    ~L2TPAvPair() override;

    const char* GetClassName() const override;

    std::uint16_t GetFlagsWord() const;
    std::uint32_t GetLength() const;
    std::uint32_t GetValueLength() const;
    bool IsMandatory() const;
    bool IsHidden() const;
    std::uint16_t GetVendorID() const;
    std::uint16_t GetAttributeType() const;
    // The whole AVP, for writing it into a frame; its length is GetLength().
    const std::uint8_t* GetAVPPtr() const;
    const std::uint8_t* GetValuePtr() const;

    void SetMandatory(bool set);
    void SetHidden(bool set);
    void SetLength(std::uint32_t length);
    void SetVendorID(std::uint16_t vendor);
    void SetAttributeType(std::uint16_t type);

    // Writes the value at byte 6 (numbers of numeric types in network order).
    bool SetValue(const void* value, std::uint32_t length);
    // Copies at most `size` bytes of the value, numbers of numeric types in host order; the
    // bytes of the destination that the value does not fill are 0. True when the whole value
    // fitted.
    bool GetValue(void* destination, std::uint32_t size) const;

    // Fills an empty AVP. `value` is the number for number kinds, else the address of the text
    // or of the bytes. False for a type that cannot be created, an empty text or block, and a
    // value too long for the length field (also once hidden).
    bool CreateAVP(std::uint16_t type, std::uint32_t flags, std::uintptr_t value, std::uint32_t length);

    // Converts the value between plain and hidden form, keyed with the owner box's tunnel
    // secret; `randomVector` is the value of the nearest Random Vector AVP before this one.
    bool HideOrUnhide(bool hide, std::uint32_t index, const std::uint8_t* randomVector, std::uint32_t vectorLength);
    // The same with a given secret.
    bool HideOrUnhideWith(bool hide, const std::uint8_t* secret, std::uint32_t secretLength,
                          const std::uint8_t* randomVector, std::uint32_t vectorLength);
    // True while the value is in its hidden form (created hidden and not yet written, or
    // parsed and not yet un-hidden).
    bool IsValueHidden() const { return mValueHidden; }

    // RFC 2661's MD5 chain over the value: encrypt from the first block, or decrypt from the
    // last back to the first.
    static void CryptValue(bool encrypt, std::uint16_t type, const std::uint8_t* secret, std::uint32_t secretLength,
                           const std::uint8_t* randomVector, std::uint32_t vectorLength, std::uint8_t* value,
                           std::uint32_t length);

private:
    bool ReadWord(std::uint32_t offset, std::uint16_t* value) const;
    void WriteWord(std::uint32_t offset, std::uint16_t value);

    OXADynamicBuffer mBuffer{OXADynamicBuffer::kMinimumStep, false};
    bool mValueHidden = false;
};
