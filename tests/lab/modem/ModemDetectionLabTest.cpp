// The modem-detection box over the serial port box against iaxmodem, a real AT interpreter
// (Debian's), with the command trees the build ships. Without an IAX server behind it a dial is
// never answered, so the tone-dialling probe runs out of time and ends the chain.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "oxaBoxModem.h"
#include "oxaBoxModemDetection.h"
#include "oxaBoxSerialWin32.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "tests/support/serial_test_support.h"
#include "tests/support/uml_lab.h"

namespace {

// Holds only what outlasts a conduit, the modem process and the core. The test makes its conduits
// as locals, so they are gone before TearDown releases the core.
class ModemDetectionLabTest : public ::testing::Test {
protected:
    void SetUp() override {
        iax = std::make_unique<mivtest::IaxModem>();
        if (!iax->Ok()) {
            // A missing modem is a failure in CI, where a skip would go unnoticed, and a skip
            // elsewhere.
            if (mivtest::lab::InCi()) FAIL() << "iaxmodem must run in CI: " << iax->Error();
            GTEST_SKIP() << "iaxmodem not available: " << iax->Error();
        }
        core = OXACore::Create();
    }
    void TearDown() override {
        // TearDown also runs after SetUp has failed or skipped, and then core is still null.
        if (core) OXACore::Release(core);
        iax.reset();
    }

    std::unique_ptr<mivtest::IaxModem> iax;
    OXACore* core = nullptr;
};

TEST_F(ModemDetectionLabTest, FindsIaxmodemAndASetupStringItTakes) {
    const std::string trees = std::string(MIV_BINARY_DIR) + "/bin/modems";
    // Kept outside the block because the setup string found by the first conduit is given to the
    // second.
    std::string setup;
    {
        // The block ends this conduit's life before the second one opens the same serial device.
        OXAConduit conduit(core, "MD");
        auto* serial = new OXABoxSerial(&conduit);
        auto* detection = new OXABoxModemDetection(&conduit);
        serial->SetProperty(OXAProperty_SerialPort, iax->Device().c_str());
        detection->SetProperty(OXAProperty_ModemDetectTreePath, trees.c_str());
        detection->SetProperty(OXAProperty_ModemDetectTimeout, static_cast<OxaInt>(2));
        // The open itself runs the detection, so the findings can be read as properties once it
        // has returned.
        ASSERT_EQ(OXAResult_NoError, conduit.OpenSync()) << iax->Output();

        // EXPECT is used because an ASSERT cannot stand in a lambda that returns a value. A failed
        // read is reported with the property's number in hex and gives 0.
        auto integer = [&](std::uint32_t id) {
            OxaInt value = 0;
            EXPECT_EQ(OXAResult_NoError, conduit.GetProperty(id, &value)) << std::hex << id;
            return value;
        };
        auto text = [&](std::uint32_t id) {
            char value[OXAPropertyStringSize] = {};
            EXPECT_EQ(OXAResult_NoError, conduit.GetProperty(id, value)) << std::hex << id;
            return std::string(value);
        };
        EXPECT_EQ(115200u, integer(OXAProperty_ModemSpeed)) << "a pty takes any speed";
        EXPECT_NE(std::string::npos, text(OXAProperty_ModemDetectionATI0).find("spandsp"))
            << text(OXAProperty_ModemDetectionATI0);
        EXPECT_NE(std::string::npos, text(OXAProperty_ModemDetectionATI3).find("www.soft-switch.org"))
            << text(OXAProperty_ModemDetectionATI3);
        setup = text(OXAProperty_ModemSetupString);
        // The carriage return is part of the property and is passed on unchanged below.
        EXPECT_EQ("ATE0V1&C1&D2\r", setup);
        EXPECT_EQ(1u, integer(OXAProperty_ModemPhoneLineConnected));
        EXPECT_EQ(1u, integer(OXAProperty_ModemDTMF));
        EXPECT_EQ(0u, integer(OXAProperty_ModemDial9)) << "the tone probe's dial is never answered";
        // A failed read would give 0 here as well; the check inside integer() tells the two apart.
        EXPECT_EQ(0u, integer(OXAProperty_ModemCallWaiting));
        EXPECT_EQ(1u, integer(OXAProperty_DeviceCount));
        EXPECT_EQ(OXAResult_NoError, conduit.Close());
    }
    // The modem box takes the setup string found: its set-up passes and it goes on to dial. (How
    // iaxmodem ends that dial varies: the call of the tone probe may still be on its way out.)
    OXAConduit conduit(core, "M");
    auto* serial = new OXABoxSerial(&conduit);
    auto* modem = new OXABoxModem(&conduit);
    serial->SetProperty(OXAProperty_SerialPort, iax->Device().c_str());
    modem->SetProperty(OXAProperty_ModemPhoneNumber, "5551234");
    modem->SetProperty(OXAProperty_ModemSetupString1, setup.c_str());
    modem->SetProperty(OXAProperty_ModemTimeoutCommand, static_cast<OxaInt>(2));
    modem->SetProperty(OXAProperty_ModemTimeoutDial, static_cast<OxaInt>(1));
    // Dialling comes after the set-up, so this flag turning true shows that the modem accepted the
    // string.
    bool dialled = false;
    struct Context {
        bool* dialled;
    } context{&dialled};
    // The callback is a plain function pointer and can capture nothing, so it gets the address of
    // context through this property as an integer.
    conduit.SetProperty(OXAProperty_ConduitRefCon, reinterpret_cast<OxaInt>(&context));
    conduit.SetProperty(OXAProperty_ConduitCallback,
                        reinterpret_cast<OxaInt>(+[](OXAConduit*, OXABox*, std::uint32_t, OXAResult result,
                                                     OxaInt parameter, OxaInt refCon) {
                            if (result == OXAResult_ProgressIndication && parameter == OXAProgress_ModemDialing)
                                *reinterpret_cast<Context*>(refCon)->dialled = true;
                        }));
    // The result is kept rather than compared with one value, since the end of the dial varies;
    // only the two results that blame the first setup string are ruled out below.
    const OXAResult opened = conduit.OpenSync();
    EXPECT_TRUE(dialled) << std::hex << opened << "\n" << iax->Output();
    EXPECT_NE(OXAResult_ModemSetup1Error, opened);
    EXPECT_NE(OXAResult_ModemSetup1Timeout, opened);
    // Closed by hand while context and dialled still exist: they were declared after the conduit,
    // so its destructor runs when they are already gone.
    conduit.Close();
}

}  // namespace
