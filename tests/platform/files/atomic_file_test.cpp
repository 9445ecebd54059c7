// Replacing a file as a whole: complete or not at all, never through a link.
#include "platform/files/atomic_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_folders.h"

namespace {

// Exercises replacing a file inside a folder, checking the result from outside through the file
// system. Each test makes its own temporary folder, plants the starting state there, calls
// pf::ReplaceFileIn and then looks at content, type or mode, at errno and the error text, and at
// the folder's listing. The listing matters as much as the content, since a temporary file left
// behind would show up there as an extra name.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* e = readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(dir);
    }
    return names;
}

TEST(AtomicFile, ReplacesContentAndModeAndRefusesOtherNames) {
    mivtest::TempFolders folders("miv-atomic", {}, false);
    const std::string dir = folders.Root();
    std::ofstream(dir + "/report.txt") << "an older and longer content";
    std::string error;
    ASSERT_TRUE(pf::ReplaceFileIn(dir, "report.txt", "new", 3, 0600, &error)) << error;
    EXPECT_EQ(ReadFile(dir + "/report.txt"), "new");
    struct stat st {};
    ASSERT_EQ(lstat((dir + "/report.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A null pointer is accepted when the size is 0 and yields an existing, empty file.
    ASSERT_TRUE(pf::ReplaceFileIn(dir, "empty.txt", nullptr, 0, 0640, &error)) << error;
    EXPECT_EQ(ReadFile(dir + "/empty.txt"), "");

    for (const char* name : {"", ".", "..", "a/b", "../escape"}) {
        EXPECT_FALSE(pf::ReplaceFileIn(dir, name, "x", 1, 0600, &error)) << name;
        EXPECT_FALSE(error.empty());
    }
    EXPECT_FALSE(pf::ReplaceFileIn(dir, nullptr, "x", 1, 0600, &error));
    EXPECT_EQ(errno, EINVAL);
    // errno tells the caller why, whatever the calls after the failing one did.
    EXPECT_FALSE(pf::ReplaceFileIn(dir + "/none", "x.txt", "x", 1, 0600, &error));
    // errno is read right after the call, before another library call can change it.
    EXPECT_EQ(errno, ENOENT);
    // A folder in the file's place stays.
    ASSERT_EQ(mkdir((dir + "/taken").c_str(), 0700), 0);
    EXPECT_FALSE(pf::ReplaceFileIn(dir, "taken", "x", 1, 0600, &error));
    EXPECT_EQ(errno, EISDIR) << error;
    auto names = Entries(dir);
    // readdir gives names in no fixed order, so they are sorted before the comparison. The exact
    // list also proves that the refused calls above left nothing behind.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"empty.txt", "report.txt", "taken"}));
}

TEST(AtomicFile, LinkInTheFilesPlaceIsReplacedNotFollowed) {
    mivtest::TempFolders folders("miv-atomic", {}, false);
    const std::string dir = folders.Root();
    std::ofstream(dir + "/victim") << "keep";
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (dir + "/report.txt").c_str()), 0);
    ASSERT_TRUE(pf::ReplaceFileIn(dir, "report.txt", "new", 3, 0600));
    EXPECT_EQ(ReadFile(dir + "/victim"), "keep");
    struct stat st {};
    // lstat looks at the name itself; stat would follow a surviving link and report the victim, a
    // regular file.
    ASSERT_EQ(lstat((dir + "/report.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(dir + "/report.txt"), "new");
}

// The disk fills while writing (a file size limit stands in for it).
TEST(AtomicFile, FailedWriteLeavesTheOldFileAndNoTemporary) {
    mivtest::TempFolders folders("miv-atomic", {}, false);
    const std::string dir = folders.Root();
    std::ofstream(dir + "/report.txt") << "old";
    // The size limit would hold for the whole process, so it is set in a child and the test runner
    // keeps its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that
        // the code under test can handle.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        // 5000 bytes against a limit of 1000, so the content cannot be written in full.
        const std::string big(5000, 'x');
        std::string error;
        const bool ok = pf::ReplaceFileIn(dir, "report.txt", big.data(), big.size(), 0600, &error);
        // 0 means the replacement succeeded, 1 that it failed while writing, 2 that it failed for
        // another reason; the parent expects 1. _exit skips destructors, so the child does not
        // destroy its copy of folders.
        _exit(ok ? 0 : (error.find("cannot write") != std::string::npos ? 1 : 2));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadFile(dir + "/report.txt"), "old");
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"report.txt"});
}

}  // namespace
