/*
 * Tells whether the user stands in a group, and whether the running process already has that
 * membership. The process's own group ids are asked first; the user database is consulted only
 * when they lack the group. The two can differ because a process keeps the groups it was given at
 * login while the database may change later.
 */
#include "platform/system/group_standing.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace pf {
namespace {

bool SessionHolds(gid_t gid) {
    // Asked separately because POSIX does not promise that getgroups lists the effective group.
    if (getegid() == gid) return true;
    const int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int read = getgroups(count, groups.data());
    if (read < 0) return false;
    groups.resize(static_cast<std::size_t>(read));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

bool DatabaseMakesMember(const passwd& user, gid_t gid) {
    // The primary group stands in the passwd entry and need not list the user as a member.
    if (user.pw_gid == gid) return true;
    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        const int answer = getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count);
        if (answer >= 0) {
            groups.resize(static_cast<std::size_t>(std::max(count, 0)));
            break;
        }
        // count now holds the number the list needs.
        if (count <= static_cast<int>(groups.size())) return false;
        groups.resize(static_cast<std::size_t>(count));
    }
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

}  // namespace

GroupStandingFacts StandingInGroup(const std::string& groupName) {
    GroupStandingFacts facts;
    // The strings of userEntry lie in this buffer and are used again below, so the group look-up
    // needs a buffer of its own.
    std::vector<char> buffer(16384);
    passwd userEntry{};
    passwd* user = nullptr;
    if (getpwuid_r(getuid(), &userEntry, buffer.data(), buffer.size(), &user) == 0 && user)
        facts.userName = user->pw_name;

    std::vector<char> groupBuffer(16384);
    struct group groupEntry {};
    struct group* found = nullptr;
    if (getgrnam_r(groupName.c_str(), &groupEntry, groupBuffer.data(), groupBuffer.size(), &found) != 0 || !found)
        return facts;
    const gid_t gid = found->gr_gid;
    if (SessionHolds(gid)) {
        facts.standing = GroupStanding::InSession;
    } else if (user) {
        facts.standing = DatabaseMakesMember(*user, gid) ? GroupStanding::MemberNotInSession : GroupStanding::NotMember;
    }
    return facts;
}

}  // namespace pf
