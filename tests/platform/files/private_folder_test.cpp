// The user's private folder for temporary files: 0700, files 0600, no link followed, no other
// user's folder used.
#include "platform/files/private_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_folders.h"

namespace {

// Checks that the private folder and its files are kept for the user alone, and that links, other
// owners and names with a path are refused. The fixture points MIV_PRIVATE_DIR at a folder below a
// fresh temporary root but does not create it, so each test decides what stands there before the
// first pf call: nothing, a link, or a folder with another owner or mode. The last test stands
// outside the fixture because it needs that variable unset.
class PrivateFolderTest : public testing::Test {
protected:
    // Members are built before the constructor body runs, so this one exists before setenv changes
    // the variable, and it is destroyed only after the destructor body has removed the root.
    mivtest::SavedEnvironment m_savedEnv{"MIV_PRIVATE_DIR"};
    PrivateFolderTest() {
        // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/miv-pf-XXXXXX";
        root = mkdtemp(pattern);
        folder = root + "/private";
        setenv("MIV_PRIVATE_DIR", folder.c_str(), 1);
    }
    ~PrivateFolderTest() override {
        std::error_code ignored;
        // The overload with an error code reports a failed removal there instead of throwing out
        // of the destructor.
        std::filesystem::remove_all(root, ignored);
    }
    static mode_t Mode(const std::string& path) {
        struct stat st {};
        // A missing path gives 0, which cannot match the 0700 or 0600 the tests expect. A link
        // gives its own mode, not its target's.
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    static std::string Content(const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::string root;
    std::string folder;
};

TEST_F(PrivateFolderTest, CreatesTheFolderAndItsFilesForTheUserAlone) {
    std::string path;
    ASSERT_TRUE(pf::PrivateFolderPath(&path));
    EXPECT_EQ(path, folder);
    EXPECT_EQ(Mode(folder), 0700u);
    ASSERT_TRUE(pf::AppendPrivateFile("hosts.txt", "one\r\n", 5));
    ASSERT_TRUE(pf::AppendPrivateFile("hosts.txt", "two\r\n", 5));
    EXPECT_EQ(Mode(folder + "/hosts.txt"), 0600u);
    std::string content;
    ASSERT_TRUE(pf::ReadPrivateFile("hosts.txt", &content));
    EXPECT_EQ(content, "one\r\ntwo\r\n");
    ASSERT_TRUE(pf::WritePrivateFile("hosts.txt", "new", 3));
    ASSERT_TRUE(pf::ReadPrivateFile("hosts.txt", &content));
    EXPECT_EQ(content, "new");
    EXPECT_TRUE(pf::RemovePrivateFile("hosts.txt"));
    EXPECT_FALSE(pf::ReadPrivateFile("hosts.txt", &content));
    // Removing a file that is already gone counts as success.
    EXPECT_TRUE(pf::RemovePrivateFile("hosts.txt"));
    EXPECT_EQ(pf::PrivateFilePath("report.html"), folder + "/report.html");
}

TEST_F(PrivateFolderTest, APlantedLinkIsNeverFollowed) {
    // The folder has to exist before a link can be planted in it.
    ASSERT_TRUE(pf::PrivateFolderPath(nullptr));
    const std::string victim = root + "/victim";
    { std::ofstream(victim) << "keep"; }
    ASSERT_EQ(::symlink(victim.c_str(), (folder + "/hosts.txt").c_str()), 0);
    EXPECT_FALSE(pf::AppendPrivateFile("hosts.txt", "evil", 4));
    EXPECT_FALSE(pf::WritePrivateFile("hosts.txt", "evil", 4));
    std::string content;
    EXPECT_FALSE(pf::ReadPrivateFile("hosts.txt", &content));
    EXPECT_EQ(Content(victim), "keep");
}

TEST_F(PrivateFolderTest, AFolderThatIsALinkIsRefused) {
    const std::string elsewhere = root + "/elsewhere";
    // The target is the user's own folder with mode 0700, so the link is the only ground for
    // refusing it.
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
    std::string error;
    EXPECT_FALSE(pf::PrivateFolderPath(nullptr, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(pf::AppendPrivateFile("hosts.txt", "x", 1));
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/hosts.txt"));
}

TEST_F(PrivateFolderTest, AnotherUsersFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The mode stays 0700, so only the owner differs from a folder that would be accepted.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(pf::PrivateFolderPath(nullptr));
    EXPECT_FALSE(pf::AppendPrivateFile("hosts.txt", "x", 1));
}

TEST_F(PrivateFolderTest, AnOpenFolderOfTheUserIsClosedToOthers) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask (0777 becomes 0755 under 022), while chmod sets it exactly.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    EXPECT_TRUE(pf::PrivateFolderPath(nullptr));
    EXPECT_EQ(Mode(folder), 0700u);
}

TEST_F(PrivateFolderTest, OnlyPlainNames) {
    for (const char* name : {"", ".", "..", "../escape", "a/b"}) {
        EXPECT_FALSE(pf::AppendPrivateFile(name, "x", 1)) << name;
        EXPECT_TRUE(pf::PrivateFilePath(name).empty()) << name;
    }
    // This is where "../escape" would land, one level above the private folder.
    EXPECT_FALSE(std::filesystem::exists(root + "/escape"));
}

TEST(PrivateFolderDefault, FallsBackToAFolderOfTheUserInTmp) {
    // All three variables influence which folder is chosen, so they are saved before the test
    // changes them.
    const mivtest::SavedEnvironment saved{"MIV_PRIVATE_DIR", "XDG_RUNTIME_DIR", "TMPDIR"};
    unsetenv("MIV_PRIVATE_DIR");
    unsetenv("XDG_RUNTIME_DIR");
    char pattern[] = "/tmp/miv-pftmp-XXXXXX";
    const std::string tmp = mkdtemp(pattern);
    setenv("TMPDIR", tmp.c_str(), 1);
    std::string path;
    EXPECT_TRUE(pf::PrivateFolderPath(&path));
    // The user id is part of the name: for user 1000 the folder is mivory-1000 below TMPDIR.
    EXPECT_EQ(path, tmp + "/mivory-" + std::to_string(::geteuid()));
    std::error_code ignored;
    std::filesystem::remove_all(tmp, ignored);
}

}  // namespace
