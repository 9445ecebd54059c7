// How a process stands to a group: the session's own groups (what it was started with) decide
// whether it holds the group; the user database (getgrouplist: /etc/group and the primary group
// of /etc/passwd) only whether its user is a member who lacks it in this session. Real accounts
// that the test makes and removes, and child processes with the groups a session would have.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/system/group_standing.h"
#include "tests/support/other_user.h"

namespace {

using pf::GroupStanding;

// The standing a child process with these ids and session groups finds, and whether it named
// its user: 10 + the standing with the right name, 50 with a wrong one.
int StandingOf(const mivtest::LocalAccount& user, gid_t effective, const std::vector<gid_t>& session,
               const std::string& group) {
    return mivtest::RunAsOtherUser(
        [&] {
            const pf::GroupStandingFacts facts = pf::StandingInGroup(group);
            if (facts.userName != user.Name()) return 50;
            return 10 + static_cast<int>(facts.standing);
        },
        user.Uid(), effective, session);
}

int Expected(GroupStanding standing) { return 10 + static_cast<int>(standing); }

TEST(GroupStanding, TheSessionsGroupsDecideAndTheDatabaseSaysWhetherTheUserIsAMember) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    // (getgrnam answers in one buffer: each gid is taken before the next look-up.)
    const group* dip = ::getgrnam(pf::kDialupGroup);
    if (!dip) GTEST_SKIP() << "no group dip here";
    const gid_t dipGid = dip->gr_gid;
    const group* nogroup = ::getgrnam("nogroup");
    if (!nogroup) GTEST_SKIP() << "no group nogroup here";
    const gid_t noGid = nogroup->gr_gid;
    mivtest::LocalAccount member("dip", mivtest::AccountOptions().PrimaryGroup("nogroup").Groups({pf::kDialupGroup}));
    mivtest::LocalAccount stranger("nodip", mivtest::AccountOptions().PrimaryGroup("nogroup"));
    mivtest::LocalAccount primary("dipown", mivtest::AccountOptions().PrimaryGroup(pf::kDialupGroup));
    for (const auto* user : {&member, &stranger, &primary}) ASSERT_TRUE(user->Ok()) << user->Error();

    struct Case {
        const char* name;
        const mivtest::LocalAccount& user;
        gid_t effective;
        std::vector<gid_t> session;
        GroupStanding standing;
    };
    const Case cases[] = {
        // After a new login: the session has the group.
        {"member with dip in the session", member, noGid, {noGid, dipGid}, GroupStanding::InSession},
        // Added to dip since the login (a menu entry, a second terminal): the database alone has it.
        {"member whose session lacks dip", member, noGid, {noGid}, GroupStanding::MemberNotInSession},
        {"member with no groups at all", member, noGid, {}, GroupStanding::MemberNotInSession},
        // newgrp dip: the group is the effective one.
        {"member after newgrp", member, dipGid, {noGid}, GroupStanding::InSession},
        {"not a member", stranger, noGid, {noGid}, GroupStanding::NotMember},
        // The session is what counts, whatever the database says.
        {"not a member, dip given to the session", stranger, noGid, {dipGid}, GroupStanding::InSession},
        // The primary group of the password file is membership too.
        {"dip as the primary group, lacking in the session", primary, noGid, {noGid},
         GroupStanding::MemberNotInSession},
        {"dip as the primary group, in the session", primary, dipGid, {}, GroupStanding::InSession},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StandingOf(c.user, c.effective, c.session, pf::kDialupGroup), Expected(c.standing));
    }
}

TEST(GroupStanding, AGroupTheSystemDoesNotKnowIsUnknown) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    mivtest::LocalAccount user("nogrp", mivtest::AccountOptions().PrimaryGroup("nogroup"));
    ASSERT_TRUE(user.Ok()) << user.Error();
    const std::string missing = "mivt-none-" + std::to_string(::getpid());
    ASSERT_EQ(::getgrnam(missing.c_str()), nullptr);
    EXPECT_EQ(StandingOf(user, user.Gid(), {}, missing), Expected(GroupStanding::Unknown));
}

}  // namespace
