#pragma once
#include <sys/types.h>

#include <string>

// Accounts of a test's own, for the calling thread and the programs it starts: the thread gets a
// mount namespace of its own (private to it, gone when the thread ends) in which /etc/passwd,
// /etc/group, /etc/gshadow, /etc/subuid and /etc/subgid are copies of the machine's (the last
// two empty where the machine has none) that the test may change (an overlay on /etc, see
// etc_overlay.h),
// /etc/nsswitch.conf asks the files and then systemd's user database (nss-systemd, package
// libnss-systemd), and /run is an empty folder of the thread's own that holds /run/userdb, the
// user database's drop-in records. nss-systemd reads those records itself when no service of the
// user database answers (none can: their sockets are under /run too), so an account that only
// the name service knows is one file there. The machine's own files never change. Needs root.
namespace mivtest {

class ThreadAccounts {
public:
    ThreadAccounts();
    ~ThreadAccounts();
    ThreadAccounts(const ThreadAccounts&) = delete;
    ThreadAccounts& operator=(const ThreadAccounts&) = delete;

    bool Ok() const { return m_error.empty(); }
    const std::string& Error() const { return m_error; }

    // The text of the thread's "passwd", "group", "gshadow", "subuid" or "subgid", and a new
    // text for it, or lines added to it; the name service reads them at once.
    std::string Text(const std::string& file) const;
    bool Set(const std::string& file, const std::string& text);
    bool Add(const std::string& file, const std::string& lines);
    // Puts the line in place of the entry of that name (its first field) in one of those files.
    bool Replace(const std::string& file, const std::string& name, const std::string& line);
    // An account that only the name service knows: the user database's record of a user of that
    // name, uid and primary group, as /run/userdb/<name>.user and its link <uid>.user.
    bool AddUserRecord(const std::string& name, uid_t uid, gid_t gid);

    // A number from start up that no account and no group of the thread has.
    static unsigned FreeId(unsigned start);

private:
    std::string m_folder;
    std::string m_files;  // the overlay's upper layer: the thread's /etc files
    std::string m_error;
};

}  // namespace mivtest
