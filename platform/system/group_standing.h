#pragma once
#include <sys/types.h>

#include <string>

// How the calling process stands to a group: whether this session holds it (its groups are
// those of the login it was started from, and a group given later counts only after a new login
// or `newgrp`), and whether the user database makes the user a member. The group dip is the one
// that lets a user dial with pppd and run the packet driver's helper.
namespace pf {

inline constexpr char kDialupGroup[] = "dip";

enum class GroupStanding {
    InSession,           // the process holds the group (effective or supplementary)
    MemberNotInSession,  // the user database makes the user a member, this session lacks it
    NotMember,           // neither
    Unknown,             // no such group, or no entry of the user in the database
};

struct GroupStandingFacts {
    GroupStanding standing = GroupStanding::Unknown;
    std::string userName;  // the real user's name (empty when the database has none)
};

// The session's groups are read with getgroups and getegid, the database's with getgrouplist
// (every source the system's name service has, /etc/group among them), for the real user.
GroupStandingFacts StandingInGroup(const std::string& group);

}  // namespace pf
