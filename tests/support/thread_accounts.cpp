/*
 * Gives the calling thread account files it can edit, by laying copies over /etc in a mount
 * namespace of its own. The constructor does all the setup in a fixed order: copy the files, leave
 * the machine's mount namespace, make the mounts private, then mount the overlay and a new /run.
 * The first failure is kept in m_error, after which Text returns nothing and the changing methods
 * return false. Later edits go straight to the copies in m_files, which the mounted overlay shows
 * as /etc.
 */
#include "tests/support/thread_accounts.h"

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/etc_overlay.h"
#include "tests/support/temp_folders.h"

namespace mivtest {
namespace {

constexpr const char* kFiles[] = {"passwd", "group", "gshadow", "subuid", "subgid"};
// Files that a machine may lack: the thread's copy is then empty.
bool MayBeMissing(const std::string& file) { return file == "subuid" || file == "subgid"; }

// The machine's user database keeps to the files; hosts never go to a name server.
constexpr const char* kNsswitch =
    "passwd: files systemd\n"
    "group: files systemd\n"
    "shadow: files\n"
    "gshadow: files\n"
    "hosts: files\n";

// Reads errno, so it has to be called before another call can change it.
std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// A file that cannot be opened reads as empty, which is how a missing subuid or subgid becomes an
// empty copy.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes in place: the overlay's upper layer keeps the same file, which it then shows at once.
bool WriteText(const std::string& path, const std::string& text, bool append = false) {
    std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

// Keeps Text, Set and Add to the copied files: a name such as nsswitch.conf, or a path leading
// elsewhere, is refused.
bool IsOneOfTheFiles(const std::string& file) {
    for (const char* f : kFiles)
        if (file == f) return true;
    return false;
}

}  // namespace

ThreadAccounts::ThreadAccounts() {
    std::string pattern = "/tmp/mivt-accounts-XXXXXX";
    // mkdtemp makes the folder 0700; it is opened to 0755 so that other users can pass through it.
    if (!mkdtemp(pattern.data()) || chmod(pattern.c_str(), 0755) != 0) {
        m_error = Failed("mkdtemp");
        return;
    }
    m_folder = pattern;
    const EtcOverlay etc(m_folder);
    if (!etc.Ok()) {
        m_error = etc.Error();
        return;
    }
    m_files = etc.Folder();
    for (const char* file : kFiles) {
        const std::string system = std::string("/etc/") + file, copy = m_files + "/" + file;
        struct stat st {};
        if (stat(system.c_str(), &st) != 0) {
            // Absence is accepted for subuid and subgid alone. Another error, such as a denied
            // right, ends the setup even for these two.
            if (errno != ENOENT || !MayBeMissing(file)) {
                m_error = Failed("copying " + system);
                return;
            }
            st.st_uid = 0;  // root's, as the tools make it
            st.st_gid = 0;
            st.st_mode = 0644;
        }
        // Owner and mode follow the machine's file, so gshadow stays as closed as it was. The mask
        // drops the file type: 0100640 becomes 0640.
        if (!WriteText(copy, ReadText(system)) ||
            chown(copy.c_str(), st.st_uid, st.st_gid) != 0 || chmod(copy.c_str(), st.st_mode & 07777) != 0) {
            m_error = Failed("copying " + system);
            return;
        }
    }
    if (!WriteText(m_files + "/nsswitch.conf", kNsswitch) || chmod((m_files + "/nsswitch.conf").c_str(), 0644) != 0) {
        m_error = Failed("writing nsswitch.conf");
        return;
    }
    // Affects the calling thread alone; threads that already run keep the machine's mounts.
    if (unshare(CLONE_NEWNS) != 0) {
        m_error = Failed("unshare(CLONE_NEWNS)");
        return;
    }
    // Has to come before the mounts below: where / is shared, a new namespace still passes its
    // mounts on to the machine's. MS_REC covers the mounts under / too.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        m_error = Failed("making / private");
        return;
    }
    if (!etc.Mount()) {
        m_error = Failed("the overlay on /etc");
        return;
    }
    if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 || mkdir("/run/userdb", 0755) != 0)
        m_error = Failed("a /run of the thread's own");
}

ThreadAccounts::~ThreadAccounts() {
    // The mounts are not undone here. They last as long as the namespace, so the object should
    // live until the thread has done its last account lookup.
    if (!m_folder.empty()) RemoveTree(m_folder);
}

std::string ThreadAccounts::Text(const std::string& file) const {
    return Ok() && IsOneOfTheFiles(file) ? ReadText(m_files + "/" + file) : std::string();
}

bool ThreadAccounts::Set(const std::string& file, const std::string& text) {
    return Ok() && IsOneOfTheFiles(file) && WriteText(m_files + "/" + file, text);
}

bool ThreadAccounts::Add(const std::string& file, const std::string& lines) {
    return Ok() && IsOneOfTheFiles(file) && WriteText(m_files + "/" + file, lines, true);
}

// Rebuilds the whole text line by line and compares what stands before the first colon:
// alice:x:1000 matches alice, not ali. Each entry of that name is replaced, and nothing is written
// when there is none.
bool ThreadAccounts::Replace(const std::string& file, const std::string& name, const std::string& line) {
    std::istringstream in(Text(file));
    std::string text;
    bool replaced = false;
    for (std::string entry; std::getline(in, entry);) {
        if (entry.substr(0, entry.find(':')) == name) {
            text += line + "\n";
            replaced = true;
        } else {
            text += entry + "\n";
        }
    }
    return replaced && Set(file, text);
}

// The record serves lookups by name and the link those by uid. The name goes into the JSON and the
// paths unescaped, so it must be a plain account name. A uid that already has a link makes the
// call return false.
bool ThreadAccounts::AddUserRecord(const std::string& name, uid_t uid, gid_t gid) {
    if (!Ok()) return false;
    const std::string record = "/run/userdb/" + name + ".user";
    const std::string link = "/run/userdb/" + std::to_string(uid) + ".user";
    return WriteText(record, "{\"userName\":\"" + name + "\",\"uid\":" + std::to_string(uid) +
                                 ",\"gid\":" + std::to_string(gid) +
                                 ",\"disposition\":\"regular\",\"homeDirectory\":\"/\",\"shell\":\"/bin/sh\"}\n") &&
           chmod(record.c_str(), 0644) == 0 && symlink((name + ".user").c_str(), link.c_str()) == 0;
}

// Asks the name service as the calling thread sees it, so call it after the constructor to have
// the thread's own accounts counted. It reserves nothing: a second call gives the same number
// until an account or group takes it.
unsigned ThreadAccounts::FreeId(unsigned start) {
    for (unsigned id = start;; ++id)
        if (!getpwuid(id) && !getgrgid(id)) return id;
}

}  // namespace mivtest
