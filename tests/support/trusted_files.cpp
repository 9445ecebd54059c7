/*
 * Sets up accounts, access rights and checks for tests of the trusted-file rule. AccountFiles
 * hands the loader paths of account files written for the test, within this process.
 * RunWithAccounts goes further: it forks a child, builds it a root folder with its own /etc, runs
 * the body there and brings the answer back through a pipe. The setup helpers throw Failure in the
 * child, which becomes the reason the parent reports. The remaining functions change a file's
 * rights or tell whether the build folder can be used by a given user.
 */
#include "tests/support/trusted_files.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <nss.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/loader/trusted_library.h"
#include "tests/support/other_user.h"

namespace mivtest {

AccountFiles::AccountFiles(const std::string& passwdLines, const std::string& groupLines,
                           const std::string& gshadowLines)
    : m_folders("miv-accounts", {}, false) {
    // Each stream is a temporary that closes at the end of its statement, so the texts are in the
    // files before the loader gets their paths.
    std::ofstream(m_folders.Path("passwd")) << passwdLines;
    std::ofstream(m_folders.Path("group")) << groupLines;
    std::ofstream(m_folders.Path("gshadow")) << gshadowLines;
    pf::loader::SetAccountFilesForTest(m_folders.Path("passwd"), m_folders.Path("group"), m_folders.Path("gshadow"));
}

// Runs before m_folders is destroyed, so the loader lets go of the paths while the files still
// exist.
AccountFiles::~AccountFiles() { pf::loader::SetAccountFilesForTest("", "", ""); }

std::string AccountFiles::Me() {
    char buffer[16384];
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r returns 0 also when there is no such account and then leaves result null, so both
    // are checked. The name is copied into the string before buffer goes away.
    return getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &result) == 0 && result ? result->pw_name : "";
}

// With uid and gid 1000 this gives root as 0:0, the current user as 1000:1000 and other as
// 1001:1001. Group uses the same names, so the two texts fit together.
std::string AccountFiles::Passwd() {
    const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    return "root:x:0:0:root:/root:/bin/sh\n" + Me() + ":x:" + uid + ":" + gid + "::/home/me:/bin/sh\n" +
           "other:x:" + std::to_string(geteuid() + 1) + ":" + std::to_string(getegid() + 1) + "::/home/other:/bin/sh\n";
}

// The group is the current user's own; shared adds other as a member, which makes it a group of
// more than one user.
std::string AccountFiles::Group(bool shared) {
    return Me() + ":x:" + std::to_string(getegid()) + ":" + (shared ? "other" : "") + "\n";
}

namespace {

// A step of the child's making that failed, with its errno.
struct Failure {
    // Holds the finished message, because errno may have changed by the time the exception is
    // caught.
    std::string what;
};

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Throws so that the setup stops at the first failed step, and the one handler in RunWithAccounts
// reports it.
void Check(bool ok, const std::string& what) {
    if (!ok) throw Failure{Failed(what)};
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The chmod gives the exact mode whatever the umask is; the flush comes first so that a failed
    // write is noticed.
    Check(static_cast<bool>(out.flush()) && chmod(path.c_str(), mode) == 0, "writing " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void MakeFolders(const std::string& path) {
    // Wants an absolute path, as the search starts after the leading slash: /a/b makes /a, then
    // /a/b. On the last turn slash is npos, and substr takes the whole path.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        Check(mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST, "making " + folder);
        if (slash == std::string::npos) return;
    }
}

void Bind(const std::string& from, const std::string& to) {
    // MS_REC brings along what is mounted below the folder, such as /dev/pts under /dev. The
    // target must already exist.
    Check(mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "binding " + from);
}

// The root folder of the child, made in place (a tmpfs on root, a folder of the test's).
void MakeRoot(const std::string& root, const AccountTexts& accounts, const std::vector<std::string>& folders) {
    // The mount is seen in the child's namespace alone, so everything made below vanishes with the
    // child and the machine's folder stays empty.
    Check(mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0, "a tmpfs on " + root);
    const std::string etc = root + "/etc";
    Check(mkdir(etc.c_str(), 0755) == 0, "making " + etc);
    WriteFile(etc + "/passwd", accounts.passwd, 0644);
    WriteFile(etc + "/group", accounts.group, 0644);
    WriteFile(etc + "/gshadow", accounts.gshadow, 0640);
    WriteFile(etc + "/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\ngshadow: files\nhosts: files\n",
              0644);
    // The dynamic linker finds libraries through this cache, so programs started in the new root
    // find them as on the machine.
    if (access("/etc/ld.so.cache", R_OK) == 0) WriteFile(etc + "/ld.so.cache", ReadFile("/etc/ld.so.cache"), 0644);
    for (const char* machine : {"/usr", "/proc", "/dev"}) {
        Check(mkdir((root + machine).c_str(), 0755) == 0, std::string("making ") + machine);
        Bind(machine, root + machine);
    }
    for (const char* machine : {"/lib", "/lib32", "/lib64", "/libx32", "/sbin"}) {
        struct stat st {};
        if (lstat(machine, &st) != 0) continue;
        // Where /lib is a link such as usr/lib, the link is made again with the same text and
        // leads to the bound /usr. Real folders are bound instead, and names the machine lacks are
        // skipped.
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = readlink(machine, target, sizeof target - 1);
            Check(n > 0, std::string("reading the link ") + machine);
            // readlink adds no final null, hence the byte kept free in the call.
            target[n] = '\0';
            Check(symlink(target, (root + machine).c_str()) == 0, std::string("linking ") + machine);
        } else if (S_ISDIR(st.st_mode)) {
            Check(mkdir((root + machine).c_str(), 0755) == 0, std::string("making ") + machine);
            Bind(machine, root + machine);
        }
    }
    Check(mkdir((root + "/bin").c_str(), 0755) == 0, "making /bin");
    char sh[PATH_MAX];
    Check(realpath("/bin/sh", sh) != nullptr, "finding /bin/sh");
    // The new /bin is a real folder holding a copy of the shell, with links resolved first, so
    // that the file belongs to the child's user.
    WriteFile(root + "/bin/sh", ReadFile(sh), 0755);
    // mkdir's mode is cut by the umask, so chmod sets the 01777 that /tmp needs.
    Check(mkdir((root + "/tmp").c_str(), 0755) == 0 && chmod((root + "/tmp").c_str(), 01777) == 0, "making /tmp");
    // Bound at the same absolute path, so the body can use the paths it knows from outside. This
    // follows the making of /tmp, as the test's folders may lie in it.
    for (const std::string& folder : folders) {
        MakeFolders(root + folder);
        Bind(folder, root + folder);
    }
}

// The child's own user namespace, in which it keeps its uid and gid.
void OwnUserNamespace(uid_t uid, gid_t gid) {
    // Asking for both at once lets an ordinary user do it: the user namespace is made first and
    // gives the right to make the mount namespace.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        if (errno == EINVAL)
            throw Failure{"the child has threads (as ThreadSanitizer's runtime gives it), which a user namespace "
                          "does not take"};
        throw Failure{Failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)")};
    }
    // The kernel takes a map in a single write; the short text stays in the stream's buffer until
    // flush sends it whole.
    const auto write = [](const char* file, const std::string& text) {
        std::ofstream out(file);
        out << text;
        Check(static_cast<bool>(out.flush()), std::string("writing ") + file);
    };
    // Must come before gid_map: the kernel refuses an ordinary user's group map while setgroups is
    // still allowed.
    write("/proc/self/setgroups", "deny");
    // The fields are the id inside, the id outside and a count, so 1000 1000 1 maps that one user
    // to itself. Files of other users, root among them, show the overflow id in the child.
    write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
    write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
    Check(geteuid() == uid && getegid() == gid,
          "mapping uid " + std::to_string(uid) + " and gid " + std::to_string(gid));
}

// The capabilities that the user namespace gave, all dropped: the child has the user's rights.
void DropCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the call reads two structures, for the low and high 32 capabilities. All zero
    // clears the effective, permitted and inheritable sets.
    __user_cap_data_struct data[2] = {};
    Check(syscall(SYS_capset, &header, data) == 0, "dropping the capabilities");
}

}  // namespace

// Returns true when the body ran to its end, with its text in said; otherwise why gets the reason.
// Both pointers may be null. The body runs in a forked child, so changes it makes to variables do
// not reach the caller: its returned text is the way back.
bool RunWithAccounts(const AccountTexts& accounts, const std::vector<std::string>& folders,
                     const std::function<std::string()>& body, std::string* said, std::string* why) {
    std::string root = "/tmp/miv-root-XXXXXX";
    int report[2];
    // O_CLOEXEC keeps the pipe out of programs the body starts; one that outlived the child would
    // otherwise hold the write end open and keep the parent reading.
    if (!mkdtemp(root.data()) || pipe2(report, O_CLOEXEC) != 0) {
        if (why) *why = Failed("a folder and a pipe for the child");
        return false;
    }
    // Read before the fork because, in a new user namespace without a map, these calls give the
    // overflow ids.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        std::string text;
        // The first byte of the report tells its kind: E for a failure, O once the body has
        // returned. It starts as E, so an early throw needs no extra step.
        char kind = 'E';
        try {
            if (uid == 0)
                Check(unshare(CLONE_NEWNS) == 0, "unshare(CLONE_NEWNS)");
            else
                OwnUserNamespace(uid, gid);
            Check(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "making / private");
            MakeRoot(root, accounts, folders);
            // chroot does not move the working directory; without the chdir it would stay outside
            // the new root.
            Check(chroot(root.c_str()) == 0 && chdir("/") == 0, "chroot " + root);
            // The C library keeps the machine's nsswitch.conf that it read before the chroot (and
            // reads no other after one): the child's own is set here.
            for (const char* database : {"passwd", "group", "shadow", "gshadow"})
                Check(__nss_configure_lookup(database, "files") == 0, std::string("the name service of ") + database);
            // Comes last, as the mounts and the chroot need these capabilities, and before the
            // body, which is to run with the user's plain rights.
            if (uid != 0) DropCapabilities();
            text = body();
            kind = 'O';
        } catch (const Failure& failure) {
            text = failure.what;
        }
        text.insert(text.begin(), kind);
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = write(report[1], text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Leaves without running destructors and exit handlers or flushing stdio buffers, which
        // are copies of the parent's after the fork.
        _exit(0);
    }
    // The parent's own write end must go, or the read below would never see the end of the pipe.
    close(report[1]);
    std::string text;
    if (pid > 0) {
        char buffer[4096];
        // Reads to the end before waiting: a report larger than the pipe's buffer would block the
        // child in write while the parent sat in waitpid.
        for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by a signal overrides whatever it had sent. The leading E is the kind
        // byte, which is cut off below.
        if (!WIFEXITED(status)) text = "Ethe child died";
    } else {
        text = "E" + Failed("fork");
    }
    close(report[0]);
    // The folder is empty on this side, as its contents were in the child's tmpfs, so rmdir is
    // enough.
    rmdir(root.c_str());
    const bool ok = !text.empty() && text[0] == 'O';
    if (text.empty()) text = "Ethe child said nothing";
    if (ok && said) *said = text.substr(1);
    if (!ok && why) *why = "accounts of the test's own: " + text.substr(1);
    return ok;
}

// Does the full setup with an empty body, so it meets the same obstacles as a real run. Tests can
// ask it first and pass the reason on.
bool CanRunWithAccounts(std::string* why) {
    std::string reason;
    if (RunWithAccounts({"root:x:0:0::/:/bin/sh\n", "root:x:0:\n", ""}, {}, [] { return std::string(); }, nullptr,
                        &reason))
        return true;
    if (why) *why = reason + " (needs root, or a kernel that gives an ordinary user a user namespace of their own)";
    return false;
}

// Writes the kernel's binary form of an ACL: 4 bytes of version, then 8 per entry for tag, rights
// and id, so three entries take 28 bytes. Entries go in the order given, and the kernel refuses an
// order it does not accept, which returns false.
bool SetAcl(const std::string& path, const std::vector<pf::loader::AclEntry>& entries, bool defaults) {
    std::string value;
    // Lowest byte first, whatever the machine's own order: little(2, 4) adds 02 00 00 00.
    const auto little = [&value](std::uint32_t number, int bytes) {
        for (int i = 0; i < bytes; ++i) value += static_cast<char>((number >> (8 * i)) & 0xFF);
    };
    little(2, 4);  // the version
    for (const pf::loader::AclEntry& e : entries) {
        little(e.tag, 2);
        little(e.rights, 2);
        const bool named = e.tag == pf::loader::AclEntry::User || e.tag == pf::loader::AclEntry::Group;
        // Entries for the owner, the owning group, the mask and others name nobody, and carry the
        // undefined id instead.
        little(named ? e.id : 0xFFFFFFFFu, 4);
    }
    const char* name = defaults ? "system.posix_acl_default" : "system.posix_acl_access";
    return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

bool AllowGroupWrite(const std::string& path) {
    struct stat st {};
    // Keeps the other permission bits: 0644 becomes 0664.
    return stat(path.c_str(), &st) == 0 && chmod(path.c_str(), (st.st_mode & 07777) | S_IWGRP) == 0;
}

namespace {

bool BuildTreeServes(uid_t uid, gid_t gid, bool trusted, std::string* why) {
    const std::string bin = std::string(MIV_BINARY_DIR) + "/bin";
    std::string reason;
    const auto serves = [&bin, &reason, trusted] {
        if (access(bin.c_str(), X_OK) != 0 || access((bin + "/libmivplatform.so").c_str(), R_OK) != 0) {
            reason = bin + ": cannot be reached";
            return false;
        }
        return !trusted || pf::loader::IsTrustedFolder(bin, &reason);
    };
    bool ok = false;
    // The current user's own ids are checked in place; others need a switch of user, and when that
    // is not possible the answer is false.
    if (uid == geteuid() && gid == getegid())
        ok = serves();
    else if (CanRunAsOtherUser(&reason))
        ok = RunAsOtherUser([&] { return serves() ? 0 : 1; }, uid, gid) == 0;
    if (!ok && why) {
        // RunAsOtherUser gives back just a number, so reason may still be empty here and a general
        // one is put in.
        if (reason.empty()) reason = trusted ? "not trusted by the rule, or cannot be reached" : "cannot be reached";
        *why = "the build's programs in " + bin + " do not serve uid " + std::to_string(uid) + " (" + reason +
               "): tests that run them as root or as another user need a clone that root owns and others may enter";
    }
    return ok;
}

}  // namespace

bool BuildTreeReachable(uid_t uid, gid_t gid, std::string* why) { return BuildTreeServes(uid, gid, false, why); }
bool BuildTreeTrusted(uid_t uid, gid_t gid, std::string* why) { return BuildTreeServes(uid, gid, true, why); }

}  // namespace mivtest
