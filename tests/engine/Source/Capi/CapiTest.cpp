// The ISDN connection against the tests' exchange behind the real libcapi20: whole calls with
// data both ways, flow control, busy lines, the older-format retry, hang-ups from the network,
// incoming calls and the stop sequence.
#include "Capi/Capi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "capi_test_support.h"
#include "tests/support/capi_exchange.h"

namespace {

using capitest::Events;
using capitest::Texts;
using mivtest::CapiExchange;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Deleter of CapiPtr: the interface is ended through its own destroy(), not with delete.
// unique_ptr skips its deleter for null by itself, so the check matters only for a direct call.
struct Destroy {
    void operator()(ICapi* capi) const {
        if (capi) capi->destroy();
    }
};
using CapiPtr = std::unique_ptr<ICapi, Destroy>;

// A failed creation is recorded with the texts heard so far, but the function still returns,
// possibly with a null pointer. The address of events goes along as the callback's user data, so
// events must outlive the returned pointer. The tests therefore declare events first: locals are
// destroyed in reverse order, and the connection goes before its recorder.
CapiPtr Create(Events& events) {
    ICapi* capi = nullptr;
    EXPECT_EQ(CAPI_RC_OK, createCapi(&capi, &Events::Callback, &Texts::Sink, &events)) << Texts::Joined();
    return CapiPtr(capi);
}

// The callers pass string literals, or null for the msn in one test, so the strings outlive any
// use the connection makes of the pointers.
CONN_PARAM Param(const char* number, const char* msn, std::uint32_t protocol = Capi::CPROT_X75) {
    return CONN_PARAM{20, 1, number, msn, protocol};
}

// The CONNECT_REQ's B protocol struct: its length byte and its B2 protocol.
struct BProtocol {
    // -1 when the message ended before the struct was reached.
    int length;
    // -1 when the struct is missing or has fewer than 4 bytes.
    int b2;
};
// Walks the raw message, since the struct's place depends on what stands before it. Offset 14
// follows the 8-byte header, the 4-byte controller and the CIP word. Four structs are then stepped
// over by their length bytes: a called number "123" has length 4, one type byte and three digits,
// so it moves p by 5.
BProtocol BProtocolOf(const CapiExchange::Message& request) {
    const std::uint8_t* p = request.bytes.data() + 14;
    const std::uint8_t* end = request.bytes.data() + request.bytes.size();
    // An empty struct is a single zero byte and still moves p by 1. The end is tested before each
    // length byte is read.
    for (int skip = 0; skip < 4 && p < end; ++skip) p += 1 + *p;  // numbers and subaddresses
    if (p >= end) return {-1, -1};
    // After the length byte come the B1 and the B2 protocol as little-endian words, so B2 lies in
    // p[3] and p[4] and needs a length of at least 4. The bytes 0A 00 00 01 00 give length 10 and
    // B2 protocol 1.
    return {*p, *p >= 4 ? (p[3] | p[4] << 8) : -1};
}
// Steps over the called number, then over the length byte and the two octets that precede a
// calling number's digits. "98765" is stored with length 7, and 7 - 2 = 5 characters are taken
// from p + 3. An empty struct gives an empty string. The end of the message is not tested, so the
// argument has to be a complete CONNECT_REQ.
std::string CallingNumberOf(const CapiExchange::Message& request) {
    const std::uint8_t* p = request.bytes.data() + 14;
    p += 1 + *p;
    return *p >= 2 ? std::string(reinterpret_cast<const char*>(p + 3), *p - 2) : std::string();
}
// A called number has one octet before its digits, one less than a calling number: "0301234567"
// has length 11, and 10 characters are taken from p + 2.
std::string CalledNumberOf(const CapiExchange::Message& request) {
    const std::uint8_t* p = request.bytes.data() + 14;
    return *p >= 1 ? std::string(reinterpret_cast<const char*>(p + 2), *p - 1) : std::string();
}

// A number the exchange's indication of this kind carried.
std::uint16_t NumberOfIndication(CapiExchange& exchange, std::uint8_t command) {
    for (const auto& m : exchange.Messages())
        if (!m.fromApplication && m.command() == command && m.subCommand() == 0x82) return m.number();
    return 0;
}

// Each byte is 7 more than the one before, cut to 8 bits: seed 3 gives 3, 10, 17 and so on. As 7
// is odd, the values repeat only after 256 bytes, so a lost or doubled byte shows in a comparison.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

// The high byte has to be 0x34 for a network cause: 0x90 alone, 0x3590 and 0x3301 all give 0. Bit
// 7 of the low byte makes no difference where both forms are listed, as 0x3491 and 0x3411 both
// give 2. Values under 0x34 without a mapping, such as 0x34E7 between two that give 15, also give
// 0.
TEST(CapiCause, NetworkCausesMapToCauseCodes) {
    const struct {
        std::uint16_t reason;
        std::uint32_t cause;
    } cases[] = {
        {0x3480, 1}, {0x3490, 1}, {0x349F, 1}, {0x3491, 2}, {0x3411, 2}, {0x3496, 3}, {0x3481, 4},
        {0x3492, 5}, {0x3493, 5}, {0x34A2, 6}, {0x349C, 7}, {0x34AA, 8}, {0x3495, 9}, {0x34D8, 10},
        {0x349B, 11}, {0x34FF, 12}, {0x3486, 13}, {0x34AC, 13}, {0x34BF, 14}, {0x34C1, 14}, {0x34E0, 15},
        {0x34E6, 15}, {0x34EF, 15}, {0x34E7, 0}, {0x34A9, 0}, {0x3301, 0}, {0x3490 & 0xFF, 0}, {0x3590, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.cause, CapiCauseCode(c.reason)) << std::hex << c.reason;
}

TEST(CapiExchangeCall, AWholeCallWithDataBothWays) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    CapiExchange::Script script;
    script.confirmData = false;  // the handles show the slots the blocks took
    exchange.SetScript(script);
    Texts::Clear();
    Events events;
    CapiPtr capi = Create(events);
    ASSERT_TRUE(capi);
    const CONN_PARAM param = Param("0301234567", "98765");
    ASSERT_EQ(CAPI_RC_OK, capi->connect(&param));
    // connect() only starts the call. Whether it came up is told later through the callback, so
    // the test has to wait for the event before it looks at the messages.
    ASSERT_TRUE(events.WaitFor(CapiEvent_Connect, 5s)) << Texts::Joined();
    EXPECT_EQ(Capi::StateConnected, static_cast<Capi*>(capi.get())->currentState());

    // Messages are picked by command and subcommand. In CAPI the subcommand 0x80 is a request,
    // 0x81 its confirmation, 0x82 an indication and 0x83 the response to it; 0x02 is the CONNECT
    // command.
    const auto request = exchange.FromApplication(0x02, 0x80);
    ASSERT_EQ(1u, request.size());
    EXPECT_EQ("0301234567", CalledNumberOf(request[0]));
    EXPECT_EQ("98765", CallingNumberOf(request[0]));
    EXPECT_EQ(2, request[0].word(12));  // CIP: unrestricted digital information
    // Three protocol words and four empty configuration structs of one byte each make 10. The
    // older format lacks the last of these structs and has 9.
    EXPECT_EQ(10, BProtocolOf(request[0]).length);
    EXPECT_EQ(0, BProtocolOf(request[0]).b2);
    // Each indication is answered with its own message number.
    const auto activeResp = exchange.FromApplication(0x03, 0x83);
    ASSERT_EQ(1u, activeResp.size());
    EXPECT_EQ(NumberOfIndication(exchange, 0x03), activeResp[0].number());
    ASSERT_EQ(1u, exchange.FromApplication(0x82, 0x80).size());
    // The connect event does not tell whether this response has reached the exchange yet, so it is
    // awaited before element 0 is read.
    ASSERT_TRUE(exchange.WaitForMessage(0x83, 0x83, 5s));
    EXPECT_EQ(NumberOfIndication(exchange, 0x83), exchange.FromApplication(0x83, 0x83)[0].number());

    const auto sent = Pattern(5000, 3);
    ASSERT_EQ(CAPI_RC_OK, capi->sendData(sent.data(), static_cast<std::uint32_t>(sent.size()), 5000));
    // The last argument is the number of such messages to wait for. 5000 bytes need three blocks
    // of at most 2048.
    ASSERT_TRUE(exchange.WaitForMessage(0x86, 0x80, 5s, 3));
    const auto blocks = exchange.FromApplication(0x86, 0x80);
    ASSERT_EQ(3u, blocks.size());
    // Offset 16 of a DATA_B3_REQ holds the data length and offset 18 the handle. The last block
    // carries the rest: 5000 - 2 * 2048 = 904.
    EXPECT_EQ(2048, blocks[0].word(16));
    EXPECT_EQ(2048, blocks[1].word(16));
    EXPECT_EQ(904, blocks[2].word(16));
    // No block has been confirmed yet, so no slot is free again and the handles must run 0, 1, 2.
    // With confirmations coming in, a later block could take slot 0 once more.
    EXPECT_EQ(0, blocks[0].word(18));
    EXPECT_EQ(1, blocks[1].word(18));
    EXPECT_EQ(2, blocks[2].word(18));
    EXPECT_EQ(std::string(sent.begin(), sent.end()), exchange.ReceivedData());
    // Lets the withheld confirmations go, so the three slots are no longer taken for the rest of
    // the call.
    exchange.ConfirmHeldData();

    const auto received = Pattern(1500, 11);
    exchange.SendData(received);
    ASSERT_TRUE(events.WaitFor(CapiEvent_Data, 5s));
    EXPECT_EQ(std::string(received.begin(), received.end()), events.Last(CapiEvent_Data).data);
    // The response carries the handle the network gave the block.
    ASSERT_TRUE(exchange.WaitForMessage(0x86, 0x83, 5s));
    // The indication has its handle at offset 18, behind the data pointer and the length. The
    // response has neither of these and carries the handle at offset 12, right after the NCCI.
    std::uint16_t handle = 0;
    for (const auto& m : exchange.Messages())
        if (!m.fromApplication && m.command() == 0x86 && m.subCommand() == 0x82) handle = m.word(18);
    EXPECT_EQ(handle, exchange.FromApplication(0x86, 0x83)[0].word(12));

    ASSERT_EQ(CAPI_RC_OK, capi->disconnect());
    ASSERT_TRUE(events.WaitFor(CapiEvent_Disconnect, 5s)) << Texts::Joined();
    // Cause 1 is also what the table in the first test gives for 0x3490.
    EXPECT_EQ(1u, events.Last(CapiEvent_Disconnect).cause);
    ASSERT_EQ(1u, exchange.FromApplication(0x04, 0x80).size());
    EXPECT_TRUE(exchange.WaitForMessage(0x84, 0x83, 5s));
    EXPECT_TRUE(exchange.WaitForMessage(0x04, 0x83, 5s));
    // After the call the application is registered again.
    EXPECT_TRUE(exchange.WaitForRegistrations(2, 5s));
    EXPECT_EQ(Capi::StateIdle, static_cast<Capi*>(capi.get())->currentState());
    EXPECT_EQ(CAPI_RC_NOT_CONNECTED, capi->sendData("x", 1, 1000));
}

// Eight blocks may be under way without confirmation. The ninth waits for a free slot until its
// own timeout ends, and goes through once confirmations arrive.
TEST(CapiExchangeCall, WithheldConfirmationsHoldTheNinthBlock) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    CapiExchange::Script script;
    script.confirmData = false;
    exchange.SetScript(script);
    Texts::Clear();
    Events events;
    CapiPtr capi = Create(events);
    const CONN_PARAM param = Param("123", "");
    ASSERT_EQ(CAPI_RC_OK, capi->connect(&param));
    ASSERT_TRUE(events.WaitFor(CapiEvent_Connect, 5s));
    // 8 * 2048 = 16384 bytes make exactly eight full blocks and take every slot.
    const auto eight = Pattern(8 * 2048, 1);
    ASSERT_EQ(CAPI_RC_OK, capi->sendData(eight.data(), static_cast<std::uint32_t>(eight.size()), 5000));
    ASSERT_TRUE(exchange.WaitForMessage(0x86, 0x80, 5s, 8));

    const auto started = Clock::now();
    // A single byte needs a slot of its own. The lower bound of 250 ms shows that the call really
    // waited, with some room for timer inaccuracy below the 300 ms; the upper bound is wide for
    // slow machines.
    EXPECT_EQ(CAPI_RC_TIMEOUT, capi->sendData("y", 1, 300));
    const auto waited = Clock::now() - started;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 5s);
    EXPECT_TRUE(Texts::Has("WaitForSingleObject(), timeout"));
    // The block that timed out was not put, so the count stays at 8.
    EXPECT_EQ(8u, exchange.FromApplication(0x86, 0x80).size());

    exchange.ConfirmHeldData();
    EXPECT_EQ(CAPI_RC_OK, capi->sendData("z", 1, 5000));
    // The ninth block to arrive carries 'z'; the 'y' that timed out is not sent afterwards.
    ASSERT_TRUE(exchange.WaitForMessage(0x86, 0x80, 5s, 9));
    EXPECT_EQ('z', exchange.ReceivedData().back());
}

TEST(CapiExchangeCall, ABusyLineEndsTheAttemptWithCause2) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    CapiExchange::Script script;
    script.answer = CapiExchange::Answer::Busy;
    exchange.SetScript(script);
    Events events;
    CapiPtr capi = Create(events);
    const CONN_PARAM param = Param("123", "");
    ASSERT_EQ(CAPI_RC_OK, capi->connect(&param));
    ASSERT_TRUE(events.WaitFor(CapiEvent_Disconnect, 5s));
    // The same cause that 0x3491 and 0x3411 map to in the table of the first test.
    EXPECT_EQ(2u, events.Last(CapiEvent_Disconnect).cause);
    EXPECT_EQ(0u, events.Count(CapiEvent_Connect));
    // The state is read only after the exchange has the DISCONNECT_RESP, when the connection has
    // dealt with the indication.
    ASSERT_TRUE(exchange.WaitForMessage(0x04, 0x83, 5s));
    EXPECT_EQ(Capi::StateIdle, static_cast<Capi*>(capi.get())->currentState());
}

TEST(CapiExchangeCall, IllegalCodingRetriesOnceInTheOlderFormat) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    CapiExchange::Script script;
    // Each CONNECT_REQ uses up one entry, and a request beyond the list is accepted. With one
    // entry the first request is refused and the second goes through.
    script.connectConfInfo = {0x2007};
    exchange.SetScript(script);
    Texts::Clear();
    Events events;
    CapiPtr capi = Create(events);
    const CONN_PARAM param = Param("123", "45");
    ASSERT_EQ(CAPI_RC_OK, capi->connect(&param));
    ASSERT_TRUE(events.WaitFor(CapiEvent_Connect, 5s)) << Texts::Joined();
    const auto requests = exchange.FromApplication(0x02, 0x80);
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(10, BProtocolOf(requests[0]).length);
    EXPECT_EQ(9, BProtocolOf(requests[1]).length);
    // The whole message shrinks by the same single byte as its B protocol struct, so the retry
    // leaves the length of everything else as it was.
    EXPECT_EQ(requests[0].bytes.size() - 1, requests[1].bytes.size());
    EXPECT_TRUE(Texts::Has("CONNECT_CONF, invalid parameter coding, try older message format ...\n"));
    // The refused first request stays internal: the user hears of the connect and of no
    // disconnect.
    EXPECT_EQ(0u, events.Count(CapiEvent_Disconnect));
}

TEST(CapiExchangeCall, ASecondIllegalCodingEndsTheAttemptAndTheNextConnectMayRetryAgain) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    CapiExchange::Script script;
    // Three refusals for two calls. The first connect() uses two, for its request and its retry,
    // and ends. The second uses the third for its first request, and its retry is accepted, which
    // makes four requests in all.
    script.connectConfInfo = {0x2007, 0x2007, 0x2007};
    exchange.SetScript(script);
    Texts::Clear();
    Events events;
    CapiPtr capi = Create(events);
    const CONN_PARAM param = Param("123", "45");
    ASSERT_EQ(CAPI_RC_OK, capi->connect(&param));
    ASSERT_TRUE(events.WaitFor(CapiEvent_Disconnect, 5s)) << Texts::Joined();
    EXPECT_TRUE(Texts::Has("CONNECT_CONF, error Illegal message parameter coding\n")) << Texts::Joined();
    // There is no wait between the event and this check: the state has to be idle by the time the
    // event is heard, as the next connect() follows at once.
    EXPECT_EQ(Capi::StateIdle, static_cast<Capi*>(capi.get())->currentState());
    ASSERT_EQ(CAPI_RC_OK, capi->connect(&param));
    ASSERT_TRUE(events.WaitFor(CapiEvent_Connect, 5s)) << Texts::Joined();
    const auto requests = exchange.FromApplication(0x02, 0x80);
    ASSERT_EQ(4u, requests.size());
    // The permission to retry is renewed with each connect(): the second call begins with the
    // 10-byte struct again and does not stay with the older format.
    EXPECT_EQ(10, BProtocolOf(requests[2]).length);
    EXPECT_EQ(9, BProtocolOf(requests[3]).length);
}

TEST(CapiExchangeCall, AHagenukControllerGetsTheOlderFormatAndAnMsn) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange::Options options;
    // The mixed case shows that the manufacturer's name is recognised whatever its capitals.
    options.manufacturer = "HaGeNuK Telecom GmbH";
    CapiExchange exchange(options);
    Events events;
    CapiPtr capi = Create(events);
    // With this manufacturer a null msn is sent as the calling number "0" instead of being left
    // empty.
    const CONN_PARAM param = Param("123", nullptr);
    ASSERT_EQ(CAPI_RC_OK, capi->connect(&param));
    ASSERT_TRUE(exchange.WaitForMessage(0x02, 0x80, 5s));
    const auto request = exchange.FromApplication(0x02, 0x80)[0];
    EXPECT_EQ("0", CallingNumberOf(request));
    // This is the first request, so the older format is chosen from the start and not after a
    // refusal.
    EXPECT_EQ(9, BProtocolOf(request).length);
    ASSERT_TRUE(events.WaitFor(CapiEvent_Connect, 5s));
}

TEST(CapiExchangeCall, TheNetworkHangsUp) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    Texts::Clear();
    Events events;
    CapiPtr capi = Create(events);
    const CONN_PARAM param = Param("123", "");
    ASSERT_EQ(CAPI_RC_OK, capi->connect(&param));
    ASSERT_TRUE(events.WaitFor(CapiEvent_Connect, 5s));
    // 0x3490 reaches the user as cause 1.
    exchange.HangUp(0x3490);
    ASSERT_TRUE(events.WaitFor(CapiEvent_Disconnect, 5s));
    EXPECT_EQ(1u, events.Last(CapiEvent_Disconnect).cause);
    ASSERT_TRUE(exchange.WaitForMessage(0x84, 0x83, 5s)) << exchange.Describe();
    ASSERT_TRUE(exchange.WaitForMessage(0x04, 0x83, 5s)) << exchange.Describe() << Texts::Joined();
    // The response must carry the number of the indication it answers, otherwise the exchange
    // could not match the two.
    EXPECT_EQ(NumberOfIndication(exchange, 0x04), exchange.FromApplication(0x04, 0x83)[0].number());
    EXPECT_EQ(CAPI_RC_NOT_CONNECTED, capi->sendData("x", 1, 1000));
    // A new call can be placed on the registration made after the hang-up.
    ASSERT_TRUE(exchange.WaitForRegistrations(2, 5s));
    ASSERT_EQ(CAPI_RC_OK, capi->connect(&param));
    // The recorder keeps the first call's event, so a wait for one connect would be over at once.
    // Only a count of 2 proves that the second call came up.
    ASSERT_TRUE(events.WaitFor(CapiEvent_Connect, 5s, 2));
}

TEST(CapiExchangeCall, AnIncomingCallIsRejected) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    Events events;
    CapiPtr capi = Create(events);
    exchange.OfferCall("55501", "0309");
    ASSERT_TRUE(exchange.WaitForMessage(0x02, 0x83, 5s));
    const auto response = exchange.FromApplication(0x02, 0x83)[0];
    // The PLCI is a 32-bit field at offset 8, right after the header. It is put together from its
    // low word at 8 and its high word at 10.
    EXPECT_EQ(CapiExchange::kOfferedPlci, static_cast<std::uint32_t>(response.word(8) | response.word(10) << 16));
    EXPECT_EQ(1, response.word(12));  // ignore the call
    EXPECT_EQ(NumberOfIndication(exchange, 0x02), response.number());
    // The user is not told of the rejected call at all.
    EXPECT_EQ(0u, events.All().size());
}

TEST(CapiExchangeCall, ConnectIsRefusedWhileACallIsUpAndAnUnknownProtocolDialsX75) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    Texts::Clear();
    Events events;
    CapiPtr capi = Create(events);
    // 7 is not a known protocol. The call is still dialled, with the B2 protocol of X.75, and the
    // only sign of it is a text.
    const CONN_PARAM param = Param("123", "", 7);
    ASSERT_EQ(CAPI_RC_OK, capi->connect(&param));
    EXPECT_TRUE(Texts::Has("invalid CONN_PARAM protocol"));
    ASSERT_TRUE(events.WaitFor(CapiEvent_Connect, 5s));
    EXPECT_EQ(0, BProtocolOf(exchange.FromApplication(0x02, 0x80)[0]).b2);
    // The refusal happens before anything is sent, so the exchange still has just one CONNECT_REQ.
    EXPECT_EQ(CAPI_RC_INVALID_STATE, capi->connect(&param));
    EXPECT_TRUE(Texts::Has("connect(), invalid state"));
    EXPECT_EQ(1u, exchange.FromApplication(0x02, 0x80).size());
}

TEST(CapiExchangeCall, HdlcAndV120PickTheirB2Protocols) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    CapiExchange::Script script;
    // A busy line ends each attempt by itself, so the second protocol can be tried on the same
    // connection without a disconnect().
    script.answer = CapiExchange::Answer::Busy;
    exchange.SetScript(script);
    Events events;
    CapiPtr capi = Create(events);
    const CONN_PARAM hdlc = Param("1", "", Capi::CPROT_HDLC);
    ASSERT_EQ(CAPI_RC_OK, capi->connect(&hdlc));
    ASSERT_TRUE(events.WaitFor(CapiEvent_Disconnect, 5s));
    const CONN_PARAM v120 = Param("1", "", Capi::CPROT_V120);
    ASSERT_EQ(CAPI_RC_OK, capi->connect(&v120));
    // Count 2, because the event of the first attempt is still in the recorder.
    ASSERT_TRUE(events.WaitFor(CapiEvent_Disconnect, 5s, 2));
    const auto requests = exchange.FromApplication(0x02, 0x80);
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(1, BProtocolOf(requests[0]).b2);
    EXPECT_EQ(9, BProtocolOf(requests[1]).b2);
}

// A DISCONNECT_REQ has to name the PLCI, which the application learns only from the CONNECT_CONF.
// A disconnect() before that is accepted and kept, and the request goes out once the confirmation
// is there.
TEST(CapiExchangeCall, ADisconnectBeforeTheConfirmationFollowsIt) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    CapiExchange::Script script;
    script.holdConnectConf = true;
    // The exchange must not answer the call either, so that only the disconnect() can end it.
    script.answer = CapiExchange::Answer::Silent;
    exchange.SetScript(script);
    Events events;
    CapiPtr capi = Create(events);
    const CONN_PARAM param = Param("123", "");
    ASSERT_EQ(CAPI_RC_OK, capi->connect(&param));
    ASSERT_TRUE(exchange.WaitForMessage(0x02, 0x80, 5s));
    EXPECT_EQ(CAPI_RC_OK, capi->disconnect());
    // The phase is unchanged, as the connection still waits for its confirmation.
    EXPECT_EQ(Capi::PhaseConnectRequested, static_cast<Capi*>(capi.get())->currentPhase());
    EXPECT_EQ(0u, exchange.FromApplication(0x04, 0x80).size());
    exchange.ReleaseConnectConf();
    ASSERT_TRUE(exchange.WaitForMessage(0x04, 0x80, 5s));
    const auto all = exchange.Messages();
    // all.size() stands for not found. A missing confirmation makes the comparison below fail,
    // while the wait above ensures that a DISCONNECT_REQ is in the snapshot, so indexing with its
    // position stays in range.
    std::size_t conf = all.size(), disconnect = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!all[i].fromApplication && all[i].command() == 0x02 && all[i].subCommand() == 0x81 && conf == all.size()) conf = i;
        if (all[i].fromApplication && all[i].command() == 0x04 && all[i].subCommand() == 0x80) disconnect = i;
    }
    EXPECT_LT(conf, disconnect);
    // The request names the PLCI that the late confirmation brought.
    EXPECT_EQ(CapiExchange::kPlci, static_cast<std::uint32_t>(all[disconnect].word(8) | all[disconnect].word(10) << 16));
    ASSERT_TRUE(events.WaitFor(CapiEvent_Disconnect, 5s));
}

TEST(CapiExchangeCall, ABlockThatCouldNotBePutGivesItsSlotBack) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    Texts::Clear();
    Events events;
    CapiPtr capi = Create(events);
    const CONN_PARAM param = Param("123", "");
    ASSERT_EQ(CAPI_RC_OK, capi->connect(&param));
    ASSERT_TRUE(events.WaitFor(CapiEvent_Connect, 5s));
    // From here on the exchange no longer serves the application, so each put of a block fails.
    exchange.DropApplication();
    // More failed blocks than there are slots: none of them waits for a confirmation.
    const auto started = Clock::now();
    // Had a failed block kept its slot, all eight would be taken after eight rounds. The ninth
    // call would then wait 3000 ms and return a timeout instead of the error.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(CAPI_RC_ERROR, capi->sendData("x", 1, 3000)) << i;
    EXPECT_LT(Clock::now() - started, 3s);
    EXPECT_TRUE(Texts::Has("pOCapi->putMessage(DataB3Req), orc:0x")) << Texts::Joined();
}

TEST(CapiExchangeCall, DestroyingWhileTheListenStaysUnconfirmedEndsInTime) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    CapiExchange::Script script;
    // The script has to be set before Create(), because the listen goes out while the connection
    // is made.
    script.confirmListen = false;
    exchange.SetScript(script);
    Texts::Clear();
    Events events;
    CapiPtr capi = Create(events);
    ASSERT_TRUE(capi);
    const auto started = Clock::now();
    capi.reset();
    // The missing confirmation must not hold up the end. The absent timeout text shows that the
    // message thread stopped by itself and the destruction did not give up waiting for it.
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_FALSE(Texts::Has("message thread stop timeout"));
    // The three fields are 32 bits wide and start at offsets 8, 12 and 16; only their low words
    // are compared.
    const auto listens = exchange.FromApplication(0x05, 0x80);
    ASSERT_EQ(1u, listens.size());
    EXPECT_EQ(1, listens[0].word(8));    // controller 1
    EXPECT_EQ(0, listens[0].word(12));   // info mask 0
    EXPECT_EQ(1, listens[0].word(16));   // CIP mask 1
}

// Nothing calls disconnect() first: the connection is destroyed while the call is up and has to
// finish within a second without the user's help.
TEST(CapiExchangeCall, DestroyingDuringACallIsQuick) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    Events events;
    CapiPtr capi = Create(events);
    const CONN_PARAM param = Param("123", "");
    ASSERT_EQ(CAPI_RC_OK, capi->connect(&param));
    ASSERT_TRUE(events.WaitFor(CapiEvent_Connect, 5s));
    const auto started = Clock::now();
    capi.reset();
    EXPECT_LT(Clock::now() - started, 1s);
}

}  // namespace
