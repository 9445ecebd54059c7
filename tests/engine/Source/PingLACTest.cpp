// The access-concentrator ping behind MivoryPingLAC, over the scripted concentrator in
// namespaces of the test's own: what reaches the record, and what a failed ping leaves alone.
// The ping against the real pppoe-server is in tests/lab/pppoe.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "PPPoE/PPPoESession.h"
#include "PingLAC.h"
#include "oxaBoxDorvPppoe.h"
#include "mivoryDrivers.h"
#include "mivorydll.h"
#include "platform/named/named_objects.h"
#include "tests/support/pppoe_lab.h"

namespace {

using mivtest::FakeAc;
using mivtest::FakeAcScript;
using mivtest::TextTag;

// The record as the caller filled it before the call.
_s_Result_PINGLAC Prefilled() {
    _s_Result_PINGLAC record;
    // Every byte gets the pattern, the padding included, so a later check can tell a byte the ping
    // wrote from one it left. Zero would not do as the pattern, because a successful ping writes
    // zeros behind the names.
    std::memset(&record, 0x5A, sizeof record);
    return record;
}

// An empty range returns true and so proves nothing.
bool AllBytes(const void* p, std::size_t n, unsigned char value) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != value) return false;
    return true;
}

// Members are destroyed in reverse order after TearDown has stopped the engine: first the lab,
// then the runtime.
class PingLACTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp before the engine starts. GoogleTest still calls TearDown,
        // which then finds started false and shuts nothing down.
        if (!lab.Problem().empty()) GTEST_SKIP() << lab.Problem();
        // The engine linked into this program holds only the files it uses: the PPPoE box's
        // file fills its factory slot before the core is made.
        ASSERT_NE(OXABoxDorvPppoe::ClassPropertyTable(), nullptr);
        OxaMivoryStartup();
        started = true;
    }
    void TearDown() override {
        if (started) OxaMivoryShutdown();
    }
    // The ping runs on a thread of the client namespace, as the wizard's would on its machine.
    _s_Result_PINGLAC Ping(int* ran = nullptr) {
        // There are two outcomes to keep apart: the call's return value goes to ran, while the
        // ping's own code is in record.result. A failed ping still returns 0. The value -1 remains
        // if the lambda never ran.
        _s_Result_PINGLAC record = Prefilled();
        int result = -1;
        EXPECT_TRUE(lab.RunInClient([&] { result = OxaMivoryPingLAC(&record); }));
        if (ran) *ran = result;
        return record;
    }

    mivtest::PrivateRuntime runtime;
    mivtest::PppoeLab lab;
    bool started = false;
};

// This needs neither lab nor engine start: the missing record is answered with 1, where a call
// that got a record returns 0.
TEST(PingLAC, WithoutARecordItDoesNotRun) {
    EXPECT_EQ(OxaPingLAC(nullptr), 1);
    EXPECT_EQ(OxaMivoryPingLAC(nullptr), 1);
}

TEST_F(PingLACTest, TheRecordGetsTheOfferersNameAddressAndAdapter) {
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    ASSERT_TRUE(lab.SetAlias("cl0", "Home LAN"));
    const std::string name40(40, 'N');
    FakeAcScript script;
    // The concentrator puts this name tag into its PADO, the offer that answers a discovery
    // broadcast. The expected acName comes from here.
    script.padoTags = {TextTag(0x0102, name40)};
    FakeAc ac(lab.Ac(), "ac0", script);
    ASSERT_TRUE(ac.Ok());
    int ran = -1;
    const _s_Result_PINGLAC record = Ping(&ran);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(record.result, 0);
    // The string is built from a stated length, so the check does not rely on a terminator. The
    // 216 bytes checked next complete the 256-byte field.
    EXPECT_EQ(std::string(record.acName, 40), name40);
    EXPECT_TRUE(AllBytes(record.acName + 40, 216, 0)) << "a 40-character name, then 216 zero bytes";
    EXPECT_EQ(0, std::memcmp(record.acAddress, ac.GetMac().data(), 6));
    EXPECT_STREQ(record.adapterName, "Home LAN");
    // "Home LAN" takes 8 of the 128 bytes, and the remaining 120 include its terminator.
    EXPECT_TRUE(AllBytes(record.adapterName + 8, 120, 0));
    EXPECT_TRUE(AllBytes(record.padding, 2, 0x5A)) << "the padding is not written";
    EXPECT_EQ(ac.Count(0x8863, 0x19), 0) << "a ping sends no PADR";
}

TEST_F(PingLACTest, LongNamesAreCutToTheirFields) {
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    const std::string alias(200, 'a');
    ASSERT_TRUE(lab.SetAlias("cl0", alias));
    struct Case {
        std::size_t nameLength;
        std::size_t arrives;
    };
    // A 200-character name arrives as 128 although acName has 256 bytes, so the limit is not the
    // size of the field. The concentrator lives inside the loop body, so the first is gone before
    // the next one opens ac0.
    for (const Case& c : {Case{128, 128}, Case{200, 128}}) {
        SCOPED_TRACE(c.nameLength);
        std::string name(c.nameLength, 'x');
        // A cycling alphabet shows a shifted copy, which a run of one letter would hide. The last
        // character kept, at index 127, is 'X', since 127 % 26 is 23.
        for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>('A' + i % 26);
        FakeAcScript script;
        script.padoTags = {TextTag(0x0102, name)};
        FakeAc ac(lab.Ac(), "ac0", script);
        ASSERT_TRUE(ac.Ok());
        const _s_Result_PINGLAC record = Ping();
        ASSERT_EQ(record.result, 0);
        EXPECT_EQ(std::string(record.acName, c.arrives), name.substr(0, c.arrives));
        EXPECT_TRUE(AllBytes(record.acName + c.arrives, 256 - c.arrives, 0));
        // The driver keeps 127 characters of a description; the field is filled with zeros.
        EXPECT_EQ(std::string(record.adapterName, strnlen(record.adapterName, 128)), alias.substr(0, 127));
        // With 127 characters kept, the terminator takes the last byte of the 128.
        EXPECT_EQ(record.adapterName[127], 0);
    }
}

TEST_F(PingLACTest, AFailedPingSetsOnlyTheCode) {
    // A client namespace without adapters: the packet driver lists none.
    int ran = -1;
    const _s_Result_PINGLAC record = Ping(&ran);
    EXPECT_EQ(ran, 0) << "the ping ran";
    EXPECT_EQ(static_cast<OXAResult>(record.result), OXAResult_PPPoENoAdapters);
    // The result code occupies the first four bytes; from there to the end the prefill must be
    // intact, which is where this differs from a successful ping with empty fields.
    EXPECT_TRUE(AllBytes(reinterpret_cast<const unsigned char*>(&record) + 4, sizeof record - 4, 0x5A));
}

TEST_F(PingLACTest, WhileAnotherSessionIsPastDiscoveryThePingSucceedsWithEmptyFields) {
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    FakeAc ac(lab.Ac(), "ac0", FakeAcScript{});
    ASSERT_TRUE(ac.Ok());
    bool existed = false;
    auto mutex = pf::NamedMutex::CreateOrOpen("QEVPPPoEMutex", &existed);
    ASSERT_TRUE(mutex);
    // The test's thread holds the session mutex throughout the ping, which runs on another thread
    // and so finds it taken.
    ASSERT_EQ(mutex->Wait(1000), pf::MutexWait::Obtained);
    auto word = pf::NamedSharedMemory::CreateOrOpen("Fendrel", sizeof(std::int32_t), &existed);
    ASSERT_TRUE(word && word->View());
    // The state must be stored before the ping starts. With the mutex taken, this word decides the
    // outcome: WAIT_PADS gives success here, and WAIT_PADO gives an error in the next test.
    static_cast<std::atomic<std::int32_t>*>(word->View())->store(PPPOE_STATE_WAIT_PADS);
    const _s_Result_PINGLAC record = Ping();
    mutex->Release();
    EXPECT_EQ(record.result, 0);
    // Zeros rather than 0x5A show that this success path clears the fields instead of leaving them
    // alone.
    EXPECT_TRUE(AllBytes(record.acName, sizeof record.acName, 0));
    EXPECT_TRUE(AllBytes(record.acAddress, sizeof record.acAddress, 0));
    EXPECT_TRUE(AllBytes(record.adapterName, sizeof record.adapterName, 0));
    // A concentrator was up and able to answer, so a count of zero PADI packets means that none
    // was sent.
    EXPECT_EQ(ac.Count(0x8863, 0x09), 0) << "the ping sent nothing";
}

TEST_F(PingLACTest, WhileAnotherSessionIsStillDiscoveringThePingFails) {
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    bool existed = false;
    auto mutex = pf::NamedMutex::CreateOrOpen("QEVPPPoEMutex", &existed);
    ASSERT_TRUE(mutex);
    ASSERT_EQ(mutex->Wait(1000), pf::MutexWait::Obtained);
    auto word = pf::NamedSharedMemory::CreateOrOpen("Fendrel", sizeof(std::int32_t), &existed);
    ASSERT_TRUE(word && word->View());
    // Apart from the missing concentrator, this value is what differs from the test above, and it
    // turns the result into an error.
    static_cast<std::atomic<std::int32_t>*>(word->View())->store(PPPOE_STATE_WAIT_PADO);
    const _s_Result_PINGLAC record = Ping();
    mutex->Release();
    EXPECT_EQ(static_cast<OXAResult>(record.result), OXAResult_PPPoESessionAlreadyActive);
    // As with the other failure, the caller's bytes stay, where the success above zeroed them.
    EXPECT_TRUE(AllBytes(record.acName, sizeof record.acName, 0x5A));
}

}  // namespace
