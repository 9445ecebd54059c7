#pragma once
#include <string>

namespace pf {

// Where a user's processes keep what they share: the named objects, the service registrations,
// the connection service's objects, the temporary files. Each kind of folder is found the same
// way in every process of the user, so that they meet there:
//
// 1. the folder that the kind's variable names (an absolute path), used as it stands;
// 2. else <runtimeName> in $XDG_RUNTIME_DIR, when that is a folder of the user's own;
// 3. else <tempBase>-<uid> in $TMPDIR (an absolute path) or /tmp.
//
// A name in /tmp can be taken by anybody. When <tempBase>-<uid> is not a folder of the user (a
// folder, file or link of another user stands there), the user's processes use a folder of the
// user's own beside it, <tempBase>-<uid>.XXXXXX, made by mkdtemp. Every process of the user
// finds it by its name and its owner: the first in name order of those that are the user's own
// and closed to others (nobody else can make a folder that the user owns; those of other users
// are passed over). Such a folder, once there, is taken before <tempBase>-<uid> is made anew, and
// one process of the user at a time makes either, so that all of them stay in one place. They
// take turns on a name that any local user could hold first: a holder of another user, or one
// that takes no connection, is never waited for, and the process then goes on without its turn.
// A process that turns to such a folder says so once on its standard error.
//
// A folder made by name (2 or 3, not 1) of a kind that can be tidied is marked as used by every
// process that asks for it with create, until that process ends (the mark is a file lock, so a
// process that crashed leaves none). The last process of the user that used it removes, when it
// ends (exit or quick_exit), what the kind lets go, and the folder with it when nothing is left
// in it.
struct UserFolderKind {
    const char* variable;     // e.g. "OXA_NAMED_DIR"
    const char* runtimeName;  // e.g. "oxa-named"
    const char* tempBase;     // e.g. "oxa-named"
    // Removes what may go when the last process that used the folder ends (the folder is given
    // open). Null: the folder is never tidied.
    void (*tidy)(int folder);
};

// The folder of the kind. With create it is made when missing (0700) and marked as used;
// without, nothing is made or marked and the place where it is (or would be) is answered. A
// folder that cannot be used is answered as well: the callers' own checks refuse it.
std::string UserFolder(const UserFolderKind& kind, bool create);

// Step 3 alone: <tempBase>-<uid> in $TMPDIR or /tmp, or the user's own folder that stands in for
// it. Never marked or tidied. A folder of the user's own there that others may enter is closed
// to them.
std::string UserTemporaryFolder(const char* tempBase, bool create);

// A tidy function: removes every entry of the folder but its subfolders.
void RemoveFolderEntries(int folder);

// While a sink is set (tests), the notices go to it instead of the standard error. Setting one
// forgets the notices given, so that each is given to it again.
using UserFolderNoticeSink = void (*)(const std::string& text, void* context);
void SetUserFolderNoticeSinkForTest(UserFolderNoticeSink sink, void* context);

}  // namespace pf
