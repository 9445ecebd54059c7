#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/loader/refusal.h"

// Loading libraries and starting programs that the system finds by their presence in a folder
// (hook libraries, the installer's outside libraries, a product's library, the engine beside the
// wizard, the connection service's daemon, the service programs such as the packet driver's
// helper). Code in such a file runs as the user, so it is taken
// only from a place that nobody but root and the user can change: the file is a regular file of
// root or the user that others cannot write, and every folder on its way belongs to root or the
// user and cannot be written by others, unless its sticky bit keeps them from replacing what is
// ours (as /tmp). Its way is the path as written, walked one part at a time as the kernel walks
// it: each link on it belongs to root or the user (a link lies in a folder that was checked) and
// its target is walked in turn from the folder that holds it, up to 40 links as the kernel
// follows; so the folders up to each link count as well as those of what it leads to. A file or
// folder that its group may write passes only when that group is the user's private group
// (private_group.h): it has the user's name and is the user's primary group, and neither the
// account files (/etc/group, /etc/gshadow where the user may read it, /etc/passwd) nor the name
// service (LDAP, sssd, systemd's user database) give it another member, an administrator, a
// password or another account whose primary group it is; a refusal names the entry that did.
// Every other group that may write is refused: a group shared with another user (a common
// primary group, a set-gid project folder, a member that only /etc/gshadow or the name service
// knows) lets that user replace the file, and so may an account line that the C library reads
// otherwise than the rule (account_files.h): any such line refuses. An ordinary user cannot read
// /etc/gshadow, so for them a member that only that file lists goes unseen.
// Where a POSIX ACL gives the group bits (posix_acl.h), they are its mask: a file or folder that
// the private group may write passes only when no named user but the user and root, and no named
// group but the private group, may write it by its ACL (a file system without ACLs has none).
//
// What is loaded or started is the file that was checked: each folder is opened from the one
// above it without following links and looked at through its descriptor, each link is read
// through its own descriptor, and the file is used through its own descriptor, so a folder or
// link swapped after the check cannot put another file there.
//
// A refusal is said in English (the why strings, for logs) or handed over whole (Refusal), from
// which a German sentence for the user is made as well; both show control characters of a path
// or name escaped (refusal.h).
namespace pf::loader {

// Whether the last part of the path may be a link (to a file that then passes the rule).
enum class FinalLink { Follow, Refuse };

// True when the file may be loaded; otherwise why (the path and what is wrong with it).
bool IsTrustedFile(const std::string& path, std::string* why = nullptr);

// True when the folder (and every folder above it) cannot be changed by others.
bool IsTrustedFolder(const std::string& path, std::string* why = nullptr);

// dlopen of the file that passed the rule; null otherwise (why says what was wrong: the check,
// a file system mounted noexec, or dlerror()).
void* LoadTrustedLibrary(const std::string& path, int dlopenFlags, std::string* why = nullptr,
                         FinalLink link = FinalLink::Follow);
void* LoadTrustedLibrary(const std::string& path, int dlopenFlags, Refusal* refusal,
                         FinalLink link = FinalLink::Follow);

// A program that passed the rule, ready to be started as the very file that was checked. A
// script's interpreter, which its "#!" line names, runs as the user as well: it passes the same
// rule, and so does that one's own interpreter when it is a script too, up to five in a row, as
// the kernel allows; the last one must be an ELF program (the kernel would hand any other file to
// an interpreter that it finds by a name of its own). Each of them must be one that the kernel
// would run: the user has the right to run it (root any x bit) and its file system is not
// mounted noexec. The start then runs the ELF program that
// was checked through its descriptor and hands each script to its interpreter by the name of its
// checked descriptor ("/dev/fd/N"), with the arguments the kernel would give: none of these files
// is opened by its name between the check and the start. The descriptors are numbered 10 and up,
// clear of those a child is given below them.
class TrustedProgram {
public:
    TrustedProgram() = default;
    ~TrustedProgram();
    TrustedProgram(TrustedProgram&& other) noexcept;
    TrustedProgram& operator=(TrustedProgram&& other) noexcept;
    TrustedProgram(const TrustedProgram&) = delete;
    TrustedProgram& operator=(const TrustedProgram&) = delete;

    // Checks the program at path (links followed) and its interpreters, for a start with the
    // arguments (argv[0] is the name the program is given). False otherwise, with why (the file
    // and what is wrong with it; for an interpreter, the script and then the interpreter's
    // refusal) and errno: ENOENT when there is no file at path, EACCES when the rule refuses it
    // or an interpreter of it.
    bool Open(const std::string& path, const std::vector<std::string>& argv, std::string* why = nullptr);
    bool Open(const std::string& path, const std::vector<std::string>& argv, Refusal* refusal);
    bool IsOpen() const { return m_program >= 0; }

    // Becomes the program. Made for the child of a fork: only calls that are safe there. Returns
    // only when the program could not be run, with its errno.
    int Exec(char* const envp[]) const;

private:
    void Close();

    int m_program = -1;         // the ELF program that is run
    std::vector<int> m_scripts;  // the scripts that it reads, by their descriptors' names
    std::vector<std::string> m_arguments;
    std::vector<char*> m_argv;
};

// Starts the program that passed the rule (links followed) with the arguments (argv[0] is path)
// in a session of its own, without a shell, with the caller's environment and folder; the child
// is reaped when it ends, so it never lingers as a zombie. False with errno (EACCES when the rule
// refused it) and why when it was not started.
bool StartTrustedProgram(const std::string& path, const std::vector<std::string>& arguments, pid_t* pid = nullptr,
                         std::string* why = nullptr);

// The folder of the running program ("" when unknown).
std::string ProgramFolder();

// The folders searched for a library named without a folder, in order: the program's folder,
// the system's library folders, then the folders of LD_LIBRARY_PATH (the PATH of this system).
// The current folder is never searched.
std::vector<std::string> LibrarySearchFolders();

// The first file of that name in the search folders; "" when there is none. The file is not
// checked (LoadTrustedLibrary does that).
std::string FindLibrary(const std::string& name);

// Tests: the account files that the rule reads besides the name service ("" for /etc/passwd,
// /etc/group and /etc/gshadow), and a call made after the checks, right before the checked file
// is used.
void SetAccountFilesForTest(const std::string& passwd, const std::string& group, const std::string& gshadow = "");
void SetBeforeUseHookForTest(std::function<void()> hook);

}  // namespace pf::loader
