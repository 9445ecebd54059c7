// The rule for libraries and programs found by their presence in a folder: who may change the
// file and its folders, the group that may write them, and that what runs is the checked file.
#include "platform/loader/trusted_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/other_user.h"
#include "tests/support/temp_folders.h"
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
    std::string StartAndHear(const std::string& program, std::string* why = nullptr) const {
        unlink(Fifo().c_str());
        if (mkfifo(Fifo().c_str(), 0600) != 0) return "no fifo";
        const int fd = open(Fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        pid_t pid = 0;
        std::string said;
        if (pf::loader::StartTrustedProgram(program, {}, &pid, why)) {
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

// A file or folder that its group may write passes only when the group is the user's alone.
TEST_F(TrustedLibraryTest, AGroupThatMayWriteMustBeTheUsersAlone) {
    const std::string me = std::to_string(geteuid()), ours = std::to_string(getegid());
    const std::string other = std::to_string(geteuid() + 1);
    const std::string users = "root:x:0:0::/root:/bin/sh\nme:x:" + me + ":" + ours + "::/:/bin/sh\n";
    struct Case {
        const char* what;
        std::string passwd;
        std::string group;
        bool passes;
    };
    const Case cases[] = {
        {"a group of no member", users, "ours:x:" + ours + ":\n", true},
        {"a group of the user alone", users, "ours:x:" + ours + ":me\n", true},
        {"root beside the user", users, "ours:x:" + ours + ":me,root\n", true},
        {"another member listed", users, "ours:x:" + ours + ":me,other\n", false},
        {"a member without an account", users, "ours:x:" + ours + ":someone\n", false},
        {"another member listed in a second line", users,
         "ours:x:" + ours + ":\nours-too:x:" + ours + ":other\n", false},
        {"another user's primary group", users + "other:x:" + other + ":" + ours + "::/:/bin/sh\n",
         "ours:x:" + ours + ":\n", false},
        {"a group the files do not know", users, "elsewhere:x:" + std::to_string(getegid() + 7) + ":\n", false},
    };
    for (const bool onFolder : {false, true}) {
        const std::string target = onFolder ? app + "/lib" : library;
        chmod(target.c_str(), 0775);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (onFolder ? ", the folder" : ", the file"));
            mivtest::AccountFiles accounts(c.passwd, c.group);
            std::string why;
            EXPECT_EQ(Loads(library, &why), c.passes) << why;
            EXPECT_EQ(pf::loader::IsTrustedFile(library), c.passes);
            if (!c.passes) {
                EXPECT_EQ(why, target + ": other members of its group may change it");
            }
        }
        chmod(target.c_str(), 0755);
    }
    // Without the group's write right the members do not matter.
    mivtest::AccountFiles accounts(users, "ours:x:" + ours + ":other\n");
    EXPECT_TRUE(Loads(library));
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
    EXPECT_EQ(why, library + ": other members of its group may change it");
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
    chmod(program.c_str(), 0775);
    {
        mivtest::GroupAccounts shared(true);
        EXPECT_EQ(StartAndHear(program, &why), "");
        EXPECT_EQ(why, program + ": other members of its group may change it");
        EXPECT_FALSE(pf::loader::StartTrustedProgram(program, {}, nullptr, nullptr));
        EXPECT_EQ(errno, EACCES);
    }
    {
        mivtest::GroupAccounts alone(false);
        EXPECT_EQ(StartAndHear(program, &why), "started") << why;
    }
    EXPECT_FALSE(pf::loader::StartTrustedProgram(app + "/lib/none", {}, nullptr, &why));
    EXPECT_EQ(why, app + "/lib/none: not there");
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

}  // namespace
