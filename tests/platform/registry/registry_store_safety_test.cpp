// The registry store as a second local user would attack it, and what its errors say.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "platform/registry/registry_store.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_folders.h"

using pf::registry::Key;
using pf::registry::Root;
using pf::registry::Status;

namespace {

// The mask drops the file type bits and keeps permissions plus the set-id and sticky bits. A path
// that cannot be examined gives 0, so a missing file fails a comparison with 0700 or 0600 instead
// of passing it.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Because lstat does not follow links, a link whose target is missing still counts as existing.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Returns -1 when the path cannot be examined, which keeps a missing file apart from an empty one:
// the check for size 0 fails if the file was removed as well as if it was written.
off_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Fixture for tests that need a second user account. gtest builds a new object for each test, so
// every test has its own folders. A skip or a failed assertion in SetUp keeps the test body from
// running, so the bodies can rely on m_shared being there.
class RegistrySafetyTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
        ASSERT_FALSE(m_folders.Root().empty());
        m_shared = m_folders.Path("shared");
        ASSERT_TRUE(mivtest::MakeSharedFolder(m_folders.Root(), m_shared));
        ::setenv("MIV_REGISTRY_MACHINE_DIR", m_folders.Path("machine").c_str(), 1);
    }

    // The other user prepares the ground; its body's result must be 0.
    void AsOther(const std::function<int()>& body) { ASSERT_EQ(mivtest::RunAsOtherUser(body), 0); }

    // Opens the user store in the folder, as this process's user.
    Status OpenUserStore(const std::string& folder, Key* root, std::string* why) {
        ::setenv("MIV_REGISTRY_USER_DIR", folder.c_str(), 1);
        return Key::OpenRoot(Root::CurrentUser, root, why);
    }

    mivtest::TempFolders m_folders{"miv-regsafe", {{"MIV_REGISTRY_USER_DIR", "unused"}}, false};
    std::string m_shared;
};

// Each case lets the other user prepare one arrangement and then opens the user store there as
// this process's user. The open must be refused with NoAccess, leave the handle closed and give a
// reason. The checks after the loop cover what must not have been created along the way.
TEST_F(RegistrySafetyTest, AStoreThatAnotherUserCouldReachIsNotOpened) {
    const std::string s = m_shared;
    const std::string own = m_folders.Path("own");
    struct Case {
        const char* what;
        std::function<int()> attacker;  // runs as the other user
        std::string folder;             // the user store's folder
        std::string planted;            // a file of the attacker that must stay empty
    };
    // The lambdas only run in the loop further down, after the folders they rely on have been
    // made. They capture their paths by value.
    const std::vector<Case> cases = {
        {"the folder was made by the other user",
         [s] {
             // The calls are chained with || so that the result is 0 only if all succeed, and the
             // first failure stops the rest. The chmod after each mkdir is needed because the
             // umask trims the mode given to mkdir: 0777 under umask 022 becomes 0755. A failed
             // open passes -1 to close, which fails too and so is noticed.
             return ::mkdir((s + "/a").c_str(), 0777) || ::chmod((s + "/a").c_str(), 0777) ||
                    ::mkdir((s + "/a/registry").c_str(), 0777) || ::chmod((s + "/a/registry").c_str(), 0777) ||
                    ::close(::open((s + "/a/registry/user.db").c_str(), O_CREAT | O_WRONLY, 0666)) ||
                    ::chmod((s + "/a/registry/user.db").c_str(), 0666);
         },
         s + "/a/registry", s + "/a/registry/user.db"},
        {"a folder above it was made by the other user",
         [s] { return ::mkdir((s + "/b").c_str(), 0777) || ::chmod((s + "/b").c_str(), 0777); }, s + "/b/registry",
         ""},
        {"the folder is the other user's link",
         [s] {
             // Here the last part of the store's path is itself a link. It leads to a real,
             // writable folder, so a store that simply followed it could create its database
             // there.
             return ::mkdir((s + "/c-evil").c_str(), 0777) || ::chmod((s + "/c-evil").c_str(), 0777) ||
                    ::symlink((s + "/c-evil").c_str(), (s + "/c").c_str());
         },
         s + "/c", ""},
        {"the other user put a file into a folder of ours it could write to",
         [own] {
             return ::close(::open((own + "/d/user.db").c_str(), O_CREAT | O_WRONLY, 0666)) ||
                    ::chmod((own + "/d/user.db").c_str(), 0666);
         },
         own + "/d", own + "/d/user.db"},
        {"the other user put a link into a folder of ours it could write to",
         [own, s] { return ::symlink((s + "/e-target").c_str(), (own + "/e/user.db").c_str()); }, own + "/e", ""},
    };
    // The parent folder is ours and not writable for others, so these two cases depend only on the
    // wide mode of the folders below it.
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    for (const char* sub : {"/d", "/e"}) {
        ASSERT_EQ(::mkdir((own + sub).c_str(), 0700), 0);
        // A separate chmod sets exactly 0777 whatever the umask is. Without write permission for
        // others, the other user could not place anything in these folders.
        ASSERT_EQ(::chmod((own + sub).c_str(), 0777), 0);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AsOther(c.attacker);
        // The handle and the message are new for each case, so an earlier case cannot influence
        // the checks on them.
        Key root;
        std::string why;
        EXPECT_EQ(OpenUserStore(c.folder, &root, &why), Status::NoAccess) << why;
        EXPECT_FALSE(root.IsOpen());
        EXPECT_FALSE(why.empty());
        // Cases with an empty planted path have no file to measure; their traces are looked for
        // after the loop.
        if (!c.planted.empty()) {
            EXPECT_EQ(SizeOf(c.planted), 0) << "the other user's file was written";
        }
    }
    // These paths belong to the second, fifth and third case. For the links it is the target that
    // is examined, since a write through the link would show up there.
    EXPECT_FALSE(Exists(s + "/b/registry")) << "nothing is made in the other user's folder";
    EXPECT_FALSE(Exists(s + "/e-target"));
    EXPECT_FALSE(Exists(s + "/c-evil/user.db"));
}

// Unlike the refused cases, the wide folder here is our own and still empty, so the open succeeds
// and narrows the modes. The test checks the modes first and then has the other user really try to
// open both databases.
TEST_F(RegistrySafetyTest, AFolderOfOursIsClosedAndTheOtherUserReadsNoValue) {
    const std::string folder = m_folders.Path("wide");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    // The other user must be able to pass through the top folder. Otherwise the later open would
    // fail there and say nothing about the modes of the store itself.
    ASSERT_EQ(::chmod(m_folders.Root().c_str(), 0755), 0);
    Key root;
    std::string why;
    ASSERT_EQ(OpenUserStore(folder, &root, &why), Status::Ok) << why;
    ASSERT_EQ(root.SetValue("Password", pf::registry::kTypeString, "secret-value"), Status::Ok);
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_EQ(ModeOf(folder + "/user.db"), 0600u);

    // The same store again, made fresh where the user's temporary folder would be.
    const std::string mine = m_shared + "/mivory-" + std::to_string(::geteuid()) + "/registry";
    // Neither the per-user folder nor the registry folder inside it has been made by the test, so
    // opening must create both. The handle is reused and now refers to the second store.
    ASSERT_EQ(OpenUserStore(mine, &root, &why), Status::Ok) << why;
    ASSERT_EQ(root.SetValue("Password", pf::registry::kTypeString, "secret-value"), Status::Ok);
    EXPECT_EQ(ModeOf(m_shared + "/mivory-" + std::to_string(::geteuid())), 0700u);

    // One successful open is enough to return 1, which fails the test.
    AsOther([folder, mine] {
        for (const std::string& file : {folder + "/user.db", mine + "/user.db"}) {
            const int fd = ::open(file.c_str(), O_RDONLY);
            if (fd >= 0) return 1;
        }
        return 0;
    });
}

// Compares the folder chosen for two accounts when neither HOME nor XDG_CONFIG_HOME is set: this
// process's user gets a path ending in the configuration folder, the other user one below TMPDIR.
TEST_F(RegistrySafetyTest, WithoutHomeTheStoreLiesInTheAccountsHomeOrTheTemporaryFolder) {
    mivtest::TempFolders env("miv-regenv", {{"TMPDIR", "tmp"}}, false);
    ::unsetenv("MIV_REGISTRY_USER_DIR");
    const char* home = std::getenv("HOME");
    // The text is copied because the pointer from getenv need not stay valid once the variable is
    // removed.
    const std::string savedHome = home ? home : "";
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    const std::string folder = pf::registry::StoreFolder(Root::CurrentUser);
    const int other = mivtest::RunAsOtherUser([&env] {
        // nobody's home (/nonexistent) is not there: the temporary folder, named by the user.
        return pf::registry::StoreFolder(Root::CurrentUser) == env.Path("tmp") + "/mivory-65534/registry" ? 0 : 1;
    });
    if (!savedHome.empty()) ::setenv("HOME", savedHome.c_str(), 1);
    // The suffix is 24 characters long (8 for /.config, 7 for /mivory, 9 for /registry), so
    // finding it at size minus 24 means that the path ends with it.
    EXPECT_EQ(folder.rfind("/.config/mivory/registry"), folder.size() - 24) << folder;
    EXPECT_EQ(folder.find("/tmp"), std::string::npos) << folder;
    EXPECT_EQ(other, 0);
}

TEST(RegistryStoreErrors, EveryStatusSaysWhatHappened) {
    std::set<std::string> texts;
    for (Status s : {Status::Ok, Status::NotFound, Status::NoMoreItems, Status::InvalidName, Status::TooLarge,
                     Status::HasSubkeys, Status::ReadOnly, Status::NoAccess, Status::DiskFull, Status::Damaged,
                     Status::Busy, Status::IoError, Status::Failed})
        texts.insert(pf::registry::StatusText(s));
    // The set compares the texts themselves, so two equal ones collapse and the size drops below
    // 13. A status added to the list above needs this number raised too.
    EXPECT_EQ(texts.size(), 13u) << "two statuses share a text";
    EXPECT_STREQ(pf::registry::StatusText(Status::DiskFull), "disk full");
    EXPECT_STREQ(pf::registry::StatusText(Status::NoAccess), "no access");
    EXPECT_STREQ(pf::registry::StatusText(Status::Damaged), "store damaged");
}

TEST(RegistryStoreErrors, ADamagedStoreSaysSoAndWhere) {
    mivtest::TempFolders folders("miv-regdamaged", {{"MIV_REGISTRY_USER_DIR", "user"}}, true);
    {
        // The inner block closes the stream, so that all the text is on disk before the store is
        // opened. It is 512 times 27 characters, 13824 bytes.
        std::ofstream file(folders.Path("user") + "/user.db", std::ios::binary);
        for (int i = 0; i < 512; ++i) file << "this is no database at all ";
    }
    ::chmod((folders.Path("user") + "/user.db").c_str(), 0600);
    Key root;
    std::string why;
    EXPECT_EQ(Key::OpenRoot(Root::CurrentUser, &root, &why), Status::Damaged);
    EXPECT_NE(why.find(folders.Path("user") + "/user.db"), std::string::npos) << why;
    EXPECT_NE(why.find("store damaged"), std::string::npos) << why;
    std::string report;
    EXPECT_FALSE(pf::registry::CheckStoreIntegrity(Root::CurrentUser, &report));
    EXPECT_NE(report.find("user.db"), std::string::npos) << report;
}

TEST(RegistryStoreErrors, AStoreThatMayNotBeMadeSaysNoAccess) {
    std::string skip;
    if (!mivtest::CanRunAsOtherUser(&skip)) GTEST_SKIP() << skip;
    mivtest::TempFolders folders("miv-regaccess", {{"MIV_REGISTRY_MACHINE_DIR", "machine/registry"}}, false);
    // With 0755 the other user can enter the top folder but not create anything in it, so making
    // machine/registry is what fails.
    ASSERT_EQ(::chmod(folders.Root().c_str(), 0755), 0);
    const int rc = mivtest::RunAsOtherUser([] {
        Key root;
        std::string why;
        // The return value tells which check failed: 1 for the status, 2 for an open handle, 3 for
        // a message without the path or the system's reason.
        if (Key::OpenRoot(Root::LocalMachine, &root, &why) != Status::NoAccess) return 1;
        if (root.IsOpen()) return 2;
        return why.find("machine") != std::string::npos && why.find("Permission denied") != std::string::npos ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
}

TEST(RegistryStoreErrors, AFullDiskSaysDiskFullAndKeepsWhatWasStored) {
    std::string skip;
    if (!mivtest::CanRunAsOtherUser(&skip)) GTEST_SKIP() << skip;
    mivtest::TempFolders folders("miv-regfull", {{"MIV_REGISTRY_USER_DIR", "small/registry"}}, false);
    const std::string small = folders.Path("small");
    ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
    // A small file system of the child's own: a mount namespace keeps it from everyone else.
    const pid_t pid = ::fork();
    // The child reports through _exit alone, so it never returns into gtest and runs the remaining
    // tests a second time.
    if (pid == 0) {
        // Making all mounts private comes before the tmpfs mount, since a shared mount would pass
        // the new one on to the parent's namespace. Code 77 marks a system that does not permit
        // this, and the parent turns it into a skip.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=192k,mode=0700") != 0)
            ::_exit(77);
        Key root;
        if (Key::OpenRoot(Root::CurrentUser, &root) != Status::Ok) ::_exit(1);
        if (root.SetValue("kept", pf::registry::kTypeString, "before") != Status::Ok) ::_exit(2);
        Status status = Status::Ok;
        // A hundred values of 32 KiB would need 3200 KiB on a file system of 192 KiB, so a write
        // has to fail long before the loop ends. The first status other than Ok is kept.
        for (int i = 0; i < 100 && status == Status::Ok; ++i)
            status = root.SetValue("v" + std::to_string(i), pf::registry::kTypeBinary, std::string(32 * 1024, 'x'));
        if (status != Status::DiskFull) ::_exit(10 + static_cast<int>(status));
        // Read through the same handle after the failed write: the handle must still work and the
        // earlier value must be unchanged.
        std::string data;
        if (root.QueryValue("kept", nullptr, &data) != Status::Ok || data != "before") ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    // Codes 1, 2 and 3 mean that the open, the first write or the final read of the kept value
    // failed.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + the status seen instead of DiskFull";
}

}  // namespace
