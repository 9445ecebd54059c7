#pragma once
#include <sys/types.h>

#include <string>

// The one group that may write a file or folder that the rule of trusted files takes: the
// user's private group (see trusted_library.h).
namespace pf::loader {

// What made a group not the user's private group: which entry of which source.
struct NotPrivate {
    enum class What {
        None,
        NoAccount,         // the name service knows no account of this process's uid (number)
        NotPrimary,        // it is not the primary group of the user (account)
        Unreadable,        // the source cannot be read to its end (the name service: its list of
                           // account, "accounts" or "groups")
        OddLine,           // the source has a line in another form than the system's tools write
        NoGroup,           // the name service knows no group of its number (number) or name (group)
        OtherName,         // a group of its number has another name (group)
        OtherNumber,       // a group of the user's name has another number (group, number)
        Password,          // the group has a password that opens it (group)
        Member,            // another member of the group (group, account)
        Administrator,     // another administrator of the group (group, account)
        PrimaryOfAnother,  // another account has it as primary group (account)
    };
    What what = What::None;
    std::string source;   // "/etc/passwd", "/etc/group" or "/etc/gshadow"; "" for the name service
    std::string group;    // the group entry's name
    std::string account;  // the account or listed name
    unsigned long number = 0;
};

// True when the group is the private group of the user this process acts for (its effective
// uid) and nobody else's: the group has the user's name and is the user's primary group, no
// source lists another member or administrator of it or a password that opens it, and no other
// account has it as primary group. The sources are the account files (/etc/passwd, /etc/group,
// and /etc/gshadow where this process may read it) and the name service (the user and the group
// by number and by name, and every account and group it lists). Root, who may write anything
// anyway, counts as one of the user's. A source that cannot be read, or a line of an account
// file in another form than the system's tools write, means false. Otherwise false says why:
// the first entry found that gives the group to somebody else.
bool IsTheUsersPrivateGroup(gid_t gid, NotPrivate* why = nullptr);

}  // namespace pf::loader
