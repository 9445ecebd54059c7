#pragma once
#include <pwd.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Which user the routing server may drop to: a system user, never one that a person logs in as.
// A system user has a uid below the first uid of login users (UID_MIN of /etc/login.defs, 1000
// when it is not set there) and no login shell: its shell is "nologin" or "false", or one that
// /etc/shells does not list. An empty shell is /bin/sh, as for login. When /etc/shells cannot be
// read, every shell but "nologin" and "false" counts as a login shell.
namespace pf::routing {

struct LoginFacts {
    uid_t firstLoginUid = 1000;  // UID_MIN
    uid_t lastLoginUid = 60000;  // UID_MAX
    bool shellsKnown = false;    // the list of shells could be read
    std::vector<std::string> shells;

    // From the files of the machine (tests give their own).
    static LoginFacts Read(const std::string& loginDefs = "/etc/login.defs",
                           const std::string& shellsFile = "/etc/shells");
    bool IsLoginShell(const std::string& shell) const;
};

// Why the account is not a system user ("" when it is one), e.g. "uid 1001 is not below UID_MIN
// 1000 of /etc/login.defs and shell /bin/bash is a login shell".
std::string WhyNotASystemUser(const passwd& account, const LoginFacts& facts);

// The same for a uid that no account has: it may not lie in the range of login uids, which the
// next login user made would get.
std::string WhyNotASystemUid(uid_t uid, const LoginFacts& facts);

}  // namespace pf::routing
