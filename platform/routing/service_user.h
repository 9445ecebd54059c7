#pragma once
#include <pwd.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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
    // Where useradd takes the subordinate ids of each new user from, and how many it gives
    // (SUB_UID_MIN, SUB_UID_MAX, SUB_UID_COUNT and the same for gids; a count of 0 gives none).
    std::uint32_t firstSubUid = 100000, lastSubUid = 600100000, subUidCount = 65536;
    std::uint32_t firstSubGid = 100000, lastSubGid = 600100000, subGidCount = 65536;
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

// Every account of the uid: those that the user database lists (getpwent, which goes through
// each source of the name service) and the one it gives for the uid (a source may list none).
// Several accounts may share a uid; whoever logs in as any of them is that uid.
struct Account {
    std::string name;
    uid_t uid = 0;
    std::string shell;
};
std::vector<Account> AccountsOfUid(uid_t uid);
// The same reason as above for one of them.
std::string WhyNotASystemUser(const Account& account, const LoginFacts& facts);

// A name of an account file or the name service for a line of text: bytes that are no printable
// ASCII (and the backslash) as \xNN, at most 64 of them and "..." when there are more.
std::string Printable(const std::string& name);

// The subordinate ids of /etc/subuid and /etc/subgid: lines "owner:start:count", the owner a
// name or a uid, which may take on those ids in a user namespace of its own (newuidmap,
// newgidmap). Only the form that the system's tools write is read: the numbers plain decimal
// (no sign, blank or leading zero); an empty line and a "#" line that is no range give none.
// The tools read other forms too (and a number with a leading zero otherwise than decimal), so
// a text with any other line tells nothing for sure and is refused as a whole.
struct SubordinateRange {
    std::string owner;
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    bool Holds(std::uint64_t id) const { return id >= start && id - start < count; }
};
// The ranges of the text; false, with no ranges and the number of the first line in another
// form (from 1), when there is one.
bool ParseSubordinateIds(std::string_view text, std::vector<SubordinateRange>* ranges, std::size_t* oddLine);

struct SubordinateIds {
    std::string file;   // /etc/subuid or /etc/subgid
    std::string kind;   // "uid" or "gid"
    std::string error;  // why the file tells nothing for sure; "" when it was read (or is missing)
    std::vector<SubordinateRange> ranges;

    static SubordinateIds Read(const std::string& file, const std::string& kind);
};

// Why a user other than the server's could take on this id in a user namespace ("" when none
// can, as far as a file that was read tells): a range of the file holds it, or it lies where
// useradd takes the ranges of new users from. In one line, e.g. "uid 100005 is one of the uids
// 100000 to 165535 that /etc/subuid gives 'alice'".
std::string WhyAnotherMayTakeOn(std::uint32_t id, const SubordinateIds& ids, const LoginFacts& facts);

}  // namespace pf::routing
