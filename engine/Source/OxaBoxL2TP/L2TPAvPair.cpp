/*
 * Builds, reads, hides and un-hides one L2TP attribute-value pair inside a single byte buffer kept
 * in wire layout: flags and length at byte 0, vendor at 2, type at 4, value from 6. The header
 * getters decode that buffer at each call and the setters rewrite it in place. A table of value
 * kinds decides which types CreateAVP accepts and whether SetValue and GetValue convert byte
 * order. A sender creates the pair and then hides its value if wanted; a receiver constructs it
 * from bytes and un-hides it before reading. mValueHidden tells which form the value bytes have
 * now, apart from the H bit.
 */
#include "OxaBoxL2TP/L2TPAvPair.h"

#include <cstring>
#include <string.h>

#include "MD5Digest.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "platform/random/random.h"

namespace {

struct AttributeRow {
    std::uint16_t type;
    L2TPValueKind kind;
};

using K = L2TPValueKind;

// Types 29 to 35 have names in g_L2TPAttributeNames, yet CreateAVP refuses them. A type without a
// row, such as 20, ends up as NotCreatable too. Nothing ties this table to the name table at
// compile time, so a new attribute needs an entry in both.
constexpr AttributeRow kAttributeKinds[] = {
    {0, K::Word16},       {1, K::Bytes},        {2, K::Word16},       {3, K::Word32},       {4, K::Word32},
    {5, K::Bytes},        {6, K::Word16},       {7, K::Text},         {8, K::Text},         {9, K::Word16},
    {10, K::Word16},      {11, K::Bytes},       {12, K::Bytes},       {13, K::Bytes},       {14, K::Word16},
    {15, K::Word32},      {16, K::Word32},      {17, K::Word32},      {18, K::Word32},      {19, K::Word32},
    {21, K::Text},        {22, K::Text},        {23, K::Text},        {24, K::Word32},      {25, K::Word32},
    {26, K::Bytes},       {27, K::Bytes},       {28, K::Bytes},       {29, K::NotCreatable}, {30, K::NotCreatable},
    {31, K::NotCreatable}, {32, K::NotCreatable}, {33, K::NotCreatable}, {34, K::NotCreatable}, {35, K::NotCreatable},
    {36, K::Bytes},       {37, K::Bytes},       {38, K::Word32},      {39, K::Empty},       {46, K::Bytes},
};

// The hidden form of a value of `length` bytes: its length word, the value and 1 to 16 bytes of
// padding, a multiple of 16 in all.
constexpr std::uint32_t HiddenLength(std::uint32_t length) {
    // A 5-byte value gives 7 + 9 = 16. A 14-byte value already fills a block with its length word,
    // so a whole block of padding follows: 16 + 16 = 32. The sum could wrap for a huge length, so
    // callers bound the length to kMaxValueLength first.
    const std::uint32_t plain = length + 2;
    return plain + (L2TPAvPair::kHideBlock - plain % L2TPAvPair::kHideBlock);
}

// Hashes up to three pieces in the given order into the 16 bytes at `key`. A piece of length 0 is
// left out, so its pointer may be null; CryptValue uses this to drop the type bytes after the
// first block.
void Md5Key(std::uint8_t* key, const std::uint8_t* first, std::uint32_t firstLength, const std::uint8_t* secret,
            std::uint32_t secretLength, const std::uint8_t* tail, std::uint32_t tailLength) {
    MD5Digest md5;
    md5.Init();
    if (firstLength) md5.Update(first, firstLength);
    if (secretLength) md5.Update(secret, secretLength);
    if (tailLength) md5.Update(tail, tailLength);
    md5.Final(key);
}

}  // namespace

const OXANameEntry g_L2TPAttributeNames[] = {
    {0, "Message Type"},
    {1, "Result Code"},
    {2, "Protocol Version"},
    {3, "Framing Capabilities"},
    {4, "Bearer Capabilities"},
    {5, "Tie Breaker"},
    {6, "Firmware Rev"},
    {7, "Host Name"},
    {8, "Vendor Name"},
    {9, "Assigned Tunnel ID"},
    {10, "Recv Window Size"},
    {11, "Challenge"},
    {12, "Q931 Cause Code"},
    {13, "Challenge Response"},
    {14, "Assigned Session ID"},
    {15, "Call Serial Number"},
    {16, "Min BPS"},
    {17, "Max BPS"},
    {18, "Bearer Type"},
    {19, "Framing Type"},
    {21, "Called Number"},
    {22, "Calling Number"},
    {23, "Sub-Address"},
    {24, "Tx Connect Speed"},
    {25, "Physical Channel ID"},
    {26, "Initial Received LCP Config Request"},
    {27, "Last Sent LCP Config Request"},
    {28, "Last Received LCP Config Request"},
    {29, "Proxy Authen Type"},
    {30, "Proxy Authen Name"},
    {31, "Proxy Authen Challenge"},
    {32, "Proxy Authen ID"},
    {33, "Proxy Authen Response"},
    {34, "Call Errors"},
    {35, "ACCM"},
    {36, "Random Vector"},
    {37, "Private Group ID"},
    {38, "Rx Connect Speed"},
    {39, "Sequencing Required"},
    {46, "PPP Disconnect Cause"},
    {0, nullptr},
};

const char* L2TPAttributeName(std::uint32_t type) {
    return OxaNameFromId(type, g_L2TPAttributeNames, "Unknown L2TP Attribute Type");
}

bool L2TPIsKnownAttribute(std::uint32_t type) {
    // The end is told by the null name and not by the ID, because ID 0 is also Message Type, the
    // first entry.
    for (const OXANameEntry* entry = g_L2TPAttributeNames; entry->name; ++entry)
        if (entry->id == type) return true;
    return false;
}

L2TPValueKind L2TPAttributeKind(std::uint32_t type) {
    for (const AttributeRow& row : kAttributeKinds)
        if (row.type == type) return row.kind;
    // A type without a row is therefore not numeric either: SetValue and GetValue copy its bytes
    // without converting them.
    return L2TPValueKind::NotCreatable;
}

bool L2TPIsNumericType(std::uint32_t type) {
    const L2TPValueKind kind = L2TPAttributeKind(type);
    return kind == L2TPValueKind::Word16 || kind == L2TPValueKind::Word32;
}

// ---- the object

L2TPAvPair::L2TPAvPair(DAREObjectOwner* owner, const void* bytes, std::uint32_t length) {
    // Without bytes the buffer stays empty for CreateAVP to fill. For a parsed AVP the H bit is
    // the only sign that the value is still encrypted, so it sets the starting form here.
    if (bytes && length) {
        mBuffer.AppendData(bytes, length);
        mValueHidden = IsHidden();
    }
    if (!DAREObject::Initialize(owner))
        DARE_LOG(this, OXADiagKind_Critical, 0, "L2TPAvPair::L2TPAvPair(): Failed to initialize.  Investigate!");
}

// Wipes the whole allocation and not just the current data length, since un-hiding shortens the
// data and can leave older bytes behind it. This has to happen while mBuffer still exists, so it
// is done here in the body.
L2TPAvPair::~L2TPAvPair() {
    // A value may have been a secret in its plain form.
    if (std::uint8_t* data = mBuffer.GetDataPtr()) explicit_bzero(data, mBuffer.GetBufferSize());
    DAREObject::Terminate();
}

const char* L2TPAvPair::GetClassName() const { return "L2TPAvPair"; }

bool L2TPAvPair::ReadWord(std::uint32_t offset, std::uint16_t* value) const {
    const std::uint8_t* data = mBuffer.GetDataPtr();
    // A header field that is not wholly in the buffer reads as 0. The getters ignore the return
    // value and rely on this, so an empty AVP reports length 0 and type 0, which is the number of
    // Message Type.
    if (!data || mBuffer.GetDataLen() < offset + 2) {
        *value = 0;
        return false;
    }
    *value = static_cast<std::uint16_t>((data[offset] << 8) | data[offset + 1]);
    return true;
}

void L2TPAvPair::WriteWord(std::uint32_t offset, std::uint16_t value) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    mBuffer.SetDataAtOffset(offset, bytes, 2);
}

std::uint16_t L2TPAvPair::GetFlagsWord() const {
    std::uint16_t word = 0;
    ReadWord(0, &word);
    return word;
}

// The length shares its word with the flags and counts the 6 header bytes too. The mask limits it
// to 1023 whatever a received message holds.
std::uint32_t L2TPAvPair::GetLength() const { return GetFlagsWord() & kMaxLength; }

// The length field of a parsed AVP comes from the peer and may claim more than was received. With
// a field of 40 but 20 bytes in the buffer the result is 14. It is at most 1017, which is what
// lets HideOrUnhideWith use a fixed work array.
std::uint32_t L2TPAvPair::GetValueLength() const {
    std::uint32_t length = GetLength();
    // Never more than the bytes that are there.
    if (length > mBuffer.GetDataLen()) length = mBuffer.GetDataLen();
    return length > kHeaderSize ? length - kHeaderSize : 0;
}

bool L2TPAvPair::IsMandatory() const { return (GetFlagsWord() & kMandatory) != 0; }

bool L2TPAvPair::IsHidden() const { return (GetFlagsWord() & kHidden) != 0; }

std::uint16_t L2TPAvPair::GetVendorID() const {
    std::uint16_t word = 0;
    ReadWord(2, &word);
    return word;
}

std::uint16_t L2TPAvPair::GetAttributeType() const {
    std::uint16_t word = 0;
    ReadWord(4, &word);
    return word;
}

const std::uint8_t* L2TPAvPair::GetAVPPtr() const { return mBuffer.GetDataPtr(); }

const std::uint8_t* L2TPAvPair::GetValuePtr() const {
    // Null for an AVP without a value. Callers look at the length before they use the pointer.
    return mBuffer.GetDataLen() > kHeaderSize ? mBuffer.GetDataPtr() + kHeaderSize : nullptr;
}

void L2TPAvPair::SetMandatory(bool set) {
    const std::uint16_t word = GetFlagsWord();
    WriteWord(0, static_cast<std::uint16_t>(set ? (word | kMandatory) : (word & ~kMandatory)));
}

void L2TPAvPair::SetHidden(bool set) {
    const std::uint16_t word = GetFlagsWord();
    WriteWord(0, static_cast<std::uint16_t>(set ? (word | kHidden) : (word & ~kHidden)));
}

// Replaces the low 10 bits and keeps the flags, so hiding and un-hiding can change the size
// without losing M or H. A length above 1023 loses its upper bits instead of spilling into the
// flags.
void L2TPAvPair::SetLength(std::uint32_t length) {
    const std::uint16_t word = GetFlagsWord();
    WriteWord(0, static_cast<std::uint16_t>((word & ~kMaxLength) | (length & kMaxLength)));
}

void L2TPAvPair::SetVendorID(std::uint16_t vendor) { WriteWord(2, vendor); }

void L2TPAvPair::SetAttributeType(std::uint16_t type) { WriteWord(4, type); }

// The attribute type must be in the header already, because it decides whether the bytes are
// converted. The length field is not touched: CreateAVP writes it beforehand, and other callers
// have to use SetLength themselves.
bool L2TPAvPair::SetValue(const void* value, std::uint32_t length) {
    if (length > kMaxValueLength || (length && !value)) return false;
    std::uint8_t number[4];
    const void* bytes = value;
    // Only whole 16- and 32-bit numbers are converted; other lengths are copied as they are.
    if (L2TPIsNumericType(GetAttributeType())) {
        if (length == 2) {
            // Goes through memcpy because `value` may not be aligned for a number.
            std::uint16_t v;
            std::memcpy(&v, value, 2);
            number[0] = static_cast<std::uint8_t>(v >> 8);
            number[1] = static_cast<std::uint8_t>(v);
            bytes = number;
        } else if (length == 4) {
            std::uint32_t v;
            std::memcpy(&v, value, 4);
            number[0] = static_cast<std::uint8_t>(v >> 24);
            number[1] = static_cast<std::uint8_t>(v >> 16);
            number[2] = static_cast<std::uint8_t>(v >> 8);
            number[3] = static_cast<std::uint8_t>(v);
            bytes = number;
        }
    }
    // Sizes the buffer to exactly header plus value, so a shorter value leaves no tail of a longer
    // one in the data.
    if (!mBuffer.SetDataLen(kHeaderSize + length)) return false;
    return length == 0 || mBuffer.SetDataAtOffset(kHeaderSize, bytes, length);
}

// Reads the bytes as they stand, so a hidden value must be un-hidden first. A false return means
// the value was cut to `size`; the part that fitted has still been copied.
bool L2TPAvPair::GetValue(void* destination, std::uint32_t size) const {
    const std::uint32_t length = GetValueLength();
    // With no destination this only answers whether `size` bytes would hold the value.
    if (!destination || size == 0) return size >= length;
    std::memset(destination, 0, size);
    const std::uint32_t count = size < length ? size : length;
    if (count == 0) return size >= length;
    auto* out = static_cast<std::uint8_t*>(destination);
    const std::uint8_t* value = GetValuePtr();
    if (L2TPIsNumericType(GetAttributeType()) && (count == 2 || count == 4)) {
        if (count == 2) {
            const std::uint16_t v = static_cast<std::uint16_t>((value[0] << 8) | value[1]);
            std::memcpy(out, &v, 2);
        } else {
            const std::uint32_t v = (static_cast<std::uint32_t>(value[0]) << 24) |
                                    (static_cast<std::uint32_t>(value[1]) << 16) |
                                    (static_cast<std::uint32_t>(value[2]) << 8) | value[3];
            std::memcpy(out, &v, 4);
        }
    } else {
        std::memcpy(out, value, count);
    }
    return size >= length;
}

bool L2TPAvPair::CreateAVP(std::uint16_t type, std::uint32_t flags, std::uintptr_t value, std::uint32_t length) {
    // The kind overrides the caller's length for everything but Bytes: numbers take 2 or 4, text
    // is measured up to its NUL without counting it, and Empty takes 0.
    const L2TPValueKind kind = L2TPAttributeKind(type);
    std::uint16_t word16 = 0;
    std::uint32_t word32 = 0;
    const void* bytes = nullptr;
    switch (kind) {
        case L2TPValueKind::Word16:
            word16 = static_cast<std::uint16_t>(value);
            bytes = &word16;
            length = 2;
            break;
        case L2TPValueKind::Word32:
            word32 = static_cast<std::uint32_t>(value);
            bytes = &word32;
            length = 4;
            break;
        case L2TPValueKind::Text:
            bytes = reinterpret_cast<const char*>(value);
            length = bytes ? static_cast<std::uint32_t>(std::strlen(static_cast<const char*>(bytes))) : 0;
            break;
        case L2TPValueKind::Bytes:
            bytes = reinterpret_cast<const void*>(value);
            if (!bytes) length = 0;
            break;
        case L2TPValueKind::Empty: length = 0; break;
        case L2TPValueKind::NotCreatable: break;
    }
    // The flag only marks the AVP here. The value is written in plain form and HideOrUnhide must
    // convert it before it is sent.
    const bool hide = (flags & kHidden) != 0;
    const bool empty = (kind == L2TPValueKind::Text || kind == L2TPValueKind::Bytes) && length == 0;
    // The length field has 10 bits: a longer value (also in its hidden form) cannot be written.
    const bool tooLong = length > kMaxValueLength || (hide && HiddenLength(length) > kMaxValueLength);
    // Refusals come before the buffer is cleared, so the AVP keeps its earlier content. Checking
    // the hidden size as well means a later hide cannot fail for length: 1005 bytes become 1008
    // and fit in 1017, while 1006 would become 1024.
    if (kind == L2TPValueKind::NotCreatable || empty || tooLong) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "CreateAVP()  =>  Unimplemented attribute passed...fix this");
        return false;
    }
    mBuffer.ClearData();
    // Type 9 with value 0x1234 and the M flag gives 0x8008 here, and the finished AVP is 80 08 00
    // 00 00 09 12 34.
    std::uint16_t first = static_cast<std::uint16_t>(kHeaderSize + length);
    if (flags & kMandatory) first |= kMandatory;
    if (hide) first |= kHidden;
    WriteWord(0, first);
    WriteWord(2, 0);
    // The type has to be written before SetValue, which looks it up to put the number in network
    // order.
    WriteWord(4, type);
    mValueHidden = false;
    return SetValue(bytes, length);
}

// ---- hiding (RFC 2661, section 4.3)

void L2TPAvPair::CryptValue(bool encrypt, std::uint16_t type, const std::uint8_t* secret, std::uint32_t secretLength,
                            const std::uint8_t* randomVector, std::uint32_t vectorLength, std::uint8_t* value,
                            std::uint32_t length) {
    if (!value || length == 0) return;
    const std::uint8_t typeBytes[2] = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type)};
    // Rounds up: 40 bytes make 3 blocks, and the last one uses only 8 bytes of its key.
    const std::uint32_t blocks = (length + kHideBlock - 1) / kHideBlock;
    // The first key comes from the type, the secret and the random vector, each later one from the
    // secret and the preceding hidden block. XOR undoes itself, so both directions share this step
    // and differ only in block order.
    auto cryptBlock = [&](std::uint32_t block) {
        std::uint8_t key[16];
        if (block == 0)
            Md5Key(key, typeBytes, 2, secret, secretLength, randomVector, vectorLength);
        else
            Md5Key(key, nullptr, 0, secret, secretLength, value + (block - 1) * kHideBlock, kHideBlock);
        const std::uint32_t start = block * kHideBlock;
        const std::uint32_t n = length - start < kHideBlock ? length - start : kHideBlock;
        for (std::uint32_t i = 0; i < n; ++i) value[start + i] ^= key[i];
        explicit_bzero(key, sizeof key);
    };
    if (encrypt) {
        // Each key is made from the hidden block before: forward.
        for (std::uint32_t block = 0; block < blocks; ++block) cryptBlock(block);
    } else {
        // Backward, so that the block before is still hidden when its successor's key is made.
        for (std::uint32_t block = blocks; block-- > 0;) cryptBlock(block);
    }
}

bool L2TPAvPair::HideOrUnhide(bool hide, std::uint32_t index, const std::uint8_t* randomVector,
                              std::uint32_t vectorLength) {
    (void)index;
    const char* secret = nullptr;
    // The secret is asked for at each call and not kept. An owner that is no
    // L2TPTunnelSecretSource gives a length of 0, and the hash then leaves the secret out.
    if (auto* source = dynamic_cast<L2TPTunnelSecretSource*>(GetOwner())) secret = source->GetTunnelSecret();
    const auto length = static_cast<std::uint32_t>(secret ? std::strlen(secret) : 0);
    return HideOrUnhideWith(hide, reinterpret_cast<const std::uint8_t*>(secret), length, randomVector, vectorLength);
}

bool L2TPAvPair::HideOrUnhideWith(bool hide, const std::uint8_t* secret, std::uint32_t secretLength,
                                  const std::uint8_t* randomVector, std::uint32_t vectorLength) {
    // Makes repeated calls harmless: a value already in the wanted form is not encrypted or
    // decrypted twice.
    if (hide == mValueHidden) return true;
    const std::uint16_t type = GetAttributeType();
    const std::uint32_t length = GetValueLength();
    std::uint8_t work[kMaxValueLength];

    if (!hide) {
        // The hidden value holds at least the length word, and the length it gives must lie
        // within the decrypted bytes.
        if (length < 2) {
            SetResult(OXAResult_L2TPBadAVPLength);
            return false;
        }
        // Decrypts a copy, so a value that turns out to be malformed stays hidden and unchanged in
        // the buffer.
        std::memcpy(work, GetValuePtr(), length);
        CryptValue(false, type, secret, secretLength, randomVector, vectorLength, work, length);
        const std::uint32_t plain = static_cast<std::uint32_t>((work[0] << 8) | work[1]);
        // The earlier test for 2 bytes keeps this subtraction from wrapping. A 16-byte hidden
        // value can carry at most 14 plain bytes.
        if (plain > length - 2) {
            explicit_bzero(work, length);
            SetResult(OXAResult_L2TPBadAVPLength);
            return false;
        }
        mBuffer.SetDataLen(kHeaderSize + plain);
        if (plain) mBuffer.SetDataAtOffset(kHeaderSize, work + 2, plain);
        // Drops the length word and the padding: 16 hidden bytes that start with 00 05 become 5
        // value bytes and an AVP length of 11. The H bit stays set, so from here on IsValueHidden
        // tells the form and IsHidden does not.
        SetLength(kHeaderSize + plain);
        explicit_bzero(work, length);
        mValueHidden = false;
        return true;
    }

    const std::uint32_t hidden = HiddenLength(length);
    // Must come before anything is written to `work`, which holds kMaxValueLength bytes.
    if (hidden > kMaxValueLength) {
        SetResult(OXAResult_L2TPBadAVPLength);
        return false;
    }
    work[0] = static_cast<std::uint8_t>(length >> 8);
    work[1] = static_cast<std::uint8_t>(length);
    if (length) std::memcpy(work + 2, GetValuePtr(), length);
    // The padding is the random vector's first bytes; what the vector does not cover comes from
    // the system's generator.
    const std::uint32_t pad = hidden - 2 - length;
    const std::uint32_t fromVector = randomVector ? (vectorLength < pad ? vectorLength : pad) : 0;
    if (fromVector) std::memcpy(work + 2 + length, randomVector, fromVector);
    if (pad > fromVector) pf::RandomBytes(work + 2 + length + fromVector, pad - fromVector);
    CryptValue(true, type, secret, secretLength, randomVector, vectorLength, work, hidden);
    // The hidden form is longer than the plain one, so the data grows first and the plain bytes
    // are then overwritten.
    mBuffer.SetDataLen(kHeaderSize + hidden);
    mBuffer.SetDataAtOffset(kHeaderSize, work, hidden);
    SetLength(kHeaderSize + hidden);
    explicit_bzero(work, hidden);
    mValueHidden = true;
    return true;
}
