// The modem box over the serial port box against iaxmodem, a real AT interpreter (Debian's), on
// a pty of its own in a network namespace of the test. Without an IAX server behind it, its
// command phase is real and a dial is never answered.
#include <gtest/gtest.h>

#include <memory>

#include "oxaBoxModem.h"
#include "oxaBoxSerialWin32.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "tests/support/serial_test_support.h"
#include "tests/support/uml_lab.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class IaxModemLabTest : public ::testing::Test {
protected:
    void SetUp() override {
        iax = std::make_unique<mivtest::IaxModem>();
        if (!iax->Ok()) {
            if (mivtest::lab::InCi()) FAIL() << "iaxmodem must run in CI: " << iax->Error();
            GTEST_SKIP() << "iaxmodem not available: " << iax->Error();
        }
        core = OXACore::Create();
        conduit = new OXAConduit(core, "IAX");
        serial = new OXABoxSerial(conduit);
        modem = new OXABoxModem(conduit);
        serial->SetProperty(OXAProperty_SerialPort, iax->Device().c_str());
        modem->SetProperty(OXAProperty_ModemPhoneNumber, "5551234");
        modem->SetProperty(OXAProperty_ModemTimeoutCommand, static_cast<OxaInt>(2));
        modem->SetProperty(OXAProperty_ModemTimeoutDial, static_cast<OxaInt>(2));
    }
    void TearDown() override {
        if (conduit) {
            conduit->Close();
            delete conduit;
            OXACore::Release(core);
        }
        iax.reset();
    }
    std::string Text(std::uint32_t id) {
        char text[OXAPropertyStringSize] = {};
        modem->GetProperty(id, text);
        return text;
    }

    std::unique_ptr<mivtest::IaxModem> iax;
    OXACore* core = nullptr;
    OXAConduit* conduit = nullptr;
    OXABoxSerial* serial = nullptr;
    OXABoxModem* modem = nullptr;
};

TEST_F(IaxModemLabTest, TheCommandPhaseAndIdentificationPass) {
    for (const std::uint32_t id : {OXAProperty_ModemATI1, OXAProperty_ModemATI3})
        modem->SetProperty(id, static_cast<OxaInt>(1));
    serial->Close();  // its log line opens what the log keeps open for the process
    const int fds = mivtest::OpenDescriptorCount();
    // Reset, factory defaults, identification and the dial command all pass; the dial itself is
    // never answered.
    EXPECT_EQ(OXAResult_ModemDialTimeout, conduit->OpenSync()) << iax->Output();
    EXPECT_EQ("ATI3 www.soft-switch.org OK ", Text(OXAProperty_ModemATI3));
    EXPECT_EQ("", Text(OXAProperty_ModemATI1)) << "ATI1 is an error to iaxmodem";
    EXPECT_EQ(OXAObjectState_Closed, modem->GetState());
    EXPECT_EQ(OXAObjectState_Closed, serial->GetState());
    EXPECT_EQ(fds, mivtest::OpenDescriptorCount());
}

TEST_F(IaxModemLabTest, SetupStringsItRefusesFailTheOpen) {
    struct Case {
        const char* one;
        const char* two;
        OXAResult result;
    };
    const Case cases[] = {
        {"ATI9\r", "", OXAResult_ModemSetup1Error},
        {"ATS7=60\r", "ATI9\r", OXAResult_ModemSetup2Error},
        {"ATE1V1\r", "ATS7=60\r", OXAResult_ModemDialTimeout},  // both taken: on to the dial
    };
    for (const Case& c : cases) {
        modem->SetProperty(OXAProperty_ModemSetupString1, c.one);
        modem->SetProperty(OXAProperty_ModemSetupString2, c.two);
        EXPECT_EQ(c.result, conduit->OpenSync()) << c.one << "|" << c.two << "\n" << iax->Output();
    }
}

TEST_F(IaxModemLabTest, ClosingDuringTheDialReturnsWithin200ms) {
    modem->SetProperty(OXAProperty_ModemTimeoutDial, static_cast<OxaInt>(90));
    conduit->SetProperty(OXAProperty_ConduitIsAsync, static_cast<OxaInt>(1));
    OXAEvent waiting(true);
    // The modem box reports "Modem: Waiting-To-Connect" once the dial command is out.
    struct Context {
        OXAEvent* event;
    } context{&waiting};
    conduit->SetProperty(OXAProperty_ConduitRefCon, reinterpret_cast<OxaInt>(&context));
    conduit->SetProperty(OXAProperty_ConduitCallback,
                         reinterpret_cast<OxaInt>(+[](OXAConduit*, OXABox*, std::uint32_t, OXAResult result,
                                                      OxaInt parameter, OxaInt refCon) {
                             if (result == OXAResult_ProgressIndication &&
                                 parameter == OXAProgress_ModemWaitingToConnect)
                                 reinterpret_cast<Context*>(refCon)->event->Set();
                         }));
    ASSERT_EQ(OXAResult_Executing, conduit->Open());
    ASSERT_EQ(OXAResult_NoError, waiting.Wait(30000)) << iax->Output();
    const auto start = Clock::now();
    EXPECT_EQ(OXAResult_NoError, conduit->Close());
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 200ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(OXAObjectState_Closed, serial->GetState());
}

}  // namespace
