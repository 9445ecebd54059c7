// The CAPI binding over the system's libcapi20: with no CAPI at all, with a library that lacks
// an entry point, and against the tests' exchange behind the real library.
#include "Capi/OCapi.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Capi/Capi.h"
#include "capi_test_support.h"
#include "tests/support/capi_exchange.h"

namespace {

using capitest::Texts;
using mivtest::CapiExchange;
using namespace std::chrono_literals;

// The error met on construction stays with the binding: each later operation that needs CAPI
// returns the same code.
TEST(OCapi, TheSystemLibraryWithoutCapiRefusesEveryOperation) {
    // False here, where no CAPI may be found; the tests that run an exchange pass true. It stands
    // before the binding, which loads the library as it is constructed.
    MIV_CAPI_SANDBOX(false);
    Texts::Clear();
    OCapi capi("capi2032", 8, 2048, &Texts::Sink);
    const unsigned error = capi.getErrorCode();
    EXPECT_EQ(0x1109u, error) << Texts::Joined();
    EXPECT_TRUE(Texts::Has("CAPI_GET_PROFILE() failed (0x1109")) << Texts::Joined();
    EXPECT_TRUE(Texts::Has("OCapi::getControllerCount() failed")) << Texts::Joined();
    ListenReq request;
    request.set(1, 0, 1);
    EXPECT_EQ(error, capi.putMessage(&request));
    CapiMsg* message = nullptr;
    EXPECT_EQ(error, capi.getMessage(&message));
    EXPECT_EQ(nullptr, message);
    // A value other than 0, to show that a failing call still writes the count and leaves no old
    // number behind.
    unsigned count = 7;
    EXPECT_EQ(error, capi.getControllerCount(&count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(error, capi.initialize());
    EXPECT_EQ(error, capi.release());
    // clean() returns 0 even without a usable CAPI, unlike the operations above.
    EXPECT_EQ(0u, capi.clean());

    // The connection over it is not made: CAPI is not installed.
    Texts::Clear();
    // A pointer that is neither null nor valid shows that a failed createCapi() overwrites it with
    // null. It is never followed.
    ICapi* connection = reinterpret_cast<ICapi*>(1);
    EXPECT_EQ(CAPI_RC_NOT_INSTALLED, createCapi(&connection, nullptr, &Texts::Sink, nullptr));
    EXPECT_EQ(nullptr, connection);
    EXPECT_TRUE(Texts::Has("(*ppCapi)->getControllerCount(), rc:0x2\n")) << Texts::Joined();
}

TEST(OCapi, AMissingLibrary) {
    Texts::Clear();
    OCapi capi("/nonexistent/libcapi-none.so.3", 8, 2048, &Texts::Sink);
    EXPECT_EQ(0xE005u, capi.getErrorCode());
    const auto texts = Texts::Snapshot();
    // Exactly one text: after the failed load nothing else is tried, so no further failures are
    // told.
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ(0u, texts[0].find("LoadLibrary(\"/nonexistent/libcapi-none.so.3\") failed, OS error: ")) << texts[0];
    // The system's own explanation is part of the text, behind the fixed beginning.
    EXPECT_NE(std::string::npos, texts[0].find("No such file")) << texts[0];
    EXPECT_EQ('\n', texts[0].back());
    CapiMsg* message = nullptr;
    // No library function can be called here, so the load error itself is the answer.
    EXPECT_EQ(0xE005u, capi.getMessage(&message));
}

// The library loads, but CAPI_INSTALLED cannot be found in it. That ends in the same code as a
// library that is missing altogether.
TEST(OCapi, ALibraryWithoutAnEntryPointIsUnloadedAgain) {
    const std::string path = std::string(MIV_BINARY_DIR) + "/bin/libcapi_without_installed.so";
    Texts::Clear();
    {
        OCapi capi(path.c_str(), 8, 2048, &Texts::Sink);
        EXPECT_EQ(0xE005u, capi.getErrorCode());
        EXPECT_TRUE(Texts::Has("GetProcAddress(\"CAPI_INSTALLED\") failed, OS error: ")) << Texts::Joined();
        EXPECT_EQ(0xE005u, capi.initialize());
        // With RTLD_NOLOAD dlopen gives a handle only for a library that is already in the
        // process. Null shows that the binding has closed it, although the object itself still
        // lives.
        EXPECT_EQ(nullptr, dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD));
    }
    // Without a sink the result is the same, silently.
    OCapi quiet(path.c_str(), 8, 2048, nullptr);
    EXPECT_EQ(0xE005u, quiet.getErrorCode());
}

TEST(OCapi, OsErrorText) {
    char buffer[64];
    // Without a buffer the result is a fixed text, so the caller gets a printable string in any
    // case.
    EXPECT_STREQ("OS error", OCapi::osErrorText(nullptr, 0, "x"));
    // The message alone has 26 characters and cannot fit into the 20 bytes allowed, so the fixed
    // text is returned instead of a cut one.
    EXPECT_STREQ("OS error", OCapi::osErrorText(buffer, 20, "a message that is too long"));
    const char* text = OCapi::osErrorText(buffer, sizeof buffer, "CAPI_X() failed");
    // On success the result is the caller's own buffer and is valid only as long as that is.
    EXPECT_EQ(buffer, text);
    EXPECT_EQ(0u, std::string(text).find("CAPI_X() failed, OS error: "));
    // Less than the buffer's size, so the closing zero has found room too.
    EXPECT_LT(std::string(text).size(), sizeof buffer);
    // Without a message the text starts with the error itself, with no comma before it.
    EXPECT_EQ(0u, std::string(OCapi::osErrorText(buffer, sizeof buffer, nullptr)).find("OS error: "));
}

TEST(OCapiExchange, RegistersWithTheChannelsOfAllControllersAndTellsItsBanner) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange::Options options;
    // Two controllers, with 2 and 30 B channels. The binding registers for the sum, 32
    // connections, along with the 8 blocks and 2048 bytes given to its constructor.
    options.bChannels = {2, 30};
    CapiExchange exchange(options);
    ASSERT_TRUE(exchange.Ok());
    Texts::Clear();
    OCapi capi("capi2032", 8, 2048, &Texts::Sink);
    ASSERT_EQ(0u, capi.getErrorCode()) << Texts::Joined();
    const auto registrations = exchange.RegisterParameters();
    ASSERT_EQ(1u, registrations.size());
    EXPECT_EQ((std::vector<unsigned>{32, 8, 2048}), registrations[0]);

    unsigned count = 0;
    EXPECT_EQ(0u, capi.getControllerCount(&count));
    EXPECT_EQ(2u, count);
    // Controllers are counted from 1, so number 2 is the second entry with its 30 channels.
    EXPECT_EQ(0u, capi.getChannelCount(2, &count));
    EXPECT_EQ(30u, count);
    const char* text = nullptr;
    EXPECT_EQ(0u, capi.getManufacturer(&text));
    EXPECT_STREQ("Mivory CAPI exchange", text);
    EXPECT_EQ(0u, capi.getSerialNumber(&text));
    EXPECT_STREQ("0004711", text);
    unsigned v[4] = {};
    // The first pair is the CAPI version, 2.0, the second the manufacturer's, 3.1; the banner
    // shows both.
    EXPECT_EQ(0u, capi.getVersion(&v[0], &v[1], &v[2], &v[3]));
    EXPECT_EQ(2u, v[0]);
    EXPECT_EQ(0u, v[1]);
    EXPECT_EQ(3u, v[2]);
    EXPECT_EQ(1u, v[3]);

    ASSERT_TRUE(Texts::Has("\n  >> CAPI Version 2.0 (OCapi build 4)")) << Texts::Joined();
    EXPECT_TRUE(Texts::Has("\n  >> Mivory CAPI exchange, Version 3.1, 2 Controller(s)")) << Texts::Joined();
    EXPECT_TRUE(Texts::Has("\n  >> Serial Number: 0004711")) << Texts::Joined();
    // The name before it depends on the machine, so only the fixed part is looked for.
    EXPECT_TRUE(Texts::Has("-based platform")) << Texts::Joined();
}

TEST(OCapiExchange, ARefusedRegistrationLeavesNoBinding) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange::Options options;
    options.registerInfo = 0x1005;
    CapiExchange exchange(options);
    Texts::Clear();
    OCapi capi("capi2032", 8, 2048, &Texts::Sink);
    // libcapi20 answers any refusal of its driver as an operating-system resource error.
    EXPECT_EQ(0x1008u, capi.getErrorCode()) << Texts::Joined();
    EXPECT_TRUE(Texts::Has("CAPI_REGISTER() failed (0x1008")) << Texts::Joined();
    unsigned count = 0;
    // The refused registration also bars a query that only asks for the number of controllers, and
    // the query returns the registration's error.
    EXPECT_EQ(0x1008u, capi.getControllerCount(&count));
}

TEST(OCapiExchange, MessageNumbersWrapAfter7FFFAndSurviveReregistration) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    CapiExchange::Script script;
    // Nobody reads messages in this test, so without this more than 32,000 confirmations would
    // pile up in the queue.
    script.confirmListen = false;
    exchange.SetScript(script);
    OCapi capi("capi2032", 8, 2048, nullptr);
    ASSERT_EQ(0u, capi.getErrorCode());
    ListenReq request;
    request.set(1, 0, 1);
    std::uint16_t used = 0;
    // Null as the second argument lets the binding choose the number, and used receives it.
    // Numbers run from 1 to 0x7FFF, then 0, then 1 again: put 0x8000 gets 0 and put 0x8001 gets 1.
    for (unsigned i = 1; i <= 0x8001; ++i) ASSERT_EQ(0u, capi.putMessage(&request, nullptr, &used)) << i;
    EXPECT_EQ(1, used);
    // The next registration is a connection of its own: the exchange takes this one's first.
    ASSERT_TRUE(exchange.WaitForMessage(0x05, 0x80, 30s, 0x8001));
    ASSERT_EQ(0u, capi.release());
    // Between release() and initialize() there is no registration, and both putting and getting
    // answer with a code of their own.
    EXPECT_EQ(0xE007u, capi.putMessage(&request));
    CapiMsg* message = nullptr;
    EXPECT_EQ(0xE007u, capi.getMessage(&message));
    ASSERT_EQ(0u, capi.initialize());
    ASSERT_EQ(0u, capi.putMessage(&request, nullptr, &used));
    // Before the release the last number was 1. The count goes on with 2, so a new registration
    // does not start it over.
    EXPECT_EQ(2, used);
    // A number given by the caller is used as it stands, which is how a response repeats the
    // number of its indication.
    const std::uint16_t given = 0x1234;
    ASSERT_EQ(0u, capi.putMessage(&request, &given, &used));
    EXPECT_EQ(0x1234, used);

    // 0x8001 puts before the release and two after it make 0x8003.
    ASSERT_TRUE(exchange.WaitForMessage(0x05, 0x80, 30s, 0x8003));
    const auto listens = exchange.FromApplication(0x05, 0x80);
    ASSERT_EQ(0x8003u, listens.size());
    EXPECT_EQ(1, listens[0].number());
    EXPECT_EQ(2, listens[1].number());
    // The index is one less than the count of the put: index 0x7FFE is put 0x7FFF, the last before
    // the wrap.
    EXPECT_EQ(0x7FFF, listens[0x7FFE].number());
    EXPECT_EQ(0, listens[0x7FFF].number());
    EXPECT_EQ(1, listens[0x8000].number());
    EXPECT_EQ(2, listens[0x8001].number());
    EXPECT_EQ(0x1234, listens[0x8002].number());
    EXPECT_EQ(2, exchange.Registrations());
}

TEST(OCapiExchange, ASecondWaiterIsRefusedAtOnce) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    OCapi capi("capi2032", 8, 2048, nullptr);
    ASSERT_EQ(0u, capi.getErrorCode());
    std::atomic<bool> stop{false};
    // Keeps asking for messages until told to stop. 0x1104 means that its wait ended without a
    // message, and it asks again at once; any other result makes it pause.
    std::thread waiter([&] {
        while (!stop.load()) {
            CapiMsg* message = nullptr;
            // Refused or released, it lets the other thread have its turn.
            if (capi.getMessage(&message) != 0x1104) std::this_thread::sleep_for(1ms);
        }
    });
    // Whichever thread waits, the other is refused at once: the test waits for that refusal,
    // and asks for a release while the other thread waits.
    bool refused = false;
    bool releaseRefused = false;
    // Which thread gets to wait is a matter of timing, so the attempts are repeated. The deadline
    // turns a refusal that never comes into a failed test instead of an endless one.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!(refused && releaseRefused) && std::chrono::steady_clock::now() < deadline) {
        CapiMsg* message = nullptr;
        const auto started = std::chrono::steady_clock::now();
        // 0xE002 is the refusal given while another thread is waiting.
        if (capi.getMessage(&message) != 0xE002) {
            // This thread was the waiter: the other one gets its turn first.
            std::this_thread::sleep_for(5ms);
            continue;
        }
        refused = true;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
        // release() is refused in the same way, as it would take the registration away from under
        // the waiting thread.
        const unsigned released = capi.release();
        if (released == 0xE002) releaseRefused = true;
        if (released == 0) capi.initialize();  // the other thread's wait had just ended
    }
    // The thread sees the flag once its current wait is over. It has to be joined before capi,
    // which it uses, is destroyed.
    stop = true;
    waiter.join();
    EXPECT_TRUE(refused);
    EXPECT_TRUE(releaseRefused);
}

// A wait without a message ends with 0x1104, which is no failure here, so up to 50 waits are made.
// Any other result, success or error, is passed on at once.
unsigned NextMessage(OCapi& capi, CapiMsg** message) {
    for (int i = 0; i < 50; ++i) {
        const unsigned result = capi.getMessage(message);
        if (result != 0x1104) return result;
    }
    return 0x1104;
}

TEST(OCapiExchange, AnUnknownMessageIsReportedAndDropped) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    Texts::Clear();
    OCapi capi("capi2032", 8, 2048, &Texts::Sink);
    ASSERT_EQ(0u, capi.getErrorCode());
    // The length, 0x10, is the low byte of the first word and matches the 16 bytes. Command 0xFF
    // with subcommand 0x82 is no message the binding knows.
    exchange.SendRaw({0x10, 0, 0, 0, 0xFF, 0x82, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0});
    CapiMsg* message = nullptr;
    EXPECT_EQ(0x1102u, NextMessage(capi, &message));
    EXPECT_EQ(nullptr, message);
    EXPECT_TRUE(Texts::Has("CapiMsg::alloc() failed (0x1102")) << Texts::Joined();
    // A known message after it shows that the unknown one was taken off the queue and does not
    // block it. This is a DISCONNECT_IND of 14 bytes whose last two, 90 34, are the reason 0x3490
    // with its low byte first.
    exchange.SendRaw({0x0E, 0, 0, 0, 0x04, 0x82, 2, 0, 1, 1, 0, 0, 0x90, 0x34});
    ASSERT_EQ(0u, NextMessage(capi, &message));
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(CapiType_DisconnectInd, message->getType());
    EXPECT_EQ(0x3490, static_cast<DisconnectInd*>(message)->getReason());
}

TEST(OCapiExchange, EveryMessageButDataIsTraced) {
    MIV_CAPI_SANDBOX(true);
    CapiExchange exchange;
    OCapi capi("capi2032", 8, 2048, &Texts::Sink);
    ASSERT_EQ(0u, capi.getErrorCode());
    // Drops the texts of the registration, so that only the trace of the messages is searched.
    Texts::Clear();
    ListenReq request;
    request.set(1, 0, 1);
    ASSERT_EQ(0u, capi.putMessage(&request));
    // The length 1A is 26: 8 bytes of header, four 32-bit fields and two empty structs of one byte
    // each.
    EXPECT_TRUE(Texts::Has("  Message: LISTEN_REQ  #   1\nCmd: 05  Sub: 80  Length:   1A")) << Texts::Joined();
    CapiMsg* message = nullptr;
    ASSERT_EQ(0u, NextMessage(capi, &message));
    ASSERT_EQ(CapiType_ListenConf, message->getType());
    EXPECT_TRUE(Texts::Has("  Message: LISTEN_CONF  #   1\n")) << Texts::Joined();
    EXPECT_TRUE(Texts::Has("Info: Request accepted (0000/    0)\n- - -")) << Texts::Joined();

    Texts::Clear();
    const char data[] = "payload";
    // sizeof counts the closing zero too, so the block has 8 bytes, and the comparison at the end
    // expects all of them.
    DataB3Req block;
    block.set(CapiExchange::kNcci, data, sizeof data, 0, 0);
    ASSERT_EQ(0u, capi.putMessage(&block));
    ASSERT_EQ(0u, NextMessage(capi, &message));
    EXPECT_EQ(CapiType_DataB3Conf, message->getType());
    // Neither the request nor its confirmation left a text.
    EXPECT_TRUE(Texts::Snapshot().empty()) << Texts::Joined();
    // The library took the data the request points to.
    EXPECT_EQ(std::string(data, sizeof data), exchange.ReceivedData());
}

}  // namespace
