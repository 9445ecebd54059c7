// The ping executor over engines that answer from a table: what reaches the ping result.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "wizard/miv_cla_dat_pingLAC.h"
#include "wizard/miv_dmo_exc_pinglac.h"
#include "wizard/miv_dmo_global.h"

namespace {

// What the engine of one case answers.
struct Answer {
    // Becomes the engine call's own return value. On a failed ping the cases expect it in
    // CallResult, apart from the code.
    int returned;
    // Goes into the record's result field and is expected back as ResultCode in every case, passed
    // or failed.
    std::int32_t code;
    std::string name;           // copied without its zero when it fills the field
    std::uint8_t mac[6];
    std::string adapter;
};
// The engine entry is a plain function that gets only the record, so a test hands it its answer
// through this global before calling Execute.
Answer g_answer;
int g_calls = 0;

int AnsweringPing(_s_Result_PINGLAC* record) {
    ++g_calls;
    // Whatever the caller left in the record must not matter.
    std::memset(record, 0x5A, sizeof *record);
    // The fields are written after the fill pattern, because the fill would overwrite them.
    record->result = g_answer.code;
    // Zeroing first gives a shorter name its terminator, since the copy below brings only the
    // characters.
    std::memset(record->acName, 0, sizeof record->acName);
    std::memcpy(record->acName, g_answer.name.data(), std::min(g_answer.name.size(), sizeof record->acName));
    std::memcpy(record->acAddress, g_answer.mac, 6);
    std::memset(record->adapterName, 0, sizeof record->adapterName);
    // The copy is capped at the field size, so a string that fills the field leaves no zero behind
    // it and the reader has to stop at the field's end.
    std::memcpy(record->adapterName, g_answer.adapter.data(),
                std::min(g_answer.adapter.size(), sizeof record->adapterName));
    return g_answer.returned;
}

class PingExecutorTest : public ::testing::Test {
protected:
    void SetUp() override {
        global = std::make_unique<TMivGlobal>();
        MivGlobal = global.get();
        MivGlobal->MivoryPingLACEntry = &AnsweringPing;
        // The counter outlives a single test, so each one starts it again at zero.
        g_calls = 0;
    }
    // TearDown runs before the fixture's members are destroyed, so MivGlobal never points at a
    // deleted object.
    void TearDown() override { MivGlobal = nullptr; }
    std::unique_ptr<TMivGlobal> global;
};

TEST_F(PingExecutorTest, RecordsBecomeTheResult) {
    const std::string longName(255, 'N');
    // 128 bytes without a zero, and bytes of the padding behind it that must not show.
    const std::string fullAdapter(128, 'A');
    struct Case {
        const char* what;
        Answer answer;
        bool passed;
        std::int32_t status, callResult, resultCode;
        std::string name, address, adapter;
    };
    // A pass gives Status 1 and leaves CallResult at -1; a failure gives Status 2 and the engine's
    // return value. The address is six two-digit upper-case hex bytes joined by dashes, so 0x0A
    // becomes 0A. The last case returns 0 with a failure code, and its name, address and adapter
    // must be dropped.
    const Case cases[] = {
        {"an answer", {0, 0, "VEK-BRAS-07", {0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E}, "Onboard (eth0)"},
         true, 1, -1, 0, "VEK-BRAS-07", "00-0A-1B-2C-3D-4E", "Onboard (eth0)"},
        {"the longest name and an adapter that fills its field", {0, 0, longName, {0xFF, 0xEE, 0x0D, 0, 1, 2}, fullAdapter},
         true, 1, -1, 0, longName, "FF-EE-0D-00-01-02", fullAdapter},
        {"no concentrator answered", {0, static_cast<std::int32_t>(0x84200207), "", {}, ""},
         false, 2, 0, static_cast<std::int32_t>(0x84200207), "", "", ""},
        {"the engine could not ping", {1, static_cast<std::int32_t>(0x90000000), "", {}, ""},
         false, 2, 1, static_cast<std::int32_t>(0x90000000), "", "", ""},
        {"a code with a name", {0, static_cast<std::int32_t>(0x84200218), "stale", {1, 2, 3, 4, 5, 6}, "eth9"},
         false, 2, 0, static_cast<std::int32_t>(0x84200218), "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_answer = c.answer;
        TMivDataPingLAC result;
        EXPECT_EQ(TMivExecPingLAC().Execute(&result), c.passed);
        EXPECT_EQ(result.Status, c.status);
        EXPECT_EQ(result.CallResult, c.callResult);
        EXPECT_EQ(result.ResultCode, c.resultCode);
        EXPECT_EQ(result.ConcentratorName, c.name);
        EXPECT_EQ(result.ConcentratorAddress, c.address);
        EXPECT_EQ(result.AdapterName, c.adapter);
        EXPECT_TRUE(result.Infos.empty()) << "the page adds the entries of a failed ping";
    }
    // One engine call for each of the five cases: a failed ping is not tried again.
    EXPECT_EQ(g_calls, 5);
}

TEST_F(PingExecutorTest, WithoutAResultNothingIsAsked) {
    EXPECT_FALSE(TMivExecPingLAC().Execute(nullptr));
    // A null result has to be turned down before the engine is called, not after.
    EXPECT_EQ(g_calls, 0);
}

}  // namespace
