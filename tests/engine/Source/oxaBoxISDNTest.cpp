// The ISDN box over CAPI: without any CAPI, and against the tests' exchange behind the real
// libcapi20, with a box above it that takes the received blocks.
#include "oxaBoxISDN.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaSerialTestBoxes.h"
#include "tests/support/capi_exchange.h"
#include "tests/support/log_capture.h"

namespace {

using mivtest::CapiExchange;
using oxaserialtest::Reports;
using oxaserialtest::Taker;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A conduit with the ISDN box at the bottom and a taker above it.
struct Line {
    // The ISDN box is made before the taker, which puts it at the bottom. Both are given the
    // conduit when they are made, so no separate add follows. The reports are attached before
    // either box exists, so nothing a box reports can be missed.
    Line() {
        core = OXACore::Create();
        conduit = new OXAConduit(core, "I");
        reports.Attach(conduit);
        box = new OXABoxISDN(conduit);
        taker = new Taker(conduit);
    }
    ~Line() {
        // The call ends before the boxes go: no block of it reaches a box being deleted.
        box->Close();
        // The conduit takes both boxes with it, so they are not deleted here. The core goes last
        // because the conduit was created on it.
        delete conduit;
        OXACore::Release(core);
    }
    OXACore* core = nullptr;
    OXAConduit* conduit = nullptr;
    // Held by value, so it is destroyed after the destructor body and is still there while the
    // conduit closes and goes.
    Reports reports;
    OXABoxISDN* box = nullptr;
    Taker* taker = nullptr;
};

// Reads the called party number from a CONNECT_REQ. It starts at byte 14, after the 8-byte CAPI
// header, the 4-byte controller and the 2-byte CIP value. A CAPI struct is a length byte and its
// contents, and the first content byte here is the number type, not a digit. "03012345" therefore
// has length 9, and its 8 digits begin at p + 2. A length of 0 gives an empty string, which also
// keeps *p - 1 from going negative.
std::string CalledNumberOf(const CapiExchange::Message& request) {
    const std::uint8_t* p = request.bytes.data() + 14;
    return *p >= 1 ? std::string(reinterpret_cast<const char*>(p + 2), *p - 1) : std::string();
}
// Steps over the called number, its length byte included, and returns the length byte of the
// calling number behind it. A result of 0 means that no calling number was sent.
int CallingStructLength(const CapiExchange::Message& request) {
    const std::uint8_t* p = request.bytes.data() + 14;
    return p[1 + *p];
}
// Skips four structs, the called and calling numbers and their subaddresses, to reach the B
// protocol struct. There p[0] is the length, p[1] and p[2] are B1, and p[3] and p[4] are B2, low
// byte first. The message must carry a filled B protocol struct, and the struct lengths must fit
// in one byte.
int B2Of(const CapiExchange::Message& request) {
    const std::uint8_t* p = request.bytes.data() + 14;
    for (int skip = 0; skip < 4; ++skip) p += 1 + *p;
    return p[3] | p[4] << 8;
}

TEST(ISDNBox, WithoutCapiItCannotOpen) {
    MIV_CAPI_SANDBOX(false);
    OXACore* core = OXACore::Create();
    OXABox* made = nullptr;
    ASSERT_EQ(OXAResult_NoError, core->GetRegistrar()->Create(OXABoxType_ISDN, &made));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(OXABoxType_ISDN, made->GetType());
    delete made;
    OXACore::Release(core);

    Line line;
    // Starts at a value other than the expected one, so that the 0 below shows that the getter
    // wrote it.
    OxaInt value = 9;
    EXPECT_EQ(OXAResult_NoError, line.box->GetProperty(OXAProperty_ISDNControllerCount, &value));
    EXPECT_EQ(0u, value);
    line.box->SetProperty(OXAProperty_ModemPhoneNumber, "030 1234");
    const auto started = Clock::now();
    // Started just before Open, so the captured text holds what this attempt logs.
    mivtest::LogCapture capture;
    EXPECT_EQ(OXAResult_ModemSetupError, line.box->Open());
    const std::string log = capture.Stdout();
    // A successful open pauses for about two seconds before it dials. Ending within one second
    // shows that the missing CAPI is noticed before that pause.
    EXPECT_LT(Clock::now() - started, 1s);
    // The text between "oxaBoxISDN ( " and "): " is left open, so the two parts are looked for
    // separately. If the first is absent, the conditional yields npos and the expectation fails as
    // well.
    EXPECT_NE(std::string::npos,
              log.find("oxaBoxISDN ( ") != std::string::npos
                  ? log.find("): OXABoxISDN::Open() - Number = '030 1234', MSN = '', controller = 1, HDLC = 0\n")
                  : std::string::npos)
        << log;
    const std::size_t missing = log.find("): CAPI not initialized or no devices present\n");
    const std::size_t ended = log.find("): Establishing CAPI connection ended.\n");
    EXPECT_NE(std::string::npos, missing) << log;
    EXPECT_NE(std::string::npos, ended) << log;
    EXPECT_LT(missing, ended);
    EXPECT_EQ(OXAObjectState_Closed, line.box->GetState());
    // The open fails before even the initializing step is reported.
    EXPECT_TRUE(line.reports.Progress().empty());
}

TEST(ISDNBox, Properties) {
    MIV_CAPI_SANDBOX(false);
    // There is no conduit here: the properties have to work on a box that stands alone.
    OXABoxISDN box(nullptr);
    OxaInt value = 0;
    const struct {
        std::uint32_t id;
        OxaInt value;
    } defaults[] = {
        {OXAProperty_ISDNController, 1},
        {OXAProperty_ISDNUseHDLC, 0},
        {OXAProperty_ISDNDefaultP3BProtocol, 1},
    };
    for (const auto& d : defaults) {
        ASSERT_EQ(OXAResult_NoError, box.GetProperty(d.id, &value)) << std::hex << d.id;
        EXPECT_EQ(d.value, value) << std::hex << d.id;
    }
    // The reported speed exists only while a call is up, so a closed box knows the property but
    // refuses to give it.
    EXPECT_EQ(OXAResult_PropertyNotGettable, box.GetProperty(OXAProperty_ModemReportedSpeed, &value));
    EXPECT_EQ(OXAResult_PropertyNotSettable, box.SetProperty(OXAProperty_ISDNControllerCount, static_cast<OxaInt>(3)));
    EXPECT_EQ(OXAResult_PropertyNotSettable, box.SetProperty(OXAProperty_ModemReportedSpeed, static_cast<OxaInt>(3)));

    EXPECT_EQ(OXAResult_NoError, box.SetProperty(OXAProperty_ISDNDefaultP3BProtocol, static_cast<OxaInt>(2)));
    box.GetProperty(OXAProperty_ISDNDefaultP3BProtocol, &value);
    EXPECT_EQ(2u, value);
    // A value of 3 is accepted without an error but stored as 1. The 2 set just before makes the
    // difference visible: had the 3 been ignored, the 2 would still be read back.
    EXPECT_EQ(OXAResult_NoError, box.SetProperty(OXAProperty_ISDNDefaultP3BProtocol, static_cast<OxaInt>(3)));
    box.GetProperty(OXAProperty_ISDNDefaultP3BProtocol, &value);
    EXPECT_EQ(1u, value);

    EXPECT_EQ(OXAResult_NoError, box.SetProperty(OXAProperty_ModemPhoneNumber, "030 1234"));
    EXPECT_EQ(OXAResult_NoError, box.SetProperty(OXAProperty_ISDNCallingNumber, "555"));
    // The getter is given no length, so the buffer must have the full property string size.
    char text[OXAPropertyStringSize];
    ASSERT_EQ(OXAResult_NoError, box.GetProperty(OXAProperty_ModemPhoneNumber, text));
    EXPECT_STREQ("030 1234", text);
    ASSERT_EQ(OXAResult_NoError, box.GetProperty(OXAProperty_ISDNCallingNumber, text));
    EXPECT_STREQ("555", text);
    // Other modem properties are not the ISDN box's.
    EXPECT_EQ(OXAResult_UnknownProperty, box.GetProperty(OXAProperty_ModemTimeoutDial, &value));

    // The mapping needs neither a box nor a call. Causes outside the listed groups, 0 and 99 among
    // them, fall back to no carrier.
    EXPECT_EQ(OXAResult_ModemLostCarrier, OXABoxISDN::ResultForCause(1));
    for (std::uint32_t cause : {2u, 8u, 9u, 12u}) EXPECT_EQ(OXAResult_ModemBusy, OXABoxISDN::ResultForCause(cause));
    for (std::uint32_t cause : {6u, 7u, 13u}) EXPECT_EQ(OXAResult_ModemDialError, OXABoxISDN::ResultForCause(cause));
    for (std::uint32_t cause : {10u, 14u, 15u}) EXPECT_EQ(OXAResult_ModemVoice, OXABoxISDN::ResultForCause(cause));
    for (std::uint32_t cause : {0u, 3u, 4u, 5u, 11u, 99u})
        EXPECT_EQ(OXAResult_ModemNoCarrier, OXABoxISDN::ResultForCause(cause));
}

TEST(ISDNBoxExchange, ACallWithDataBothWays) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    Line line;
    OxaInt value = 0;
    ASSERT_EQ(OXAResult_NoError, line.box->GetProperty(OXAProperty_ISDNControllerCount, &value));
    EXPECT_EQ(1u, value);
    // The separators are dropped before dialing: "0 30/123-45" has to reach the exchange as
    // "03012345".
    line.box->SetProperty(OXAProperty_ModemPhoneNumber, "0 30/123-45");
    const auto started = Clock::now();
    ASSERT_EQ(OXAResult_NoError, line.box->Open());
    EXPECT_GE(Clock::now() - started, 1900ms);  // the pause before every dial
    EXPECT_EQ(OXAObjectState_Open, line.box->GetState());
    EXPECT_EQ((std::vector<OxaInt>{OXAProgress_ModemInitializing, OXAProgress_ModemDialing,
                                   OXAProgress_ModemWaitingToConnect, OXAProgress_ModemConnected}),
              line.reports.Progress());
    EXPECT_EQ(0u, line.taker->synchronous.load());
    // In CAPI, command 0x02 with subcommand 0x80 is CONNECT_REQ. Exactly one is expected, so the
    // call is not dialed twice.
    const auto requests = exchange.FromApplication(0x02, 0x80);
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("03012345", CalledNumberOf(requests[0]));
    EXPECT_EQ(0, CallingStructLength(requests[0]));
    EXPECT_EQ(0, B2Of(requests[0]));

    ASSERT_EQ(OXAResult_NoError, line.box->GetProperty(OXAProperty_ModemReportedSpeed, &value));
    EXPECT_EQ(64000u, value);
    // An open box refuses both settings, but with different results: the controller is not
    // settable, while the protocol reports the box as busy.
    EXPECT_EQ(OXAResult_PropertyNotSettable, line.box->SetProperty(OXAProperty_ISDNController, static_cast<OxaInt>(2)));
    EXPECT_EQ(OXAResult_ObjectBusy, line.box->SetProperty(OXAProperty_ISDNDefaultP3BProtocol, static_cast<OxaInt>(2)));

    std::string sent(5000, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 13);
    ASSERT_EQ(OXAResult_NoError, line.box->Write(sent.data(), static_cast<std::uint32_t>(sent.size())));
    // Waits for three DATA_B3_REQ messages, since the blocks are indexed below and may still be on
    // their way when Write returns.
    ASSERT_TRUE(exchange.WaitForMessage(0x86, 0x80, 5s, 3));
    const auto blocks = exchange.FromApplication(0x86, 0x80);
    // The data length is at byte 16, after the header, the 4-byte connection identifier and the
    // 4-byte data pointer. The 5000 bytes are cut into 2048 + 2048 + 904.
    EXPECT_EQ(2048, blocks[0].word(16));
    EXPECT_EQ(2048, blocks[1].word(16));
    EXPECT_EQ(904, blocks[2].word(16));
    EXPECT_EQ(sent, exchange.ReceivedData());

    std::vector<std::uint8_t> received(1500);
    for (std::size_t i = 0; i < received.size(); ++i) received[i] = static_cast<std::uint8_t>(i * 3 + 1);
    exchange.SendData(received);
    ASSERT_TRUE(line.taker->WaitForBytes(1500, 5s));
    EXPECT_EQ(std::string(received.begin(), received.end()), line.taker->Bytes());
    // The block comes up in one piece, with its full length as the parameter of the indication.
    EXPECT_EQ(1500u, line.taker->lastParameter);
    // This is DATA_B3_RESP, by which the application gives the received block's buffer back to
    // CAPI.
    ASSERT_TRUE(exchange.WaitForMessage(0x86, 0x83, 5s));

    // Drops the progress of the open, so that the comparison below sees only that of the close.
    line.reports.Clear();
    EXPECT_EQ(OXAResult_NoError, line.box->Close());
    EXPECT_EQ(OXAObjectState_Closed, line.box->GetState());
    EXPECT_EQ((std::vector<OxaInt>{OXAProgress_ModemDisconnecting, OXAProgress_ModemDisconnected}),
              line.reports.Progress());
    EXPECT_EQ(1u, exchange.FromApplication(0x04, 0x80).size());
    EXPECT_EQ(OXAResult_PropertyNotGettable, line.box->GetProperty(OXAProperty_ModemReportedSpeed, &value));
}

TEST(ISDNBoxExchange, AReadIntoTooSmallABufferKeepsTheBlock) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    Line line;
    // Set before the open, so that the taker already reads this way when the first block arrives.
    line.taker->useRead = true;
    line.taker->room = 100;
    line.box->SetProperty(OXAProperty_ModemPhoneNumber, "1");
    ASSERT_EQ(OXAResult_NoError, line.box->Open());
    exchange.SendData(std::vector<std::uint8_t>(1500, 0x5A));
    ASSERT_TRUE(line.taker->WaitForBytes(1500, 5s));
    // The first read, with room for 100 bytes, fails but reports the 1500 bytes needed and leaves
    // the block in place. The second read gets it, and the third finds nothing left, so the block
    // is handed out once.
    EXPECT_EQ(OXAResult_OutOfMemory, line.taker->firstRead);
    EXPECT_EQ(1500u, line.taker->firstLength);
    EXPECT_EQ(OXAResult_NoError, line.taker->secondRead);
    EXPECT_EQ(OXAResult_NoObjectsAvailable, line.taker->afterRead);
}

TEST(ISDNBoxExchange, HdlcMakesTheLineSynchronousWhateverTheBProtocol) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    Line line;
    line.box->SetProperty(OXAProperty_ModemPhoneNumber, "1");
    line.box->SetProperty(OXAProperty_ISDNUseHDLC, static_cast<OxaInt>(1));
    // The protocol is set to 2 on purpose: HDLC has to win over it, giving a synchronous line and
    // a B2 value of 1.
    line.box->SetProperty(OXAProperty_ISDNDefaultP3BProtocol, static_cast<OxaInt>(2));
    ASSERT_EQ(OXAResult_NoError, line.box->Open());
    EXPECT_EQ(1u, line.taker->synchronous.load());
    EXPECT_EQ(1, B2Of(exchange.FromApplication(0x02, 0x80).at(0)));
}

TEST(ISDNBoxExchange, ABusyLineFailsTheOpenEarly) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    CapiExchange::Script script;
    script.answer = CapiExchange::Answer::Busy;
    // The script has to be in place before the open, because the exchange answers as soon as the
    // call arrives.
    exchange.SetScript(script);
    Line line;
    line.box->SetProperty(OXAProperty_ModemPhoneNumber, "1");
    const auto started = Clock::now();
    EXPECT_EQ(OXAResult_ModemBusy, line.box->Open());
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_EQ(OXAObjectState_Closed, line.box->GetState());
    EXPECT_EQ(0, line.reports.Count(OXAResult_ProgressIndication, OXAProgress_ModemConnected));
}

TEST(ISDNBoxExchange, AHangUpOfTheNetworkBreaksTheBox) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    Line line;
    line.box->SetProperty(OXAProperty_ModemPhoneNumber, "1");
    ASSERT_EQ(OXAResult_NoError, line.box->Open());
    exchange.HangUp(0x3490);
    // The hang-up reaches the box asynchronously, so its report is awaited before the state is
    // checked.
    ASSERT_TRUE(line.reports.WaitFor(OXAResult_ConduitBroken, OXAResult_ModemLostCarrier, 5s));
    // A broken box keeps its open flag and still needs a Close to become closed.
    EXPECT_EQ(OXAObjectState_Open | OXAObjectState_Broken, line.box->GetState());
    // What is written after the line dropped is not taken for sent.
    EXPECT_EQ(OXAResult_ObjectNotOpen, line.box->Write("x", 1));
    EXPECT_EQ(OXAResult_NoError, line.box->Close());
    EXPECT_EQ(OXAObjectState_Closed, line.box->GetState());
}

TEST(ISDNBoxExchange, ACloseDuringTheOpenCancelsIt) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    CapiExchange::Script script;
    script.answer = CapiExchange::Answer::Silent;
    exchange.SetScript(script);
    Line line;
    line.box->SetProperty(OXAProperty_ModemPhoneNumber, "1");
    // Open blocks on the silent exchange, so it needs its own thread; a deferred launch would not
    // start until get. The future is declared after the line and its destructor waits for the
    // thread, so the box outlives the call that uses it.
    auto opened = std::async(std::launch::async, [&] { return line.box->Open(); });
    // Waits until the call has really been placed, so that Close meets a pending call and not the
    // pause before dialing.
    ASSERT_TRUE(exchange.WaitForMessage(0x02, 0x80, 10s));
    const auto started = Clock::now();
    EXPECT_EQ(OXAResult_NoError, line.box->Close());
    ASSERT_EQ(std::future_status::ready, opened.wait_for(10s));
    EXPECT_EQ(OXAResult_OperationCancelled, opened.get());
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_EQ(OXAObjectState_Closed, line.box->GetState());
    // One DISCONNECT_REQ in all: Close and the cancelled Open do not each clear the call.
    EXPECT_EQ(1u, exchange.FromApplication(0x04, 0x80).size());
}

TEST(ISDNBoxExchange, AnUnansweredCallIsClearedWhenTheOpenGivesUp) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    CapiExchange::Script script;
    script.answer = CapiExchange::Answer::Silent;
    exchange.SetScript(script);
    Line line;
    line.box->SetProperty(OXAProperty_ModemPhoneNumber, "1");
    // Nobody answers or closes here, so Open returns once its own waiting time has run out.
    EXPECT_EQ(OXAResult_ModemNoAnswer, line.box->Open());
    EXPECT_EQ(OXAObjectState_Closed, line.box->GetState());
    // The attempt does not go on behind the caller's back.
    EXPECT_TRUE(exchange.WaitForMessage(0x04, 0x80, 5s));
}

}  // namespace
