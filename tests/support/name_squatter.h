#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// A second local user (tests/support/other_user.h) who takes names of the abstract socket
// namespace before the user does: any local user may bind any free name there, so a name made
// only of the user's uid and a hash of a folder path is known to everyone in advance.
namespace mivtest {

class AbstractNameSquatter {
public:
    // How the other user's sockets take connections: never accepted either way; with Full, each
    // listens with a queue of none and fills it with one connection of its own, so that a
    // connect to it waits for ever (non-blocking: fails with EAGAIN) and tells nothing.
    enum class Queue { Open, Full };

    // Binds each name (without the leading zero byte) as a listening socket of the type, in a
    // child process that became the other user, and keeps them until the object goes.
    AbstractNameSquatter(const std::vector<std::string>& names, int type, Queue queue = Queue::Open);
    ~AbstractNameSquatter();
    AbstractNameSquatter(const AbstractNameSquatter&) = delete;
    AbstractNameSquatter& operator=(const AbstractNameSquatter&) = delete;

    // How many of the names the other user holds; -1 when it could not start.
    int Held() const { return m_held; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    int m_held = -1;
};

// FNV-1a (64 bits) of a text from the offset basis: the hash such names were made with.
unsigned long long Fnv1a64(const std::string& text, unsigned long long basis);

// The presence names that the connection service's daemon, its diagnostics switch and the
// service's client programs hold.
const std::vector<std::string>& ServicePresenceNames();
// Where those names could be taken by anybody: the abstract names made of the uid and a hash
// of the object folder's path.
std::vector<std::string> GuessablePresenceNames();

// The names by which the user's programs take turns at deciding where the folders of the
// temporary bases (e.g. "oxa-named") are in the folder base (e.g. $TMPDIR): made of the uid and a
// hash of each folder's path, <base>/<tempBase>-<uid>.
std::vector<std::string> GuessableFolderLockNames(const std::string& base, const std::vector<std::string>& tempBases);

// Where the user's windows of the class could be taken: the abstract names made of the uid, a
// hash of the named-objects folder's path, the class and the numbers 0 to 15.
std::vector<std::string> GuessableWindowNames(const std::string& className);

}  // namespace mivtest
