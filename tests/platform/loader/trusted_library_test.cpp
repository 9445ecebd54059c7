// The rule for libraries and programs found by their presence in a folder: who may change the
// file and its folders, the group that may write them, and that what runs is the checked file.
#include "platform/loader/trusted_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_folders.h"
#include "tests/support/thread_accounts.h"
#include "tests/support/trusted_files.h"

namespace fs = std::filesystem;

namespace {

const std::string kBin = std::string(MIV_BINARY_DIR) + "/bin/";
const std::string kLibrary = kBin + "libmivtestloadable.so";      // answers MivTestLoadableAnswer
const std::string kOtherLibrary = kBin + "libmivtestpartialengine1.so";  // another library

constexpr const char* kAnswer = "MivTestLoadableAnswer";

class TrustedLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = folders.Root() + "/app";
        fs::create_directories(app + "/lib");
        for (const std::string& f : {folders.Root(), app, app + "/lib"}) chmod(f.c_str(), 0755);
        library = app + "/lib/x.so";
        fs::copy_file(kLibrary, library);
        chmod(library.c_str(), 0755);
    }
    void TearDown() override { pf::loader::SetBeforeUseHookForTest({}); }

    // Loads the file as the callers do; true when it was loaded (and unloads it again).
    static bool Loads(const std::string& path, std::string* why = nullptr) {
        void* handle = pf::loader::LoadTrustedLibrary(path, RTLD_NOW | RTLD_LOCAL, why);
        if (handle) dlclose(handle);
        return handle != nullptr;
    }

    // A shell script that writes its word into a FIFO that the test reads (opened for reading
    // and writing, so that it never waits for a reader).
    std::string Script(const std::string& path, const std::string& word) const {
        std::ofstream(path) << "#!/bin/sh\nexec 3<>" << Fifo() << "\necho " << word << " >&3\n";
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string Fifo() const { return folders.Root() + "/said"; }
    // Starts the program and returns what it said ("" when it was not started).
    std::string StartAndHear(const std::string& program, std::string* why = nullptr,
                             const std::vector<std::string>& arguments = {}) const {
        unlink(Fifo().c_str());
        if (mkfifo(Fifo().c_str(), 0600) != 0) return "no fifo";
        const int fd = open(Fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        pid_t pid = 0;
        std::string said;
        if (pf::loader::StartTrustedProgram(program, arguments, &pid, why)) {
            EXPECT_GT(pid, 0);
            // The writer's end closing after its line ends the wait.
            for (bool opened = false;;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 30000) <= 0) break;
                char buffer[64];
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    said.append(buffer, static_cast<std::size_t>(n));
                    opened = true;
                } else if (n == 0 && opened) {
                    break;
                }
            }
        }
        close(fd);
        while (!said.empty() && said.back() == '\n') said.pop_back();
        return said;
    }

    mivtest::TempFolders folders{"miv-loader", {}, false};
    std::string app;
    std::string library;
};

// What the rule says of the library in a child whose account files and name service are the
// test's own (mivtest::RunWithAccounts): "loads" or the refusal, with the account files that the
// rule reads itself set apart from the name service's where they are given. "(no child: why)"
// when there was none.
std::string VerdictWithAccounts(const std::string& library, const std::vector<std::string>& folders,
                                const mivtest::AccountTexts& nameService,
                                const mivtest::AccountTexts* files = nullptr) {
    std::string said, why;
    const bool ran = mivtest::RunWithAccounts(
        nameService, folders,
        [&] {
            std::unique_ptr<mivtest::AccountFiles> apart;
            if (files) apart = std::make_unique<mivtest::AccountFiles>(files->passwd, files->group, files->gshadow);
            std::string refused;
            void* handle = pf::loader::LoadTrustedLibrary(library, RTLD_NOW | RTLD_LOCAL, &refused);
            if (handle) dlclose(handle);
            // The check alone says the same.
            if (pf::loader::IsTrustedFile(library) != (handle != nullptr)) return std::string("(the check differs)");
            return handle ? std::string("loads") : refused;
        },
        &said, &why);
    return ran ? said : "(no child: " + why + ")";
}

// A file or folder that its group may write passes only when the group is the user's private
// group and no source gives it to anybody else; a refusal names the entry that does and its
// source. The accounts are the test's own alone, in the account files and the name service
// alike: none of the machine's, nor one added or removed meanwhile, has a say.
TEST_F(TrustedLibraryTest, AGroupThatMayWriteMustBeTheUsersPrivateGroup) {
    std::string why;
    if (!mivtest::CanRunWithAccounts(&why)) GTEST_SKIP() << why;
    const std::string me = mivtest::AccountFiles::Me();
    ASSERT_FALSE(me.empty());
    const std::string uid = std::to_string(geteuid()), ours = std::to_string(getegid());
    const std::string other = std::to_string(geteuid() + 1);
    const std::string users = "root:x:0:0::/root:/bin/sh\n" + me + ":x:" + uid + ":" + ours + "::/:/bin/sh\n" +
                              "other:x:" + other + ":" + other + "::/:/bin/sh\n";
    const std::string group = me + ":x:" + ours + ":\n";
    const std::string another = std::to_string(getegid() + 7);
    struct Case {
        const char* what;
        mivtest::AccountTexts files;
        std::string refused;  // what made the group not private ("" when it passes)
        // What the name service alone gives, where it differs from the files.
        std::optional<mivtest::AccountTexts> nameService = std::nullopt;
    };
    const Case cases[] = {
        {"a group of no member", {users, group, ""}, ""},
        {"a group of the user alone", {users, me + ":x:" + ours + ":" + me + "\n", ""}, ""},
        {"root beside the user", {users, me + ":x:" + ours + ":" + me + ",root\n", ""}, ""},
        {"a locked shadow entry of the user alone", {users, group, me + ":!:" + me + ":" + me + "\n"}, ""},
        {"a group that only the name service gives", {users, "", ""}, "", mivtest::AccountTexts{users, group, ""}},
        {"another member listed", {users, me + ":x:" + ours + ":" + me + ",other\n", ""},
         "/etc/group lists other as a member of the group " + me},
        {"a member without an account", {users, me + ":x:" + ours + ":someone\n", ""},
         "/etc/group lists someone as a member of the group " + me},
        {"another member listed in a second line", {users, group + "ours-too:x:" + ours + ":other\n", ""},
         "/etc/group gives its number to the group ours-too"},
        {"a second name for the group", {users, group + "ours-too:x:" + ours + ":\n", ""},
         "/etc/group gives its number to the group ours-too"},
        {"another user's primary group",
         {users + "another:x:" + std::to_string(geteuid() + 2) + ":" + ours + "::/:/bin/sh\n", group, ""},
         "/etc/passwd gives it to the account another as its primary group"},
        {"the user's primary group under another name", {users, "ours:x:" + ours + ":\n", ""},
         "/etc/group gives its number to the group ours"},
        {"the user's name for another group", {users, group + me + ":x:" + another + ":\n", ""},
         "/etc/group has another group " + me + ", of gid " + another},
        {"a member listed only in /etc/gshadow", {users, group, me + ":!::other\n"},
         "/etc/gshadow lists other as a member of the group " + me},
        {"an administrator listed in /etc/gshadow", {users, group, me + ":!:other:\n"},
         "/etc/gshadow lists other as an administrator of the group " + me},
        {"a password in /etc/gshadow", {users, group, me + ":$6$salt$hash::\n"},
         "/etc/gshadow gives the group " + me + " a password"},
        {"a password in /etc/group", {users, me + ":$6$salt$hash:" + ours + ":\n", ""},
         "/etc/group gives the group " + me + " a password"},
        {"another member that only the name service lists", {users, group, ""},
         "the name service lists other as a member of the group " + me,
         mivtest::AccountTexts{users, me + ":x:" + ours + ":other\n", ""}},
        {"another account that only the name service has", {users, group, ""},
         "the name service gives it to the account another as its primary group",
         mivtest::AccountTexts{users + "another:x:" + std::to_string(geteuid() + 2) + ":" + ours + "::/:/bin/sh\n",
                               group, ""}},
        {"a group that the name service does not know", {users, group, ""},
         "the name service knows no group of gid " + ours, mivtest::AccountTexts{users, "", ""}},
    };
    for (const bool onFolder : {false, true}) {
        const std::string target = onFolder ? app + "/lib" : library;
        chmod(target.c_str(), 0775);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (onFolder ? ", the folder" : ", the file"));
            EXPECT_EQ(VerdictWithAccounts(library, {folders.Root()}, c.nameService.value_or(c.files),
                                          c.nameService ? &c.files : nullptr),
                      c.refused.empty() ? "loads"
                                        : target + ": other members of its group may change it (" + c.refused + ")");
        }
        chmod(target.c_str(), 0755);
    }
    // Without the group's write right the members do not matter.
    EXPECT_EQ(VerdictWithAccounts(library, {folders.Root()}, {users, me + ":x:" + ours + ":other\n", ""}), "loads");
}

// The group bits of a file with an ACL are its mask: a named user or group may write what the
// private group may. A named user but the user (and root), or a named group but the private
// group, that may write the file or a folder on its way is refused, and the refusal names it,
// in English and in German; an entry that may only read, or whose write right the mask takes,
// passes. So is a clone made under a folder whose default ACL lets another user write: git makes
// its folders and files with all rights, which the default ACL then gives that user. In accounts
// of the test's own.
TEST_F(TrustedLibraryTest, AnACLThatLetsAnotherUserOrGroupWriteIsRefused) {
    std::string why;
    if (!mivtest::CanRunWithAccounts(&why)) GTEST_SKIP() << why;
    using Acl = pf::loader::AclEntry;
    const uid_t me = geteuid();
    const gid_t ours = getegid();
    const uid_t otherUid = me + 1;  // "other" of AccountFiles::Passwd()
    const gid_t otherGid = ours + 1;
    const mivtest::AccountTexts accounts{
        mivtest::AccountFiles::Passwd(),
        mivtest::AccountFiles::Group(false) + "staff:x:" + std::to_string(otherGid) + ":other\n", ""};
    // An ordinary user's child is in a user namespace of its own, where the kernel shows the ids
    // of an ACL but the user's own as 4294967295.
    const bool root = me == 0;
    const std::string otherUser = root ? "other" : "uid 4294967295";
    const std::string otherGroup = root ? "staff" : "gid 4294967295";
    const auto verdict = [&](const std::string& path, std::string* german = nullptr) {
        std::string said;
        const bool ran = mivtest::RunWithAccounts(
            accounts, {folders.Root()},
            [&] {
                pf::loader::Refusal refusal;
                void* handle = pf::loader::LoadTrustedLibrary(path, RTLD_NOW | RTLD_LOCAL, &refusal);
                if (handle) dlclose(handle);
                return handle ? std::string("loads") : refusal.English() + "\n" + refusal.German(path);
            },
            &said, &why);
        if (!ran) return "(no child: " + why + ")";
        const std::size_t end = said.find('\n');
        if (german) *german = end == std::string::npos ? "" : said.substr(end + 1);
        return said.substr(0, end);
    };
    struct Case {
        const char* what;
        std::vector<Acl> users;   // named users
        std::vector<Acl> groups;  // named groups
        std::uint16_t mask;
        std::string refused;  // what the ACL lets ("" when it passes)
    };
    const Case cases[] = {
        {"another user who may write", {{Acl::User, 7, otherUid}}, {}, 7, "user " + otherUser},
        {"another group that may write", {}, {{Acl::Group, 6, otherGid}}, 7, "group " + otherGroup},
        {"another user who may only read", {{Acl::User, 5, otherUid}}, {}, 7, ""},
        {"another user whose write right the mask takes", {{Acl::User, 7, otherUid}}, {}, 5, ""},
        {"the user named", {{Acl::User, 7, me}}, {}, 7, ""},
        {"the private group named", {}, {{Acl::Group, 7, ours}}, 7, ""},
    };
    for (const bool onFolder : {false, true}) {
        const std::string target = onFolder ? app + "/lib" : library;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (onFolder ? ", the folder" : ", the file"));
            std::vector<Acl> acl{{Acl::UserObject, 7, 0}};
            acl.insert(acl.end(), c.users.begin(), c.users.end());
            acl.push_back({Acl::GroupObject, 5, 0});
            acl.insert(acl.end(), c.groups.begin(), c.groups.end());
            acl.push_back({Acl::Mask, c.mask, 0});
            acl.push_back({Acl::Other, 5, 0});
            ASSERT_TRUE(mivtest::SetAcl(target, acl)) << std::strerror(errno);
            // The kernel took it: the group bits are the mask.
            struct stat st {};
            ASSERT_EQ(stat(target.c_str(), &st), 0);
            EXPECT_EQ((st.st_mode >> 3) & 7, c.mask);
            std::string german;
            EXPECT_EQ(verdict(library, &german),
                      c.refused.empty() ? "loads"
                                        : target + ": other users may change it (the ACL lets " + c.refused +
                                              " write)");
            if (c.refused == "user " + otherUser) {
                const std::string subject = onFolder ? "der Ordner " + target + " darf laut seiner"
                                                     : std::string("die Datei darf laut ihrer");
                const std::string named = root ? otherUser : "mit der Nummer 4294967295";
                EXPECT_EQ(german, library + " wird nicht geladen: " + subject +
                                      " Zugriffsliste (ACL) auch vom Benutzer " + named +
                                      " geändert werden; ein Programm lädt nur Dateien, die nur Sie oder root ändern "
                                      "können: nehmen Sie ihm das Schreibrecht (setfacl -x u:" +
                                      (root ? otherUser : "4294967295") + " " + target + ")");
            }
            ASSERT_EQ(removexattr(target.c_str(), "system.posix_acl_access"), 0);
            chmod(target.c_str(), 0755);
        }
    }
    // A clone under a folder whose default ACL lets another user write.
    const std::string repository = folders.Root() + "/repository", projects = folders.Root() + "/projects";
    for (const std::string& folder : {repository, projects}) ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(mivtest::SetAcl(projects,
                                {{Acl::UserObject, 7, 0}, {Acl::User, 7, otherUid}, {Acl::GroupObject, 5, 0},
                                 {Acl::Mask, 7, 0}, {Acl::Other, 5, 0}},
                                true))
        << std::strerror(errno);
    fs::copy_file(kLibrary, repository + "/x.so");
    chmod((repository + "/x.so").c_str(), 0755);
    std::string output;
    const std::string git = "git", at = "-C";
    ASSERT_EQ(mivtest::RunHere({git, at, repository, "init", "-q"}, &output), 0) << output;
    ASSERT_EQ(mivtest::RunHere({git, at, repository, "add", "x.so"}, &output), 0) << output;
    ASSERT_EQ(mivtest::RunHere({git, at, repository, "-c", "user.name=miv", "-c", "user.email=miv@example.invalid",
                                "commit", "-q", "-m", "x"},
                               &output),
              0)
        << output;
    ASSERT_EQ(mivtest::RunHere({git, "clone", "-q", "--no-local", repository, projects + "/clone"}, &output), 0)
        << output;
    EXPECT_EQ(verdict(projects + "/clone/x.so"),
              projects + "/clone: other users may change it (the ACL lets user " + otherUser + " write)");
    // The folder with the default ACL itself passes (its own ACL lets nobody else write), and so
    // does a file made there without the group's write right, which the mask then lacks too.
    ASSERT_EQ(mivtest::RunHere({"cp", kLibrary, projects + "/x.so"}, &output), 0) << output;
    EXPECT_EQ(verdict(projects + "/x.so"), "loads");
}

// A path that holds what a terminal takes as a command (a folder named so that its name sets the
// terminal's title and clears the screen) is shown escaped in the refusal, in English and in
// German alike, as is a byte that is not part of valid UTF-8; a backslash is doubled, so that
// the escapes say which bytes the name has, and printable UTF-8 stays as it is.
TEST_F(TrustedLibraryTest, ARefusalShowsTheControlCharactersOfAPathEscaped) {
    struct Case {
        const char* what;
        std::string name;   // of a folder that others may write
        std::string shown;  // as the refusal shows it
    };
    const Case cases[] = {
        {"a title and a cleared screen", "\033]0;mine\007\033[2J", "\\033]0;mine\\007\\033[2J"},
        {"a line end, a tab and a DEL", "a\nb\tc\177", "a\\012b\\011c\\177"},
        {"bytes that are not UTF-8", "\xff-\xc3(-\xc0\xaf-\xed\xa0\x80", "\\377-\\303(-\\300\\257-\\355\\240\\200"},
        {"a C1 control in UTF-8", "\xc2\x9b" "2J", "\\302\\2332J"},
        {"a backslash", "a\\033", "a\\\\033"},
        {"umlauts and other printable UTF-8", "Übung-Grüße-€-😀", "Übung-Grüße-€-😀"},
    };
    const std::string rule = "; ein Programm lädt nur Dateien, die nur Sie oder root ändern können: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = folders.Root() + "/" + c.name, shown = folders.Root() + "/" + c.shown;
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
        const std::string file = folder + "/x.so";
        fs::copy_file(kLibrary, file);
        pf::loader::Refusal refusal;
        EXPECT_EQ(pf::loader::LoadTrustedLibrary(file, RTLD_NOW | RTLD_LOCAL, &refusal), nullptr);
        EXPECT_EQ(refusal.path, folder) << "the refusal itself keeps the path as it is";
        EXPECT_EQ(refusal.English(), shown + ": other users may change it");
        EXPECT_EQ(refusal.German(file), shown + "/x.so wird nicht geladen: der Ordner " + shown +
                                            " darf von allen Benutzern geändert werden" + rule +
                                            "nehmen Sie den anderen das Schreibrecht (chmod o-w " + shown + ")");
        std::string why;
        EXPECT_FALSE(Loads(file, &why));
        EXPECT_EQ(why, shown + ": other users may change it");
    }
}

// Runs the body on a thread of its own, which ThreadAccounts needs (its namespace ends with it).
void OnItsOwnThread(const std::function<void()>& body) { std::thread(body).join(); }

// Lines of the account files in other forms than the system's tools write, beside this user's
// private group: the C library may read them otherwise than a split at the colons, and reads
// some of them as giving the group to another account ("other").
struct OddLine {
    const char* what;
    const char* file;  // passwd, group or gshadow
    std::string line;
    bool givesOtherTheGroup;  // by the C library's reading
};
constexpr unsigned kOtherUidOffset = 3;  // the uid of "other" in the passwd lines: ours + 3

std::vector<OddLine> OddLines(const std::string& me) {
    const gid_t gid = getegid();
    const std::string ours = std::to_string(gid), other = std::to_string(geteuid() + kOtherUidOffset);
    // The gid with a minus sign that strtoul turns back into it.
    const std::string negative = "-" + std::to_string(0UL - gid);
    return {
        {"blanks before a gid", "group", "odd:x: " + ours + ":other", true},
        {"a plus sign before a gid", "group", "odd:x:+" + ours + ":other", true},
        {"a minus sign before a gid", "group", "odd:x:" + negative + ":other", true},
        {"leading zeros in a gid", "group", "odd:x:0" + ours + ":other", true},
        {"a blank after a gid", "group", "odd:x:" + ours + " :other", false},
        {"blanks before the line", "group", "  odd:x:" + ours + ":other", true},
        {"a tab before the line", "group", "\todd:x:" + ours + ":other", true},
        {"a blank before a member", "group", "odd:x:" + ours + ": other", true},
        {"a doubled comma", "group", "odd:x:" + ours + ":" + me + ",,other", true},
        {"a compat line with an empty gid", "group", "+odd:x::other", gid == 0},
        {"a minus compat line with an empty gid", "group", "-odd:x::other", gid == 0},
        {"an empty gid", "group", "odd:x::other", false},
        {"no members field", "group", "odd:x:" + ours, false},
        {"a field too many", "group", "odd:x:" + ours + ":" + me + ":other", false},
        {"a carriage return", "group", "odd:x:" + ours + ":other\r", false},
        {"a NUL byte", "group", "odd:x:" + ours + ":" + me + std::string(1, '\0') + "other", false},
        {"a blank in a name", "group", "odd one:x:" + ours + ":other", true},
        {"blanks before a primary gid", "passwd", "other:x:" + other + ": " + ours + "::/:/bin/sh", true},
        {"a plus sign before a primary gid", "passwd", "other:x:" + other + ":+" + ours + "::/:/bin/sh", true},
        {"a plus sign before a uid", "passwd", "other:x:+" + other + ":" + ours + "::/:/bin/sh", true},
        {"a compat account with an empty gid", "passwd", "+other:x:" + other + ":::/:/bin/sh", gid == 0},
        {"an account without its last fields", "passwd", "other:x:" + other + ":" + ours, true},
        {"blanks before an account", "passwd", " other:x:" + other + ":" + ours + "::/:/bin/sh", true},
        {"a blank before a shadow member", "gshadow", me + ":!:: other", false},
        {"blanks before a shadow line", "gshadow", " " + me + ":!::other", false},
        {"a shadow line without its members field", "gshadow", me + ":!:", false},
    };
}

// Every such line, beside a private group that passes without it, is refused, and the refusal
// names its file.
TEST_F(TrustedLibraryTest, AnAccountLineInAnotherFormThanTheSystemsToolsWriteIsRefused) {
    std::string why;
    if (!mivtest::CanRunWithAccounts(&why)) GTEST_SKIP() << why;
    const std::string me = mivtest::AccountFiles::Me();
    ASSERT_FALSE(me.empty());
    const std::string ours = std::to_string(getegid());
    const std::string users =
        "root:x:0:0::/root:/bin/sh\n" + me + ":x:" + std::to_string(geteuid()) + ":" + ours + "::/:/bin/sh\n";
    const std::string group = me + ":x:" + ours + ":\n";
    const std::string gshadow = me + ":!::\n";
    chmod(library.c_str(), 0775);
    EXPECT_EQ(VerdictWithAccounts(library, {folders.Root()}, {users, group, gshadow}), "loads");
    for (const OddLine& c : OddLines(me)) {
        SCOPED_TRACE(c.what);
        const std::string file = c.file;
        const mivtest::AccountTexts accounts{users + (file == "passwd" ? c.line + "\n" : ""),
                                             group + (file == "group" ? c.line + "\n" : ""),
                                             gshadow + (file == "gshadow" ? c.line + "\n" : "")};
        EXPECT_EQ(VerdictWithAccounts(library, {folders.Root()}, accounts),
                  library + ": other members of its group may change it (/etc/" + file +
                      " has a line in another form than the system's tools write)");
    }
}

// What makes those lines doors: in the files that the name service reads (the test's own), the C
// library reads the lines that the table marks as giving "other" the user's group, and the rule,
// which asks the C library too, refuses the group there as well.
TEST_F(TrustedLibraryTest, TheCLibraryReadsSuchLinesAsGivingTheGroupToAnother) {
    std::string why;
    if (!mivtest::CanRunWithAccounts(&why)) GTEST_SKIP() << why;
    const std::string me = mivtest::AccountFiles::Me();
    const gid_t gid = getegid();
    const uid_t other = geteuid() + kOtherUidOffset;
    const std::string ours = std::to_string(gid);
    const std::string users =
        "root:x:0:0::/root:/bin/sh\n" + me + ":x:" + std::to_string(geteuid()) + ":" + ours + "::/:/bin/sh\n";
    const std::string group = me + ":x:" + ours + ":\n";
    chmod(library.c_str(), 0775);
    EXPECT_EQ(VerdictWithAccounts(library, {folders.Root()}, {users, group, ""}), "loads");
    for (const OddLine& c : OddLines(me)) {
        if (!c.givesOtherTheGroup) continue;
        SCOPED_TRACE(c.what);
        const std::string file = c.file;
        std::string said;
        ASSERT_TRUE(mivtest::RunWithAccounts(
            {users + (file == "passwd" ? c.line + "\n" : ""), group + (file == "group" ? c.line + "\n" : ""), ""},
            {folders.Root()},
            [&] {
                bool given = false;
                if (file == "group") {
                    setgrent();
                    while (const struct group* g = getgrent())
                        for (char** m = g->gr_mem; m && *m; ++m)
                            given |= g->gr_gid == gid && std::string(*m) == "other";
                    endgrent();
                } else {
                    setpwent();
                    while (const struct passwd* p = getpwent()) given |= p->pw_gid == gid && p->pw_uid == other;
                    endpwent();
                }
                return std::string(given ? "given" : "not given") + ", " + (Loads(library) ? "loads" : "refused");
            },
            &said, &why))
            << why;
        EXPECT_EQ(said, "given, refused");
    }
}

// Members that only /etc/gshadow or the name service know, in the system's own files and name
// service (in a namespace of the test's own): a user listed only in /etc/gshadow takes the
// group with sg and no password; an account of systemd's user database, which only nss-systemd
// gives, has the group as primary group.
TEST_F(TrustedLibraryTest, AMemberThatOnlyGshadowOrTheNameServiceKnowsIsSeen) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    const std::string me = mivtest::AccountFiles::Me();
    const std::string stranger = "mivgs" + std::to_string(getpid());
    chmod(library.c_str(), 0775);
    enum class Door { None, GshadowMember, GshadowAdministrator, UserRecord };
    const struct {
        const char* what;
        Door door;
        std::string refused;  // what made the group not private ("" when it passes)
    } cases[] = {
        {"the user's private group alone", Door::None, ""},
        {"a member listed only in /etc/gshadow", Door::GshadowMember,
         "/etc/gshadow lists " + stranger + " as a member of the group " + me},
        {"an administrator listed only in /etc/gshadow", Door::GshadowAdministrator,
         "/etc/gshadow lists " + stranger + " as an administrator of the group " + me},
        {"an account of the user database whose primary group it is", Door::UserRecord,
         "the name service gives it to the account " + stranger + " as its primary group"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OnItsOwnThread([&] {
            mivtest::ThreadAccounts accounts;
            ASSERT_TRUE(accounts.Ok()) << accounts.Error();
            const uid_t uid = mivtest::ThreadAccounts::FreeId(62000);
            switch (c.door) {
            case Door::None:
                break;
            case Door::GshadowMember:
            case Door::GshadowAdministrator:
                ASSERT_TRUE(accounts.Add("passwd", stranger + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) +
                                                       "::/:/bin/sh\n"));
                ASSERT_TRUE(accounts.Replace("gshadow", me,
                                             me + (c.door == Door::GshadowMember ? ":*::" : ":*:") + stranger +
                                                 (c.door == Door::GshadowMember ? "" : ":")));
                break;
            case Door::UserRecord: {
                ASSERT_TRUE(accounts.AddUserRecord(stranger, uid, getegid()));
                const passwd* known = getpwnam(stranger.c_str());
                ASSERT_NE(known, nullptr) << "nss-systemd does not give the record";
                EXPECT_EQ(known->pw_gid, getegid());
                break;
            }
            }
            std::string why;
            EXPECT_EQ(Loads(library, &why), c.refused.empty()) << why;
            if (!c.refused.empty()) {
                EXPECT_EQ(why, library + ": other members of its group may change it (" + c.refused + ")");
            }
        });
    }
}

// The real account files: the group of a file of root's that root's group may write has no
// other member on this system, and a group that is not one of the user's never passes.
TEST_F(TrustedLibraryTest, TheSystemsAccountsDecideAndAGroupNotTheUsersNeverPasses) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    chmod(library.c_str(), 0775);
    EXPECT_TRUE(Loads(library, &why)) << why;
    ASSERT_EQ(chown(library.c_str(), 0, mivtest::kOtherGid), 0);
    chmod(library.c_str(), 0775);
    mivtest::AccountFiles accounts(mivtest::AccountFiles::Passwd(), "nogroup:x:" + std::to_string(mivtest::kOtherGid) + ":\n");
    EXPECT_FALSE(Loads(library, &why));
    EXPECT_EQ(why, library + ": other members of its group may change it (it is not the primary group of " +
                       mivtest::AccountFiles::Me() + ")");
}

TEST_F(TrustedLibraryTest, EveryFolderOfTheRealPathCounts) {
    const std::string link = folders.Root() + "/link";
    ASSERT_EQ(symlink((app + "/lib").c_str(), link.c_str()), 0);
    struct Case {
        const char* what;
        std::string path;
        std::string open;  // a folder others may then write
        bool passes;
        std::string why;
    };
    const Case cases[] = {
        {"all folders safe", library, "", true, ""},
        {"through a link", link + "/x.so", "", true, ""},
        {"the top folder of the test open", library, folders.Root(), false, folders.Root() + ": other users may change it"},
        {"a folder above, through a link", link + "/x.so", app, false, app + ": other users may change it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.open.empty()) chmod(c.open.c_str(), 0777);
        std::string why;
        EXPECT_EQ(Loads(c.path, &why), c.passes) << why;
        EXPECT_EQ(why, c.why);
        if (!c.open.empty()) chmod(c.open.c_str(), 0755);
    }
    // A sticky folder everybody may write keeps others from replacing what is ours.
    chmod(folders.Root().c_str(), 01777);
    EXPECT_TRUE(Loads(library));
    chmod(folders.Root().c_str(), 0755);
}

TEST_F(TrustedLibraryTest, ALinkAsTheFileItselfIsFollowedOnlyWhenAllowed) {
    const std::string link = app + "/beside.so";
    ASSERT_EQ(symlink(library.c_str(), link.c_str()), 0);
    EXPECT_TRUE(Loads(link));
    std::string why;
    void* handle = pf::loader::LoadTrustedLibrary(link, RTLD_NOW, &why, pf::loader::FinalLink::Refuse);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(why, link + ": not a regular file");
    // A link among the folders is resolved, and the real folders are checked.
    handle = pf::loader::LoadTrustedLibrary(folders.Root() + "/app/../app/lib/x.so", RTLD_NOW, &why,
                                            pf::loader::FinalLink::Refuse);
    EXPECT_NE(handle, nullptr) << why;
    if (handle) dlclose(handle);
}

// A folder swapped for one that others may change: what was checked is what is loaded, and the
// next load, through the swapped folder, is refused.
TEST_F(TrustedLibraryTest, ASwappedParentFolderNeverPutsAnotherLibraryInPlace) {
    const std::string open = folders.Root() + "/open";
    fs::create_directories(open);
    chmod(open.c_str(), 0777);
    fs::copy_file(kOtherLibrary, open + "/x.so");
    const auto swap = [&] {
        fs::rename(app + "/lib", app + "/lib.checked");
        fs::create_directory_symlink(open, app + "/lib");
    };
    pf::loader::SetBeforeUseHookForTest(swap);
    std::string why;
    void* handle = pf::loader::LoadTrustedLibrary(library, RTLD_NOW | RTLD_LOCAL, &why);
    pf::loader::SetBeforeUseHookForTest({});
    ASSERT_NE(handle, nullptr) << why;
    EXPECT_NE(dlsym(handle, kAnswer), nullptr) << "another library than the checked one was loaded";
    dlclose(handle);
    EXPECT_FALSE(Loads(library, &why));
    EXPECT_EQ(why, open + ": other users may change it");
}

TEST_F(TrustedLibraryTest, ASwappedParentFolderNeverStartsAnotherProgram) {
    const std::string program = Script(app + "/lib/daemon", "checked");
    const std::string open = folders.Root() + "/open";
    fs::create_directories(open);
    chmod(open.c_str(), 0777);
    Script(open + "/daemon", "swapped");
    pf::loader::SetBeforeUseHookForTest([&] {
        fs::rename(app + "/lib", app + "/lib.checked");
        fs::create_directory_symlink(open, app + "/lib");
    });
    std::string why;
    EXPECT_EQ(StartAndHear(program, &why), "checked") << why;
    pf::loader::SetBeforeUseHookForTest({});
    EXPECT_EQ(StartAndHear(program, &why), "");
    EXPECT_EQ(why, open + ": other users may change it");
}

TEST_F(TrustedLibraryTest, AProgramIsStartedOnlyUnderTheSameRule) {
    // A program proper as well as a script.
    const std::string binary = app + "/lib/true";
    fs::copy_file("/bin/true", binary);
    chmod(binary.c_str(), 0755);
    pid_t pid = 0;
    std::string why;
    EXPECT_TRUE(pf::loader::StartTrustedProgram(binary, {"-start"}, &pid, &why)) << why;
    EXPECT_GT(pid, 0);

    const std::string program = Script(app + "/lib/daemon", "started");
    EXPECT_EQ(StartAndHear(program, &why), "started") << why;
    EXPECT_FALSE(pf::loader::StartTrustedProgram(app + "/lib/none", {}, nullptr, &why));
    EXPECT_EQ(why, app + "/lib/none: not there");
    // The group that may write it, shared with another user or the user's alone, in accounts of
    // the test's own.
    if (!mivtest::CanRunWithAccounts(&why)) GTEST_SKIP() << why;
    chmod(program.c_str(), 0775);
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared" : "the user's alone");
        std::string said;
        ASSERT_TRUE(mivtest::RunWithAccounts(
            {mivtest::AccountFiles::Passwd(), mivtest::AccountFiles::Group(shared), ""}, {folders.Root()},
            [&] {
                std::string refused = "(none)";
                const std::string heard = StartAndHear(program, &refused);
                const bool started = pf::loader::StartTrustedProgram(program, {}, nullptr, nullptr);
                const int error = errno;
                return heard + "|" + refused + "|" + (started ? "started" : std::strerror(error));
            },
            &said, &why))
            << why;
        const std::string refused = program + ": other members of its group may change it (/etc/group lists other "
                                              "as a member of the group " + mivtest::AccountFiles::Me() + ")";
        EXPECT_EQ(said, shared ? "|" + refused + "|" + std::strerror(EACCES) : "started|(none)|started");
    }
}

// A text file of the test's with the mode given.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0755) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// A script runs in its interpreter as the user: each interpreter of the chain passes the rule,
// the chain is no longer than the kernel follows, and it ends in an ELF program.
TEST_F(TrustedLibraryTest, AScriptStartsOnlyWhenEachOfItsInterpretersPassesTheRule) {
    const std::string lib = app + "/lib";
    const std::string open = folders.Root() + "/open";  // others may write it
    fs::create_directories(open);
    chmod(open.c_str(), 0777);
    // Each interpreter that must not run says so if it does.
    Script(open + "/sh", "intruder");
    Script(lib + "/writable", "intruder");
    chmod((lib + "/writable").c_str(), 0777);
    WriteFile(lib + "/mid", "#!" + open + "/sh\n");
    WriteFile(lib + "/words", "no program, no script\n");
    // Scripts in a row: each one's interpreter is the one before it; the first speaks.
    Script(lib + "/chain1", "chained");
    for (int i = 2; i <= 6; ++i)
        WriteFile(lib + "/chain" + std::to_string(i), "#!" + lib + "/chain" + std::to_string(i - 1) + "\n");
    const std::string daemon = lib + "/daemon";
    const std::string refused = daemon + ": its interpreter is refused: ";
    struct Case {
        const char* what;
        std::string firstLine;
        std::string why;  // "" when it starts
    };
    const Case cases[] = {
        {"an interpreter in a folder others may write", "#!" + open + "/sh", refused + open + ": other users may change it"},
        {"an interpreter that others may write", "#!" + lib + "/writable",
         refused + lib + "/writable: other users may change it"},
        {"an interpreter whose own one is in a folder others may write", "#!" + lib + "/mid",
         refused + lib + "/mid: its interpreter is refused: " + open + ": other users may change it"},
        {"an interpreter that is not there", "#!" + lib + "/none", refused + lib + "/none: not there"},
        {"an interpreter that is neither a program nor a script", "#! " + lib + "/words -x",
         refused + lib + "/words: neither an ELF program nor a script"},
        {"a line that names no interpreter", "#! \t ", daemon + ": its first line names no interpreter"},
        {"an interpreter's name longer than the kernel reads", "#!/" + std::string(300, 'x'),
         daemon + ": its first line is too long"},
        {"five interpreters in a row", "#!" + lib + "/chain4", ""},
        {"six interpreters in a row", "#!" + lib + "/chain5", daemon + ": more interpreters in a row than the kernel follows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(daemon, c.firstLine + "\necho daemon\n");
        std::string why = "(none)";
        EXPECT_EQ(StartAndHear(daemon, &why), c.why.empty() ? "chained" : "") << "what ran";
        EXPECT_EQ(why, c.why.empty() ? "(none)" : c.why);
        if (!c.why.empty()) {
            EXPECT_FALSE(pf::loader::StartTrustedProgram(daemon, {}, nullptr, nullptr));
            EXPECT_EQ(errno, EACCES);
        }
    }
    WriteFile(daemon, "echo no line of an interpreter\n");
    std::string why;
    EXPECT_EQ(StartAndHear(daemon, &why), "");
    EXPECT_EQ(why, daemon + ": neither an ELF program nor a script");
}

// The interpreter runs from its checked descriptor (one put in its place after the check does not
// run) and gets what the kernel would give it: its argument, the script's name, which reads the
// checked script, and the caller's arguments.
TEST_F(TrustedLibraryTest, TheInterpreterThatWasCheckedIsTheOneThatRuns) {
    const std::string lib = app + "/lib";
    WriteFile(lib + "/interpreter", "#!/bin/sh\nexec 3<>" + Fifo() +
                                        "\nprintf '%s\\n' \"$1\" \"$3\" \"$4\" >&3\nsed -n 2p \"$2\" >&3\n");
    Script(lib + "/other", "swapped");
    const std::string daemon = lib + "/daemon";
    WriteFile(daemon, "#!" + lib + "/interpreter  -x  y \t\n# the daemon's own text\n");
    pf::loader::SetBeforeUseHookForTest([&] { fs::rename(lib + "/other", lib + "/interpreter"); });
    std::string why;
    EXPECT_EQ(StartAndHear(daemon, &why, {"a b", "c"}), "-x  y\na b\nc\n# the daemon's own text") << why;
    pf::loader::SetBeforeUseHookForTest({});
    EXPECT_EQ(StartAndHear(daemon, &why), "swapped") << "the interpreter in its place now, which passes too";
}

// What a program says on its standard output when run through exec (the kernel's own start,
// by path) or the trusted start; "(not run)" when it was not.
std::string Output(const std::function<int()>& exec) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "(no pipe)";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        exec();
        _exit(127);
    }
    close(out[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "(not run)" : said;
}

// The interpreter's name and argument, from the lines the kernel takes and those it refuses: the
// trusted start gives the interpreter what the kernel's own start gives it (but the script's name,
// which is its descriptor's).
TEST_F(TrustedLibraryTest, AScriptLineIsReadAsTheKernelReadsIt) {
    const std::string echo = "/bin/echo";
    const std::string daemon = app + "/lib/daemon";
    const std::string cases[] = {
        "#!" + echo + "\n",
        "#!" + echo + " a b  \n",
        "#!  " + echo + "\t a\tb \t\n",
        "#!" + echo + " x\r\n",
        "#!" + echo,
        std::string("#!") + echo + " a" + std::string(1, '\0') + "b\n",
        std::string("#!") + echo + std::string(1, '\0') + " x\n",
        std::string("#!") + echo + " a \t" + std::string(1, '\0') + "b\n",
        "#!" + echo + " " + std::string(300, 'y'),
        "#!" + echo + " " + std::string(300, 'y') + "\n",
        "#!" + echo + " " + std::string(243, 'y') + "\n",  // the line end is the last byte read
        "#!" + echo + " " + std::string(244, 'y') + "\n",  // and the first one not read
        "#!\n",
        "#!   \t\n",
        "#!" + std::string(300, ' '),
        "#!/" + std::string(300, 'x'),
    };
    for (const std::string& line : cases) {
        SCOPED_TRACE(line.substr(0, 40));
        WriteFile(daemon, line);
        const std::string kernel = Output([&] {
            char* const argv[] = {const_cast<char*>(daemon.c_str()), const_cast<char*>("c d"), nullptr};
            return execv(daemon.c_str(), argv);
        });
        std::string ours = Output([&] {
            pf::loader::TrustedProgram program;
            return program.Open(daemon, {daemon, "c d"}) ? program.Exec(environ) : -1;
        });
        // The script's name: its path for the kernel, its descriptor's for the trusted start.
        const std::size_t name = ours.find("/dev/fd/");
        if (name != std::string::npos) ours.replace(name, ours.find(' ', name) - name, daemon);
        EXPECT_EQ(ours, kernel);
    }
}

// Each load goes through a descriptor's name; a library loaded earlier under a name of the same
// number is never handed out for another file.
TEST_F(TrustedLibraryTest, TwoLibrariesLoadedOneAfterTheOtherAreTwo) {
    const std::string second = app + "/lib/y.so";
    fs::copy_file(kOtherLibrary, second);
    void* first = pf::loader::LoadTrustedLibrary(library, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(first, nullptr);
    void* other = pf::loader::LoadTrustedLibrary(second, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(first, other);
    EXPECT_EQ(dlsym(other, kAnswer), nullptr);
    // The same file again is the same library.
    void* again = pf::loader::LoadTrustedLibrary(library, RTLD_NOW | RTLD_LOCAL);
    EXPECT_EQ(again, first);
    for (void* h : {first, other, again})
        if (h) dlclose(h);
}

// The name of the user the tests give files away to, as a refusal names it.
std::string OtherUserName() {
    const passwd* entry = getpwuid(mivtest::kOtherUid);
    return entry ? entry->pw_name : "uid " + std::to_string(mivtest::kOtherUid);
}

// A link on the way counts, with every folder up to it and every folder of what it leads to: a
// link in a folder that others may write, in a sticky folder of another user, or another user's
// link in a sticky folder of root's (as /tmp) is refused, for a library, a program and a script's
// interpreter alike, as the file itself and as a folder on its way; the user's own link in the
// user's own folder leads on.
TEST_F(TrustedLibraryTest, ALinkOnTheWayCountsAsTheFoldersUpToItDo) {
    const std::string lib = app + "/lib";
    const bool root = geteuid() == 0;
    const std::string open = folders.Root() + "/open";      // every user may write it
    const std::string theirs = folders.Root() + "/theirs";  // sticky, another user's
    const std::string shared = folders.Root() + "/shared";  // sticky, as /tmp
    const std::string own = folders.Root() + "/own";        // the user's own
    for (const auto& [folder, mode] : {std::pair{open, 0777}, {theirs, 01777}, {shared, 01777}, {own, 0755}}) {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chmod(folder.c_str(), static_cast<mode_t>(mode)), 0);
    }
    if (root) {
        ASSERT_EQ(chown(theirs.c_str(), mivtest::kOtherUid, mivtest::kOtherGid), 0);
    }
    // What the links lead to: the library, a program and an interpreter, each of which says so
    // when it runs.
    Script(lib + "/daemon", "started");
    Script(lib + "/interpreter", "interpreted");
    const std::string uses = lib + "/uses";  // a script whose interpreter is reached through a link
    const std::string other = OtherUserName();
    struct Case {
        const char* what;
        std::string folder;
        bool theirLink;      // the link is another user's
        bool relative;       // the link leads on relative to its own folder
        bool refusesTheLink;  // the refusal names the link, not its folder
        bool passes;
        std::string why;     // what is wrong with the folder or the link
    };
    const Case cases[] = {
        {"a link in a folder others may write", open, false, false, false, false, ": other users may change it"},
        {"a link in a sticky folder of another user", theirs, false, false, false, false,
         ": other users may change it (its owner is " + other + ")"},
        {"another user's link in a sticky folder of root's", shared, true, false, true, false,
         ": other users may change it (its owner is " + other + ")"},
        {"the user's own link in the user's own folder", own, false, true, false, true, ""},
        {"the user's own link in a sticky folder", shared, false, false, false, true, ""},
    };
    for (const Case& c : cases) {
        if ((c.theirLink || c.folder == theirs) && !root) continue;  // only root gives a file away
        for (const bool asFolder : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (asFolder ? ", to the folder" : ", to the file"));
            // The link, as the file itself or as the folder that holds it; the path through it.
            const std::string link = c.folder + (asFolder ? "/lib" : "/link");
            const std::string target = c.relative ? "../app/lib" : lib;
            const auto through = [&](const std::string& name) {
                if (asFolder) return link + "/" + name;
                unlink(link.c_str());
                EXPECT_EQ(symlink((target + "/" + name).c_str(), link.c_str()), 0);
                if (c.theirLink) {
                    EXPECT_EQ(lchown(link.c_str(), mivtest::kOtherUid, mivtest::kOtherGid), 0);
                }
                return link;
            };
            if (asFolder) {
                ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
                if (c.theirLink) {
                    ASSERT_EQ(lchown(link.c_str(), mivtest::kOtherUid, mivtest::kOtherGid), 0);
                }
            }
            const std::string refused = c.passes ? "" : (c.refusesTheLink ? link : c.folder) + c.why;
            std::string why = "(none)";
            const std::string library = through("x.so");
            EXPECT_EQ(Loads(library, &why), c.passes) << why;
            EXPECT_EQ(why, c.passes ? "(none)" : refused);
            EXPECT_EQ(pf::loader::IsTrustedFile(library), c.passes);
            why = "(none)";
            EXPECT_EQ(StartAndHear(through("daemon"), &why), c.passes ? "started" : "");
            EXPECT_EQ(why, c.passes ? "(none)" : refused);
            why = "(none)";
            WriteFile(uses, "#!" + through("interpreter") + "\n");
            EXPECT_EQ(StartAndHear(uses, &why), c.passes ? "interpreted" : "");
            EXPECT_EQ(why, c.passes ? "(none)" : uses + ": its interpreter is refused: " + refused);
            unlink(link.c_str());
        }
    }
}

// Links in a row count each in turn, and no more of them are followed than the kernel follows.
TEST_F(TrustedLibraryTest, LinksInARowCountEachInTurn) {
    const std::string open = folders.Root() + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    // The user's own link leads to one in a folder that others may write, which leads on.
    ASSERT_EQ(symlink(library.c_str(), (open + "/second").c_str()), 0);
    ASSERT_EQ(symlink((open + "/second").c_str(), (app + "/first").c_str()), 0);
    std::string why;
    EXPECT_FALSE(Loads(app + "/first", &why));
    EXPECT_EQ(why, open + ": other users may change it");
    // 40 links in a row are followed, the 41st is not; a loop ends the same way.
    std::string to = library;
    for (int i = 1; i <= 41; ++i) {
        const std::string link = app + "/lib/l" + std::to_string(i);
        ASSERT_EQ(symlink(to.c_str(), link.c_str()), 0);
        to = link;
    }
    EXPECT_TRUE(Loads(app + "/lib/l40", &why)) << why;
    EXPECT_FALSE(Loads(app + "/lib/l41", &why));
    EXPECT_EQ(why, app + "/lib/l41: more links in a row than the kernel follows");
    ASSERT_EQ(symlink("loop", (app + "/lib/loop").c_str()), 0);
    EXPECT_FALSE(Loads(app + "/lib/loop", &why));
    EXPECT_EQ(why, app + "/lib/loop: more links in a row than the kernel follows");
}

// The door such a link opened: another user's link, in a folder where they may put one, to a
// trusted program (env, which runs the script it is given again, by its descriptor's name, so
// that the kernel reads the script's first line anew) passed the check; swapped after it for a
// link to that user's own program, it had the start run their program as the user. Now the start
// is refused before anything could be swapped.
TEST_F(TrustedLibraryTest, ALinkSwappedAfterTheCheckNeverRunsAnotherUsersProgram) {
    const std::string open = folders.Root() + "/open";      // every user may write it
    const std::string shared = folders.Root() + "/shared";  // sticky, as /tmp
    for (const auto& [folder, mode] : {std::pair{open, 0777}, {shared, 01777}}) {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chmod(folder.c_str(), static_cast<mode_t>(mode)), 0);
    }
    const std::string intruder = Script(open + "/intruder", "intruder");
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        std::string folder;
        bool theirs;  // the link is another user's, and they swap it
        std::string why;
    };
    const Case cases[] = {
        {"a link in a folder others may write", open, false, open + ": other users may change it"},
        {"another user's link in a sticky folder", shared, true,
         shared + "/env: other users may change it (its owner is " + OtherUserName() + ")"},
    };
    for (const Case& c : cases) {
        if (c.theirs && !root) continue;  // only root gives a file away
        SCOPED_TRACE(c.what);
        const std::string link = c.folder + "/env";
        ASSERT_EQ(symlink("/usr/bin/env", link.c_str()), 0);
        if (c.theirs) {
            ASSERT_EQ(lchown(link.c_str(), mivtest::kOtherUid, mivtest::kOtherGid), 0);
        }
        const std::string daemon = app + "/lib/daemon";
        WriteFile(daemon, "#!" + link + "\n");
        bool swapped = false;
        pf::loader::SetBeforeUseHookForTest([&] {
            const auto swap = [&] {
                const std::string next = link + ".next";
                return symlink(intruder.c_str(), next.c_str()) == 0 && rename(next.c_str(), link.c_str()) == 0 ? 0 : 1;
            };
            swapped = (c.theirs ? mivtest::RunAsOtherUser(swap) : swap()) == 0;
        });
        std::string why;
        EXPECT_EQ(StartAndHear(daemon, &why), "") << "another user's program ran";
        pf::loader::SetBeforeUseHookForTest({});
        EXPECT_FALSE(swapped) << "the start went on past the check";
        EXPECT_EQ(why, daemon + ": its interpreter is refused: " + c.why);
        unlink(link.c_str());
    }
}

// What the kernel would not run is not started: a program or an interpreter without the user's
// x right (root may run a file with any x bit, as the kernel lets it), where the check used to
// hand a script to its interpreter all the same.
TEST_F(TrustedLibraryTest, AProgramOrInterpreterThatTheUserMayNotRunIsNotStarted) {
    const std::string lib = app + "/lib";
    const std::string daemon = Script(lib + "/daemon", "started");
    const std::string interpreter = Script(lib + "/interpreter", "interpreted");
    const std::string uses = lib + "/uses";
    WriteFile(uses, "#!" + interpreter + "\n");
    const std::string binary = lib + "/true";
    fs::copy_file("/bin/true", binary);
    const bool root = geteuid() == 0;
    const std::string no = ": not executable (no x right for this user)";
    struct Case {
        const char* what;
        std::string file;  // the file whose mode is changed
        mode_t mode;
        std::string started;
        bool passes;
        std::string why;
    };
    const Case cases[] = {
        {"a script without x bits", daemon, 0644, daemon, false, daemon + no},
        {"a script that only others may run", daemon, 0645, daemon, root, daemon + no},
        {"a program without x bits", binary, 0644, binary, false, binary + no},
        {"an interpreter without x bits", interpreter, 0644, uses, false,
         uses + ": its interpreter is refused: " + interpreter + no},
        {"an interpreter that only its group may run", interpreter, 0654, uses, root,
         uses + ": its interpreter is refused: " + interpreter + no},
        {"a script with x bits, whose interpreter has them", daemon, 0755, uses, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(c.file.c_str(), c.mode), 0);
        std::string why = "(none)";
        pid_t pid = 0;
        if (c.file == binary) {
            EXPECT_EQ(pf::loader::StartTrustedProgram(binary, {}, &pid, &why), c.passes);
        } else {
            EXPECT_EQ(StartAndHear(c.started, &why), c.passes ? (c.started == uses ? "interpreted" : "started") : "");
        }
        EXPECT_EQ(why, c.passes ? "(none)" : c.why);
        if (!c.passes) {
            EXPECT_FALSE(pf::loader::StartTrustedProgram(c.started, {}, nullptr, nullptr));
            EXPECT_EQ(errno, EACCES);
        }
        ASSERT_EQ(chmod(c.file.c_str(), 0755), 0);
    }
}

// Nothing of a file system mounted noexec runs: not a program there, not an interpreter there
// (which the check used to hand its script to all the same), and no library there (which the
// system's loader cannot map either), in a mount namespace of the test's own.
TEST_F(TrustedLibraryTest, NothingOnAFileSystemMountedNoexecRuns) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
    const std::string lib = app + "/lib";
    const std::string noexec = folders.Root() + "/noexec";
    ASSERT_EQ(mkdir(noexec.c_str(), 0755), 0);
    OnItsOwnThread([&] {
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(mount("tmpfs", noexec.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0755"), 0)
            << std::strerror(errno);
        const std::string daemon = Script(noexec + "/daemon", "started");
        const std::string interpreter = Script(noexec + "/interpreter", "interpreted");
        const std::string uses = lib + "/uses";
        WriteFile(uses, "#!" + interpreter + "\n");
        const std::string there = ": on a file system mounted noexec";
        std::string why;
        EXPECT_EQ(StartAndHear(daemon, &why), "");
        EXPECT_EQ(why, daemon + there);
        EXPECT_EQ(StartAndHear(uses, &why), "");
        EXPECT_EQ(why, uses + ": its interpreter is refused: " + interpreter + there);
        fs::copy_file(kLibrary, noexec + "/x.so");
        EXPECT_FALSE(Loads(noexec + "/x.so", &why));
        EXPECT_EQ(why, noexec + "/x.so" + there);
        // The same files on a file system that may run them do run.
        ASSERT_EQ(umount(noexec.c_str()), 0);
        Script(noexec + "/daemon", "started");
        Script(noexec + "/interpreter", "interpreted");
        EXPECT_EQ(StartAndHear(daemon, &why), "started") << why;
        EXPECT_EQ(StartAndHear(uses, &why), "interpreted") << why;
    });
}

}  // namespace
