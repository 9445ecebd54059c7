// The wizard's refusal of the Windows versions it does not support, on the personalities of every
// family: 95 and NT 4.0 are refused, 98 only in its first edition, everything later is accepted,
// and a system that cannot be asked counts as supported.
#include "wizard/miv_cla_bas_winversion.h"

#include <gtest/gtest.h>

#include "wizard/miv_dmo_global.h"

namespace {

struct Case {
    const char* personality;
    bool refused;
};

void PrintTo(const Case& c, std::ostream* out) { *out << '"' << c.personality << '"'; }

class RefusedWindowsVersion : public testing::TestWithParam<Case> {};

TEST_P(RefusedWindowsVersion, FollowsTheVersionAndTheServicePackText) {
    pf::OsPersonality system;
    ASSERT_TRUE(pf::ParseOsPersonality(GetParam().personality, &system)) << GetParam().personality;
    EXPECT_EQ(IsRefusedWindowsVersion(system), GetParam().refused) << GetParam().personality;
    // The program's global data module asks the same rule of the system it runs on.
    pf::SetOsPersonalityForTest(&system);
    EXPECT_EQ(IsRefusedWindowsVersion(), GetParam().refused);
    EXPECT_EQ(TMivGlobal().IsRefusedWindowsVersion(), GetParam().refused);
    pf::SetOsPersonalityForTest(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Personalities, RefusedWindowsVersion,
                         testing::Values(Case{"1:4.0.950:", true},                   // Windows 95
                                         Case{"1:4.0.950: A ", true},                // 95 whatever its text
                                         Case{"2:4.0.1381:Service Pack 6", true},    // NT 4.0
                                         Case{"1:4.10.1998:", true},                 // 98, no text
                                         Case{"1:4.10.1998: B", true},               // 98, another letter
                                         Case{"1:4.10.1998:A", true},                // "A" first, not second
                                         Case{"1:4.10.2222: A ", false},             // 98 Second Edition
                                         Case{"1:4.10.2222: a ", true},              // the letter is compared exactly
                                         Case{"1:4.90.3000: ", false},               // ME
                                         Case{"2:3.51.1057:", false},                // older than 4: not the rule's
                                         Case{"2:5.0.2195:Service Pack 4", false},   // 2000
                                         Case{"2:5.1.2600:Service Pack 3", false},   // XP
                                         Case{"2:5.1.2600:Service Pack 2:1:0x0200", false},
                                         Case{"2:6.1.7601:Service Pack 1", false},
                                         Case{"unknown", false}));                   // cannot be asked

}  // namespace
