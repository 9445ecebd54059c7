#pragma once
#include <sys/types.h>

// The one group that may write a file or folder that the rule of trusted files takes: the
// user's private group (see trusted_library.h).
namespace pf::loader {

// True when the group is the private group of the user this process acts for (its effective
// uid) and nobody else's: the group has the user's name and is the user's primary group, no
// source lists another member or administrator of it or a password that opens it, and no other
// account has it as primary group. The sources are the account files (/etc/passwd, /etc/group,
// and /etc/gshadow where this process may read it) and the name service (the user and the group
// by number and by name, and every account and group it lists). Root, who may write anything
// anyway, counts as one of the user's. A source that cannot be read, or a line of an account
// file in another form than the system's tools write, means false.
bool IsTheUsersPrivateGroup(gid_t gid);

}  // namespace pf::loader
