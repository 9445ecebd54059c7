// The CAPI message layer: the bytes every builder writes, the parsers over well-formed and
// broken indications, the trace text and the text tables.
#include "Capi/CapiMsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Tokens are split at white space, so several expected lines can be joined with a space between
// them. An empty text gives an empty vector, which the tests use for a message without parameters.
// A token that is no hex number makes std::stoul throw.
Bytes Hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

std::string ToHex(const std::uint8_t* p, std::size_t n) {
    std::string out;
    // Two hex digits, the space and the terminator fill these four bytes exactly.
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X ", p[i]);
        out += b;
    }
    // The last pair also brought a space, which the expected strings don't have. With n = 0 there
    // is nothing to pop, and pop_back on an empty string would be undefined.
    if (!out.empty()) out.pop_back();
    return out;
}

// Renders as many bytes as the message's own total length says, so a wrong length shows up as
// missing or extra bytes in the comparison with the expected text.
std::string Raw(CapiMsg& message) {
    std::uint8_t* raw = nullptr;
    EXPECT_EQ(0u, message.getRawMessage(&raw));
    return ToHex(raw, message.getTotalLength());
}

// Uses the two-step protocol of format(): a null buffer yields the size needed, terminator
// included, and a second call with that much room returns 0 and writes the text.
std::string Trace(CapiMsg& message) {
    const std::uint32_t size = message.format(nullptr, 0);
    std::string text(size, '\0');
    EXPECT_EQ(0u, message.format(text.data(), size));
    // The string still holds the terminator that the size counts. Going through c_str() ends the
    // result before it; otherwise no comparison with a literal would match.
    return text.c_str();
}

// Same two steps as Trace(), but for the parameter lines alone, without the date, header and hex
// dump. This also gives text for data messages, whose full trace is empty.
std::string Parameters(CapiMsg& message) {
    const std::uint32_t size = message.formatParameters(nullptr, 0);
    std::string text(size, '\0');
    EXPECT_EQ(0u, message.formatParameters(text.data(), size));
    return text.c_str();
}

// An incoming message of the given kind: header, address and parameters, its length filled in.
Bytes Incoming(std::uint8_t command, std::uint8_t sub, std::uint32_t address, const Bytes& parameters,
               std::uint16_t number = 0x21) {
    // The two length bytes stay 0 until the end. Then come application id 5 and the message
    // number, low byte first: the default 0x21 becomes 21 00.
    Bytes m = {0, 0, 0x05, 0x00, command, sub, static_cast<std::uint8_t>(number & 0xFF),
               static_cast<std::uint8_t>(number >> 8)};
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
    m.insert(m.end(), parameters.begin(), parameters.end());
    // The length counts the 12 bytes of header and address as well as the parameters, so it can be
    // set only after they are appended. Two parameter bytes give 14, stored as 0E 00.
    m[0] = static_cast<std::uint8_t>(m.size() & 0xFF);
    m[1] = static_cast<std::uint8_t>(m.size() >> 8);
    return m;
}

// An incoming message with the raw bytes it lies over.
template <class T>
struct Parsed {
    // Declared before the message on purpose: members are destroyed in reverse order, so the
    // message goes first and its bytes outlive it.
    std::shared_ptr<Bytes> raw;
    std::unique_ptr<T> message;
    explicit operator bool() const { return message != nullptr; }
    T* operator->() const { return message.get(); }
    T& operator*() const { return *message; }
};

// Runs bytes through the real CapiMsg::alloc and checks that the object made is a T. On a mismatch
// the result is empty, so callers test it with ASSERT_TRUE before they use the arrow operator.
template <class T>
Parsed<T> Parse(Bytes bytes) {
    // The bytes move to their final place on the heap before alloc sees them. Handing alloc the
    // by-value argument instead would leave the message over memory that ends with this call.
    Parsed<T> parsed{std::make_shared<Bytes>(std::move(bytes)), nullptr};
    CapiMsg* made = nullptr;
    EXPECT_EQ(0u, CapiMsg::alloc(parsed.raw->data(), parsed.raw->size(), &made));
    auto* typed = dynamic_cast<T*>(made);
    EXPECT_NE(nullptr, typed);
    // A message of another kind isn't taken over by the unique_ptr below, so it has to be deleted
    // here. If alloc made nothing, this deletes a null pointer, which does nothing.
    if (!typed) delete made;
    parsed.message.reset(typed);
    return parsed;
}

// Checks each request and response against its full wire image. Application id and message number
// are 00 00 throughout, because the setters leave them to CapiMsg::setHeader.
TEST(CapiMsg, EveryBuilderWritesItsBytes) {
    struct Case {
        const char* name;
        // The builder creates the message, hands it to the caller's pointer and returns what set()
        // reports as length. That lets messages with different set() parameters share one table.
        std::function<std::uint16_t(std::unique_ptr<CapiMsg>&)> build;
        const char* bytes;
    };
    // Eight different byte values make a swapped or shortened pointer visible: low byte first, the
    // DataB3Req image ends in 88 77 66 55 44 33 22 11. The address is just a number to be written
    // and points at no data.
    const void* data = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(0x1122334455667788ull));
    // The first image is 0x33 = 51 bytes: 12 header and address, 2 CIP, 12 called number, 8
    // calling number, 2 empty subaddresses, 11 for the B protocol struct and 4 empty structs. The
    // older format has a B protocol struct of 9 bytes instead of 10, hence 0x32. An unknown
    // protocol leaves that struct empty, giving 0x17 = 23. Null and empty numbers both become a
    // single 00.
    const Case cases[] = {
        {"ConnectReq X.75",
         [](auto& m) { auto* r = new ConnectReq; m.reset(r); return r->set(1, 2, "0123456789", "12345", 2, 0, false); },
         "33 00 00 00 02 80 00 00 01 00 00 00 02 00 0B 80 30 31 32 33 34 35 36 37 38 39 07 00 81 31 32 33 34 35 "
         "00 00 0A 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"ConnectReq X.75 in the older format",
         [](auto& m) { auto* r = new ConnectReq; m.reset(r); return r->set(1, 2, "0123456789", "12345", 2, 0, true); },
         "32 00 00 00 02 80 00 00 01 00 00 00 02 00 0B 80 30 31 32 33 34 35 36 37 38 39 07 00 81 31 32 33 34 35 "
         "00 00 09 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"ConnectReq HDLC without numbers",
         [](auto& m) { auto* r = new ConnectReq; m.reset(r); return r->set(2, 2, "", nullptr, 3, 0, false); },
         "21 00 00 00 02 80 00 00 02 00 00 00 02 00 00 00 00 00 0A 00 00 01 00 00 00 00 00 00 00 00 00 00 00"},
        {"ConnectReq V.120",
         [](auto& m) { auto* r = new ConnectReq; m.reset(r); return r->set(1, 2, "7", "", 4, 0, false); },
         "23 00 00 00 02 80 00 00 01 00 00 00 02 00 02 80 37 00 00 00 0A 00 00 09 00 00 00 00 00 00 00 00 00 00 00"},
        {"ConnectReq of an unknown protocol",
         [](auto& m) { auto* r = new ConnectReq; m.reset(r); return r->set(1, 2, "", "", 7, 0, false); },
         "17 00 00 00 02 80 00 00 01 00 00 00 02 00 00 00 00 00 00 00 00 00 00"},
        {"DisconnectReq", [](auto& m) { auto* r = new DisconnectReq; m.reset(r); return r->set(0x101); },
         "0D 00 00 00 04 80 00 00 01 01 00 00 00"},
        {"AlertReq", [](auto& m) { auto* r = new AlertReq; m.reset(r); return r->set(0x201); },
         "0D 00 00 00 01 80 00 00 01 02 00 00 00"},
        {"InfoReq", [](auto& m) { auto* r = new InfoReq; m.reset(r); return r->set(0x101, "123"); },
         "12 00 00 00 08 80 00 00 01 01 00 00 04 80 31 32 33 00"},
        {"ConnectB3Req", [](auto& m) { auto* r = new ConnectB3Req; m.reset(r); return r->set(0x101, 2); },
         "0D 00 00 00 82 80 00 00 01 01 00 00 00"},
        {"ConnectB3Req with a fax NCPI", [](auto& m) { auto* r = new ConnectB3Req; m.reset(r); return r->set(0x101, 1); },
         "15 00 00 00 82 80 00 00 01 01 00 00 08 00 00 00 00 00 00 00 00"},
        {"DisconnectB3Req", [](auto& m) { auto* r = new DisconnectB3Req; m.reset(r); return r->set(0x10101); },
         "0D 00 00 00 84 80 00 00 01 01 01 00 00"},
        {"DataB3Req",
         [data](auto& m) { auto* r = new DataB3Req; m.reset(r); return r->set(0x10101, data, 100, 3, 4); },
         "1E 00 00 00 86 80 00 00 01 01 01 00 00 00 00 00 64 00 03 00 04 00 88 77 66 55 44 33 22 11"},
        {"ResetB3Req", [](auto& m) { auto* r = new ResetB3Req; m.reset(r); return r->set(0x10101); },
         "0D 00 00 00 87 80 00 00 01 01 01 00 00"},
        {"ListenReq", [](auto& m) { auto* r = new ListenReq; m.reset(r); return r->set(1, 0, 1); },
         "1A 00 00 00 05 80 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00"},
        {"FacilityReq sending digits",
         [](auto& m) { auto* r = new FacilityReq; m.reset(r); return r->set(0x101, FacilityReq::SendDigits, "12"); },
         "18 00 00 00 80 80 00 00 01 01 00 00 01 00 09 03 00 64 00 64 00 02 31 32"},
        {"FacilityReq starting to listen",
         [](auto& m) { auto* r = new FacilityReq; m.reset(r); return r->set(0x101, FacilityReq::StartListen, "9", 40, 50); },
         "16 00 00 00 80 80 00 00 01 01 00 00 01 00 07 01 00 28 00 32 00 00"},
        {"SelectBProtocolReq transparent",
         [](auto& m) { auto* r = new SelectBProtocolReq; m.reset(r); return r->setTransparent(0x101); },
         "17 00 00 00 41 80 00 00 01 01 00 00 0A 01 00 01 00 00 00 00 00 00 00"},
        {"SelectBProtocolReq fax",
         [](auto& m) { auto* r = new SelectBProtocolReq; m.reset(r); return r->setFax(0x101, 1, 0, "ID", "H"); },
         "20 00 00 00 41 80 00 00 01 01 00 00 13 04 00 04 00 05 00 00 00 09 01 00 00 00 02 49 44 01 48 00"},
        {"ConnectResp rejecting",
         [](auto& m) { auto* r = new ConnectResp; m.reset(r); return r->set(0x201, 1); },
         "1D 00 00 00 02 83 00 00 01 02 00 00 01 00 0A 01 00 01 00 00 00 00 00 00 00 00 00 00 00"},
        {"ConnectResp with a connected number",
         [](auto& m) { auto* r = new ConnectResp; m.reset(r); return r->set(0x201, 0, "42"); },
         "21 00 00 00 02 83 00 00 01 02 00 00 00 00 0A 01 00 01 00 00 00 00 00 00 00 04 80 01 34 32 00 00 00"},
        {"ConnectActiveResp", [](auto& m) { auto* r = new ConnectActiveResp; m.reset(r); return r->set(0x101); },
         "0C 00 00 00 03 83 00 00 01 01 00 00"},
        {"DisconnectResp", [](auto& m) { auto* r = new DisconnectResp; m.reset(r); return r->set(0x101); },
         "0C 00 00 00 04 83 00 00 01 01 00 00"},
        {"InfoResp", [](auto& m) { auto* r = new InfoResp; m.reset(r); return r->set(0x101); },
         "0C 00 00 00 08 83 00 00 01 01 00 00"},
        {"ConnectB3ActiveResp", [](auto& m) { auto* r = new ConnectB3ActiveResp; m.reset(r); return r->set(0x10101); },
         "0C 00 00 00 83 83 00 00 01 01 01 00"},
        {"DisconnectB3Resp", [](auto& m) { auto* r = new DisconnectB3Resp; m.reset(r); return r->set(0x10101); },
         "0C 00 00 00 84 83 00 00 01 01 01 00"},
        {"ResetB3Resp", [](auto& m) { auto* r = new ResetB3Resp; m.reset(r); return r->set(0x10101); },
         "0C 00 00 00 87 83 00 00 01 01 01 00"},
        {"ConnectB3Resp", [](auto& m) { auto* r = new ConnectB3Resp; m.reset(r); return r->set(0x10101, 0); },
         "0F 00 00 00 82 83 00 00 01 01 01 00 00 00 00"},
        {"DataB3Resp", [](auto& m) { auto* r = new DataB3Resp; m.reset(r); return r->set(0x10101, 5); },
         "0E 00 00 00 86 83 00 00 01 01 01 00 05 00"},
        {"FacilityResp", [](auto& m) { auto* r = new FacilityResp; m.reset(r); return r->set(0x101, 1); },
         "0F 00 00 00 80 83 00 00 01 01 00 00 01 00 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CapiMsg> message;
        const std::uint16_t length = c.build(message);
        // The returned length is compared with the number of expected bytes, while Raw() relies on
        // the length stored in the message. Together they catch a setter whose two lengths differ.
        EXPECT_EQ(Hex(c.bytes).size(), length);
        EXPECT_EQ(c.bytes, Raw(*message));
    }
}

// Reusing one object must not leak bytes of a longer message into a shorter one.
TEST(CapiMsg, ASetterStartsAfreshEveryTime) {
    ConnectReq request;
    request.set(1, 2, "0123456789", "12345", 2, 0, false);
    // The first set() filled 51 bytes, this one needs 23. Everything from offset 23 on must
    // therefore read 0 again; the loop goes to 64 to cover the whole of the former message.
    EXPECT_EQ(23u, request.set(1, 2, "", "", 7, 0, false));
    std::uint8_t* raw = nullptr;
    request.getRawMessage(&raw);
    for (std::size_t i = 23; i < 64; ++i) EXPECT_EQ(0, raw[i]) << i;
}

// A struct's one-byte length can't describe 300 digits, so each number is cut to 127 digits and
// the structs behind it still start where the lengths say.
TEST(CapiMsg, NumbersLongerThanAStructHoldAreCut) {
    const std::string number(300, '5');
    ConnectReq request;
    const std::uint16_t length = request.set(1, 2, number.c_str(), number.c_str(), 2, 0, false);
    std::uint8_t* raw = nullptr;
    request.getRawMessage(&raw);
    // Offset 14 is the called number's length byte, after 12 bytes of header and address and 2 of
    // CIP. The calling number follows 129 bytes later, one length byte plus 128 of content.
    EXPECT_EQ(128, raw[14]);        // type byte and 127 digits
    EXPECT_EQ(129, raw[14 + 129]);  // type, presentation and 127 digits
    // The sum is 290: header, address, CIP, both numbers with their length bytes, two empty
    // subaddresses, the B protocol struct and four empty structs. Being above 255, it also needs
    // the high byte of the length.
    EXPECT_EQ(8u + 4 + 2 + 129 + 130 + 2 + 11 + 4, length);
}

// Only confirmations (0x81) and indications (0x82) are accepted as incoming. The refused rows
// cover unknown commands, the outgoing subcommands 0x80 and 0x83, and pairs that don't exist, such
// as 0x03 with 0x81 or 0x05 with 0x82.
TEST(CapiMsg, IncomingKindsAndRefusals) {
    struct Case {
        std::uint8_t command, sub;
        int type;  // 0: refused with 0x1102
    };
    const Case cases[] = {
        {0x01, 0x81, CapiType_AlertConf},         {0x02, 0x81, CapiType_ConnectConf},
        {0x04, 0x81, CapiType_DisconnectConf},    {0x05, 0x81, CapiType_ListenConf},
        {0x08, 0x81, CapiType_InfoConf},          {0x41, 0x81, CapiType_SelectBProtocolConf},
        {0x80, 0x81, CapiType_FacilityConf},      {0x82, 0x81, CapiType_ConnectB3Conf},
        {0x84, 0x81, CapiType_DisconnectB3Conf},  {0x86, 0x81, CapiType_DataB3Conf},
        {0x87, 0x81, CapiType_ResetB3Conf},       {0x02, 0x82, CapiType_ConnectInd},
        {0x03, 0x82, CapiType_ConnectActiveInd},  {0x04, 0x82, CapiType_DisconnectInd},
        {0x08, 0x82, CapiType_InfoInd},           {0x80, 0x82, CapiType_FacilityInd},
        {0x82, 0x82, CapiType_ConnectB3Ind},      {0x83, 0x82, CapiType_ConnectB3ActiveInd},
        {0x84, 0x82, CapiType_DisconnectB3Ind},   {0x86, 0x82, CapiType_DataB3Ind},
        {0x87, 0x82, CapiType_ResetB3Ind},        {0xFF, 0x81, 0},
        {0xFF, 0x82, 0},                          {0x03, 0x81, 0},
        {0x02, 0x80, 0},                          {0x02, 0x83, 0},
        {0x05, 0x82, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.command) + "/" + std::to_string(c.sub));
        // 24 zero bytes give every kind enough parameters to read, so the result depends on the
        // command and subcommand alone.
        const Bytes raw = Incoming(c.command, c.sub, 0x101, Bytes(24, 0));
        // Starts as a non-null marker that is never followed. A null pointer after a refusal then
        // proves that alloc wrote to it, which an initial nullptr couldn't show.
        CapiMsg* made = reinterpret_cast<CapiMsg*>(1);
        // This overload gets no byte count, so the length field in the message is the only bound
        // it has. The tests with cut messages use the overload with a size.
        const unsigned result = CapiMsg::alloc(raw.data(), &made);
        if (c.type == 0) {
            EXPECT_EQ(0x1102u, result);
            EXPECT_EQ(nullptr, made);
        } else {
            ASSERT_EQ(0u, result);
            ASSERT_NE(nullptr, made);
            EXPECT_EQ(c.type, made->getType());
            EXPECT_EQ(0x21, made->getMessageNumber());
            EXPECT_EQ(5, made->getApplId());
            // The caller owns what alloc returns.
            delete made;
        }
    }
    CapiMsg* made = nullptr;
    // A missing message has its own code, 0xE004, apart from the 0x1102 for a message that is
    // malformed or of no known kind.
    EXPECT_EQ(0xE004u, CapiMsg::alloc(nullptr, &made));
    // The length field agrees with the 11 bytes given, so the refusal is due to the minimum of 12
    // for header and address, not to a mismatch between the two.
    const Bytes tooShort = Hex("0B 00 00 00 02 81 00 00 01 01 00");
    EXPECT_EQ(0x1102u, CapiMsg::alloc(tooShort.data(), tooShort.size(), &made));
    EXPECT_EQ(nullptr, made);
    // A length field below 12 is refused although more bytes follow.
    const Bytes shortLength = Hex("0A 00 00 00 02 81 00 00 01 01 00 00 00 00");
    EXPECT_EQ(0x1102u, CapiMsg::alloc(shortLength.data(), shortLength.size(), &made));
}

TEST(CapiMsg, ConfirmationsCarryTheirInformation) {
    auto conf = Parse<ConnectConf>(Incoming(0x02, 0x81, 0x101, Hex("07 20")));
    ASSERT_TRUE(conf);
    // Words are stored low byte first: 07 20 reads as 0x2007, which the parameter text prints in
    // hex and as decimal 8199.
    EXPECT_EQ(0x2007, conf->getInfo());
    EXPECT_EQ(0x101u, conf->getAddress());
    EXPECT_EQ("Info: Illegal message parameter coding (2007/ 8199)\n", Parameters(*conf));

    // In this confirmation the data handle stands before the information, so 03 00 is the handle
    // and the second word is the result.
    auto data = Parse<DataB3Conf>(Incoming(0x86, 0x81, 0x10101, Hex("03 00 00 00")));
    ASSERT_TRUE(data);
    EXPECT_EQ(3, data->getDataHandle());
    EXPECT_EQ(0, data->getInfo());
    EXPECT_EQ("Info: Request accepted (0000/    0)\nHandle: 0003/    3\n", Parameters(*data));
    // The parameters can be formatted, as just seen, yet the full trace stays empty for data
    // messages.
    EXPECT_EQ("", Trace(*data));

    // A confirmation cut before its information reads 0.
    auto cut = Parse<ListenConf>(Incoming(0x05, 0x81, 1, Hex("")));
    ASSERT_TRUE(cut);
    EXPECT_EQ(0, cut->getInfo());
}

// Walks through every variable-length part of a connect indication. Each struct starts where the
// one before it ends, so one misread length would spoil all values after it.
TEST(CapiMsg, ConnectIndKeepsNumbersAndAtMost16BytesOfEachCompatibility) {
    Bytes p = Hex("02 00");                                     // CIP
    Bytes called = Hex("06 81 35 35 35 30 31");                  // type, "55501"
    Bytes calling = Hex("07 01 83 30 33 30 39 39");              // type, PRS/SCR 0x83, "03099"
    p.insert(p.end(), called.begin(), called.end());
    p.insert(p.end(), calling.begin(), calling.end());
    p.push_back(0);  // called subaddress
    p.push_back(0);  // calling subaddress
    p.push_back(20);  // bearer capability of 20 bytes
    for (int i = 0; i < 20; ++i) p.push_back(static_cast<std::uint8_t>(0xA0 + i));
    const Bytes llc = Hex("02 88 90");
    p.insert(p.end(), llc.begin(), llc.end());
    // A length byte of FF announces a 16-bit length, low byte first. Here 03 00 means three
    // content bytes, 91 81 01.
    p.insert(p.end(), {0xFF, 0x03, 0x00, 0x91, 0x81, 0x01});   // escaped high layer compatibility
    p.push_back(0);  // additional info
    auto ind = Parse<ConnectInd>(Incoming(0x02, 0x82, 0x201, p));
    ASSERT_TRUE(ind);
    EXPECT_EQ(0x201u, ind->getPLCI());
    EXPECT_EQ(2, ind->getCIPValue());
    EXPECT_STREQ("55501", ind->getCalledNumber());
    EXPECT_STREQ("03099", ind->getCallingNumber());
    EXPECT_EQ(0x83, ind->getPresentationScreening());
    // The length keeps what the message claimed, 20, while stored tells how much was copied, 16.
    // Code that reads the content has to go by stored: index 15, holding 0xA0 + 15 = 0xAF, is the
    // last valid one.
    EXPECT_EQ(20, ind->getBearerCapability().length);
    EXPECT_EQ(16, ind->getBearerCapability().stored);
    EXPECT_EQ(0xA0, ind->getBearerCapability().content[0]);
    EXPECT_EQ(0xAF, ind->getBearerCapability().content[15]);
    EXPECT_EQ(2, ind->getLowLayerCompatibility().length);
    EXPECT_EQ(0x90, ind->getLowLayerCompatibility().content[1]);
    EXPECT_EQ(3, ind->getHighLayerCompatibility().length);
    EXPECT_EQ(0x01, ind->getHighLayerCompatibility().content[2]);
    EXPECT_EQ("PLCI: 00000201  CdN: 55501  CgN: 03099  PRS/SCR indicator: 83/131\n", Parameters(*ind));

    // Numbers too short to hold digits print as "-".
    auto bare = Parse<ConnectInd>(Incoming(0x02, 0x82, 0x201, Hex("02 00 01 80 02 00 80 00 00 00 00 00 00")));
    ASSERT_TRUE(bare);
    // The called number holds a type byte alone, the calling number type and presentation. Without
    // digits both are null rather than empty strings, but the presentation byte is still read.
    EXPECT_EQ(nullptr, bare->getCalledNumber());
    EXPECT_EQ(nullptr, bare->getCallingNumber());
    EXPECT_EQ(0x80, bare->getPresentationScreening());
    EXPECT_EQ("PLCI: 00000201  CdN: -  CgN: -  PRS/SCR indicator: 80/128\n", Parameters(*bare));
}

// Lengths inside a message are claims of the sender. Each case here makes one exceed what is
// really there and expects the reader to clip it or to report the struct as absent.
TEST(CapiMsg, StructsNeverReachPastTheMessage) {
    // The called number claims 200 bytes; the message ends after 4 of them.
    auto oversize = Parse<ConnectInd>(Incoming(0x02, 0x82, 0x201, Hex("02 00 C8 80 31 32 33")));
    ASSERT_TRUE(oversize);
    EXPECT_STREQ("123", oversize->getCalledNumber());
    // The clipped called number used up the message, so the structs behind it are absent and read
    // as null or as length 0.
    EXPECT_EQ(nullptr, oversize->getCallingNumber());
    EXPECT_EQ(0, oversize->getBearerCapability().length);

    // An escape without its 16-bit length, and one whose length exceeds the message.
    auto escape = Parse<ConnectInd>(Incoming(0x02, 0x82, 0x201, Hex("02 00 FF 05")));
    ASSERT_TRUE(escape);
    EXPECT_EQ(nullptr, escape->getCalledNumber());
    auto escapeLong = Parse<ConnectInd>(Incoming(0x02, 0x82, 0x201, Hex("02 00 FF 00 10 80 39 38")));
    ASSERT_TRUE(escapeLong);
    // The escaped length is 0x1000 = 4096, but three bytes are left: the type byte 80 and the
    // digits "98".
    EXPECT_STREQ("98", escapeLong->getCalledNumber());

    // The total length claims more than the bytes that may be read: the reader stops at them.
    Bytes raw = Incoming(0x02, 0x82, 0x201, Hex("02 00 05 80 31 32 33 34"));
    // The length field now claims 255 bytes, while alloc is told that 18 may be read. Those are 12
    // of header and address, 2 of CIP, the length byte 05, the type byte 80 and two digits, hence
    // "12".
    raw[0] = 0xFF;
    raw[1] = 0x00;
    CapiMsg* made = nullptr;
    ASSERT_EQ(0u, CapiMsg::alloc(raw.data(), 18, &made));
    // Takes ownership at once, so the message is freed even if a later check leaves the test.
    std::unique_ptr<CapiMsg> owned(made);
    EXPECT_STREQ("12", static_cast<ConnectInd*>(made)->getCalledNumber());
    // The trace prints the length field as received, not the number of bytes that could be read.
    EXPECT_NE(std::string::npos, Trace(*made).find("Length:   FF"));

    // An escape needs two more bytes for its length and has one. The struct counts as not present,
    // and next() goes to the end so that no later struct is read from the remains.
    const std::uint8_t bytes[] = {0xFF, 0x02};
    const CapiStruct s(bytes, bytes + 2);
    EXPECT_FALSE(s.present());
    EXPECT_EQ(bytes + 2, s.next());
    // An empty struct differs from an absent one: it is present with length 0 and null content,
    // and next() steps over its single length byte. The 07 behind it belongs to whatever follows.
    const std::uint8_t empty[] = {0x00, 0x07};
    const CapiStruct e(empty, empty + 2);
    EXPECT_TRUE(e.present());
    EXPECT_EQ(0u, e.length());
    EXPECT_EQ(nullptr, e.content());
    EXPECT_EQ(empty + 1, e.next());
}

// The first word selects the kind and the struct after it carries the element. Text and kind are
// checked together, including elements that are too short or missing.
TEST(CapiMsg, InfoIndDecodesItsKinds) {
    struct Case {
        const char* parameters;
        int kind;
        const char* text;
    };
    // The whole word has to match: 70 00 is a called number, while 70 40 with the same struct is
    // of no known kind. Digits start after one type byte in a called number, after three bytes in
    // a redirecting number, whose third gives the reason, and after two in a redirection number. A
    // redirecting number without any struct keeps its kind and prints UNKNOWN.
    const Case cases[] = {
        {"01 80 00", InfoInd::KindAlert, "Ctrl/PLCI: 00000101  Type: ALERT\n"},
        {"02 80 00", InfoInd::KindCallProceeding, "Ctrl/PLCI: 00000101  Type: CALL_PROCEEDING\n"},
        {"03 80 00", InfoInd::KindProgress, "Ctrl/PLCI: 00000101  Type: PROGRESS\n"},
        {"0D 80 00", InfoInd::KindSetupAcknowledge, "Ctrl/PLCI: 00000101  Type: SETUP_ACKNOWLEDGE\n"},
        {"05 80 00", InfoInd::KindNone, "Ctrl/PLCI: 00000101  Type: UNKNOWN\n"},
        {"1E 00 02 81 88", InfoInd::KindProgressIndicator, "Ctrl/PLCI: 00000101  Type: REC_PI\n"},
        {"70 00 04 80 34 35 36", InfoInd::KindCalledNumber, "Ctrl/PLCI: 00000101  Type: REC_CDN  DDI: 456\n"},
        {"70 00 01 80", InfoInd::KindCalledNumber, "Ctrl/PLCI: 00000101  Type: REC_CDN  DDI: UNKNOWN\n"},
        {"74 00 06 00 80 8A 31 32 33", InfoInd::KindRedirectingNumber,
         "Ctrl/PLCI: 00000101  Type: REC_RGN  Diverting: 123  Reason: DEFLECTION (3/ 3)\n"},
        {"74 00 04 00 80 8F 39", InfoInd::KindRedirectingNumber,
         "Ctrl/PLCI: 00000101  Type: REC_RGN  Diverting: 9  Reason: UNCONDITIONAL (4/ 4)\n"},
        {"74 00 03 00 80 87", InfoInd::KindRedirectingNumber,
         "Ctrl/PLCI: 00000101  Type: REC_RGN  Diverting: UNKNOWN  Reason: UNKNOWN (0/ 0)\n"},
        {"76 00 04 00 80 37 37", InfoInd::KindRedirectionNumber,
         "Ctrl/PLCI: 00000101  Type: REC_RNN  Diverted: 77\n"},
        {"70 40 04 80 34 35 36", InfoInd::KindNone, "Ctrl/PLCI: 00000101  Type: UNKNOWN\n"},
        {"74 00", InfoInd::KindRedirectingNumber,
         "Ctrl/PLCI: 00000101  Type: REC_RGN  Diverting: UNKNOWN  Reason: UNKNOWN (0/ 0)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        auto ind = Parse<InfoInd>(Incoming(0x08, 0x82, 0x101, Hex(c.parameters)));
        ASSERT_TRUE(ind);
        EXPECT_EQ(c.kind, ind->getKind());
        EXPECT_EQ(c.text, Parameters(*ind));
    }
}

// The NCPI is a struct of fixed words, and a fax NCPI ends with a nested struct for the id. Absent
// words read as 0, so an empty NCPI is valid input.
TEST(CapiMsg, B3IndicationsReadTheNcpiWords) {
    // Fax NCPI: rate 9600, options 3, format 0, pages 2, receive id "ABC".
    auto active = Parse<ConnectB3ActiveInd>(
        Incoming(0x83, 0x82, 0x10101, Hex("0C 80 25 03 00 00 00 02 00 03 41 42 43")));
    ASSERT_TRUE(active);
    EXPECT_EQ(0x2580, active->getRate());
    EXPECT_EQ(3, active->getOptions());
    EXPECT_STREQ("ABC", active->getReceiveId());
    EXPECT_EQ("NCCI: 00010101  Rate: 2580/ 9600  Options: 0003/    3  Id: ABC\n", Parameters(*active));
    // The receive id's struct claims more than the NCPI holds: it ends with the NCPI.
    auto cut = Parse<ConnectB3ActiveInd>(Incoming(0x83, 0x82, 0x10101, Hex("0A 80 25 03 00 00 00 02 00 09 41 42 43")));
    ASSERT_TRUE(cut);
    // The NCPI has 10 bytes: four words take 8 and the id's length byte one, which leaves a single
    // "A". The bytes 42 43 are inside the message but outside the NCPI, so the bound is the
    // enclosing struct, not the message end.
    EXPECT_STREQ("A", cut->getReceiveId());
    auto plain = Parse<ConnectB3ActiveInd>(Incoming(0x83, 0x82, 0x10101, Hex("00")));
    ASSERT_TRUE(plain);
    EXPECT_EQ("NCCI: 00010101  Rate: 0000/    0  Options: 0000/    0  Id: \n", Parameters(*plain));

    // The reason word comes before the NCPI. Inside the 8-byte NCPI the page count is the fourth
    // word, 05 00.
    auto gone = Parse<DisconnectB3Ind>(Incoming(0x84, 0x82, 0x10101, Hex("01 35 08 00 00 00 00 00 00 05 00")));
    ASSERT_TRUE(gone);
    EXPECT_EQ(0x3501, gone->getReason());
    EXPECT_EQ(5, gone->getPageCount());
    EXPECT_EQ("NCCI: 00010101  PageCount: 05/  5\nReason: Carrier lost (3501/13569)\n", Parameters(*gone));

    auto disconnect = Parse<DisconnectInd>(Incoming(0x04, 0x82, 0x101, Hex("91 34")));
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(0x3491, disconnect->getReason());
    // The cause is printed as a bare number here, whereas the B3 disconnect above adds the
    // reason's text.
    EXPECT_EQ("PLCI: 00000101  Cause: 3491/13457\n", Parameters(*disconnect));

    auto b3 = Parse<ConnectB3Ind>(Incoming(0x82, 0x82, 0x10101, Hex("00")));
    ASSERT_TRUE(b3);
    EXPECT_EQ("NCCI: 00010101\n", Parameters(*b3));

    // Two bytes, 00 and 80, precede the digits in the connected number's struct of 5 bytes, which
    // leaves "456".
    auto active2 = Parse<ConnectActiveInd>(Incoming(0x03, 0x82, 0x101, Hex("05 00 80 34 35 36 00 00")));
    ASSERT_TRUE(active2);
    EXPECT_STREQ("456", active2->getConnectedNumber());
    EXPECT_EQ("PLCI: 00000101  CoN: 456\n", Parameters(*active2));

    auto facility = Parse<FacilityInd>(Incoming(0x80, 0x82, 0x101, Hex("01 00 03 31 32 23")));
    ASSERT_TRUE(facility);
    EXPECT_STREQ("12#", facility->getDigits());
    EXPECT_EQ("PLCI/NCCI/Ctrl: 00000101  Selector:  1  Digits: 12#\n", Parameters(*facility));
    // The same bytes under selector 3 aren't taken as digits: only the selector decides how the
    // struct is read, and the text shows "-".
    auto other = Parse<FacilityInd>(Incoming(0x80, 0x82, 0x101, Hex("03 00 03 31 32 23")));
    ASSERT_TRUE(other);
    EXPECT_EQ("PLCI/NCCI/Ctrl: 00000101  Selector:  3  Digits: -\n", Parameters(*other));
}

// The 32-bit data field at the start is 0, and the address comes from the eight bytes after the
// flags. The message hands back that very pointer, not a copy of the block.
TEST(CapiMsg, DataB3IndTakesThe64BitPointer) {
    std::uint8_t block[4] = {1, 2, 3, 4};
    const auto pointer = reinterpret_cast<std::uintptr_t>(block);
    Bytes p = Hex("00 00 00 00 04 00 07 00 00 00");
    // Widened first because the shift goes up to 56 bits, which would be undefined on a platform
    // whose uintptr_t has 32.
    for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(static_cast<unsigned long long>(pointer) >> (8 * i)));
    auto ind = Parse<DataB3Ind>(Incoming(0x86, 0x82, 0x10101, p));
    ASSERT_TRUE(ind);
    EXPECT_EQ(block, ind->getData());
    EXPECT_EQ(4, ind->getDataLength());
    EXPECT_EQ(7, ind->getDataHandle());
    EXPECT_EQ("", Trace(*ind));
    // Without a pointer there is no data, whatever the length says.
    auto none = Parse<DataB3Ind>(Incoming(0x86, 0x82, 0x10101, Hex("00 00 00 00 04 00 07 00 00 00")));
    ASSERT_TRUE(none);
    EXPECT_EQ(nullptr, none->getData());
    EXPECT_EQ(0, none->getDataLength());
}

// A constant time for the trace's clock hook, so the date and time in the trace can be predicted.
std::time_t FixedClock() { return 1700000000; }

TEST(CapiMsg, TheTraceOfAListenReq) {
    // The hook is global and not tied to a message, so the test hands it nullptr at its end to
    // keep this clock out of later tests.
    CapiSetTraceClockForTest(&FixedClock);
    ListenReq request;
    request.set(1, 0, 1);
    std::uint8_t* raw = nullptr;
    request.getRawMessage(&raw);
    // Writes through the raw pointer into the message's own buffer, as the trace shows: App 12 and
    // # 102 in the head, 12 00 and 02 01 in the dump.
    CapiMsg::setHeader(raw, 0x12, 0x0102);

    const std::time_t when = FixedClock();
    std::tm local{};
    // The trace shows local time. Converting the same instant here keeps the expected text right
    // in whatever time zone the test runs.
    localtime_r(&when, &local);
    char date[16], time[16];
    std::strftime(date, sizeof date, "%m/%d/%y", &local);
    std::strftime(time, sizeof time, "%H:%M:%S", &local);
    // The message has 0x1A = 26 bytes, so the second dump row holds 10. Its six missing bytes take
    // 3 columns each plus the separator, which are the 19 spaces that keep the character columns
    // aligned.
    const std::string expected =
        std::string("Date: ") + date + "  Time: " + time + "  Message: LISTEN_REQ  # 102\n" +
        "Cmd: 05  Sub: 80  Length:   1A  App:   12\n" +
        "- - - - - - - - - - - - - - - Content - - - - - - - - - - - - - - -\n" +
        "1A 00 12 00 05 80 02 01   01 00 00 00 00 00 00 00 ........ ........\n" +
        "01 00 00 00 00 00 00 00   00 00" + std::string(19, ' ') + "........ ..      \n" +
        std::string(67, '=') + "\n\n";
    EXPECT_EQ(expected, Trace(request));

    // Too little room: nothing is written and the size is the answer.
    const std::uint32_t needed = request.format(nullptr, 0);
    EXPECT_EQ(expected.size() + 1, needed);
    // One byte less than needed. The x filling shows that format() leaves a buffer that is too
    // small untouched instead of writing a cut text, and the returned size lets the caller try
    // again.
    std::string small(needed - 1, 'x');
    EXPECT_EQ(needed, request.format(small.data(), needed - 1));
    EXPECT_EQ(std::string(needed - 1, 'x'), small);
    CapiSetTraceClockForTest(nullptr);
}

// The parameter lines stand between the head and the hex dump. Searching for fragments leaves the
// date and time at the front out of the check.
TEST(CapiMsg, TheTraceOfAnIndicationShowsItsParameters) {
    CapiSetTraceClockForTest(&FixedClock);
    auto ind = Parse<DisconnectInd>(Incoming(0x04, 0x82, 0x101, Hex("91 34")));
    ASSERT_TRUE(ind);
    const std::string trace = Trace(*ind);
    EXPECT_NE(std::string::npos, trace.find("  Message: DISCONNECT_IND  #  21\nCmd: 04  Sub: 82  Length:    E  App:    5\n"
                                            "PLCI: 00000101  Cause: 3491/13457\n- - -"));
    // The row has 14 bytes, so two are missing: 2 times 3 columns and the separator make 7 spaces.
    // Printable bytes such as 21 and 34 appear as "!" and "4", the others as dots.
    EXPECT_NE(std::string::npos,
              trace.find("0E 00 05 00 04 82 21 00   01 01 00 00 91 34" + std::string(7, ' ') + "......!. .....4  \n"))
        << trace;
    CapiSetTraceClockForTest(nullptr);
}

// Data blocks are left out of the trace, in both directions. The answer is still a valid empty
// text: size 1 for the terminator, and a successful call that writes it.
TEST(CapiMsg, DataMessagesTraceToNothing) {
    DataB3Req request;
    request.set(0x10101, "x", 1, 0, 0);
    DataB3Resp response;
    response.set(0x10101, 0);
    // The casts give both elements the same pointer type, without which the braced list couldn't
    // be deduced.
    for (CapiMsg* m : {static_cast<CapiMsg*>(&request), static_cast<CapiMsg*>(&response)}) {
        EXPECT_EQ(1u, m->format(nullptr, 0));
        // Filled beforehand, so the '\0' found at the front must have been written by format().
        char text[4] = "abc";
        EXPECT_EQ(0u, m->format(text, sizeof text));
        EXPECT_EQ('\0', text[0]);
    }
}

// A dump row is 68 characters whatever it holds: two groups of 23 for the hex, 3 spaces between
// them, 1 space, 8 and 8 characters with a space between, and the newline. The needed size is rows
// times 68 plus the terminator.
TEST(CapiMsg, HexDumpLines) {
    std::uint8_t bytes[40];
    for (int i = 0; i < 40; ++i) bytes[i] = static_cast<std::uint8_t>(0x41 + i);
    EXPECT_EQ(1u, capiHexDump(bytes, 0, nullptr, 0));
    // 40 bytes make rows of 16, 16 and 8, so 3 * 68 + 1 = 205.
    EXPECT_EQ(3u * 68 + 1, capiHexDump(bytes, 40, nullptr, 0));
    char text[3 * 68 + 1];
    EXPECT_EQ(3u * 68 + 1, capiHexDump(bytes, 40, text, sizeof text - 1));
    ASSERT_EQ(0u, capiHexDump(bytes, 40, text, sizeof text));
    const std::string dump(text);
    ASSERT_EQ(3u * 68, dump.size());
    EXPECT_EQ("41 42 43 44 45 46 47 48   49 4A 4B 4C 4D 4E 4F 50 ABCDEFGH IJKLMNOP\n", dump.substr(0, 68));
    // Row three starts at 2 * 68 = 136 with byte 32, which is 0x41 + 32 = 0x61. Its empty second
    // half is filled with spaces: 3 + 23 + 1 = 27 before the characters, 9 after them.
    EXPECT_EQ("61 62 63 64 65 66 67 68" + std::string(27, ' ') + "abcdefgh" + std::string(9, ' ') + "\n",
              dump.substr(136, 68));
    // Bytes around the limits of printable text: a space is shown as itself, while 00, 7F and FF
    // become dots.
    const std::uint8_t odd[] = {0x00, 0x7F, 0x20, 0xFF};
    char small[69];
    ASSERT_EQ(0u, capiHexDump(odd, 4, small, sizeof small));
    EXPECT_EQ("00 7F 20 FF" + std::string(39, ' ') + ".. .    " + std::string(9, ' ') + "\n", std::string(small));
}

// Codes without an entry get a general text instead of null, so callers can print any result
// directly.
TEST(CapiMsg, TextTables) {
    EXPECT_STREQ("Request accepted", capiInfoText(0x0000));
    EXPECT_STREQ("COMMON-ISDN-API not installed", capiInfoText(0x1009));
    EXPECT_STREQ("Queue is empty", capiInfoText(0x1104));
    EXPECT_STREQ("Illegal message parameter coding", capiInfoText(0x2007));
    EXPECT_STREQ("B2 protocol not supported", capiInfoText(0x3002));
    EXPECT_STREQ("CAPI DLL or one of its functions not found", capiInfoText(0xE005));
    EXPECT_STREQ("CAPI has been released", capiInfoText(0xE007));
    EXPECT_STREQ("internal error", capiInfoText(0xE0FF));
    EXPECT_STREQ("Undefined CAPI error occurred", capiInfoText(0x1234));
    EXPECT_STREQ("Undefined CAPI error occurred", capiInfoText(0x3490));
    EXPECT_STREQ("Carrier lost", capiReasonText(0x3501));
    // Code 0 has a different meaning in each table: an accepted request for capiInfoText, a normal
    // clearing here.
    EXPECT_STREQ("Normal clearing, no cause available", capiReasonText(0));
    EXPECT_STREQ("Undefined CAPI error occurred", capiReasonText(0x3320));
    // The names form one table of consecutive blocks: requests up to 12, confirmations 13 to 24,
    // indications 25 to 35, responses 36 to 46. Checking the block borders reveals an entry
    // inserted or lost in between.
    EXPECT_STREQ("UNKNOWN", capiMessageName(0));
    EXPECT_STREQ("MANUFACTURER_REQ", capiMessageName(12));
    EXPECT_STREQ("CONNECT_CONF", capiMessageName(13));
    EXPECT_STREQ("MANUFACTURER_CONF", capiMessageName(24));
    EXPECT_STREQ("CONNECT_IND", capiMessageName(25));
    EXPECT_STREQ("MANUFACTURER_IND", capiMessageName(35));
    EXPECT_STREQ("CONNECT_RESP", capiMessageName(36));
    EXPECT_STREQ("MANUFACTURER_RESP", capiMessageName(46));
    // One past the last name and one below the first: an index outside the table gets a text of
    // its own, distinct from the UNKNOWN at 0.
    EXPECT_STREQ("unhandled/unknown", capiMessageName(47));
    EXPECT_STREQ("unhandled/unknown", capiMessageName(-1));
}

}  // namespace
