// The user's documents folder and home as the shell names them: what the desktop's own tool
// (xdg-user-dir) says, else the home.
#include "platform/shell/special_folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/temp_folders.h"

namespace {

using pf::shell::GetFolderPath;

struct FolderCase {
    const char* name;
    const char* settings;  // the user's user-dirs.dirs; null: none
    bool makeDocuments;    // the folder "Dokumente" in the home exists
    const char* tool;      // a stand-in for xdg-user-dir (a shell script's body); null: the real one
    bool inPath;           // xdg-user-dir is found at all
    const char* expected;  // below the test's home; "" for the home itself
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class UserFolders : public testing::TestWithParam<FolderCase> {
protected:
    UserFolders() : m_folders("miv-shell", {}, false), m_saved({"HOME", "PATH", "XDG_CONFIG_HOME"}) {}
    mivtest::TempFolders m_folders;
    mivtest::SavedEnvironment m_saved;
};

TEST_P(UserFolders, DocumentsAreWhatTheDesktopNamesElseTheHome) {
    const FolderCase& c = GetParam();
    if (!c.tool && c.inPath && access("/usr/bin/xdg-user-dir", X_OK) != 0) {
        if (std::getenv("CI")) FAIL() << "xdg-user-dir is missing (scripts/install-deps installs it)";
        GTEST_SKIP() << "xdg-user-dir is not installed";
    }
    const std::string home = m_folders.Path("home"), bin = m_folders.Path("bin");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((home + "/.config").c_str(), 0700), 0);
    if (c.settings) std::ofstream(home + "/.config/user-dirs.dirs") << c.settings;
    if (c.makeDocuments) {
        ASSERT_EQ(mkdir((home + "/Dokumente").c_str(), 0700), 0);
    }
    if (c.tool) {
        const std::string tool = bin + "/xdg-user-dir";
        std::ofstream(tool) << "#!/bin/sh\n" << c.tool << "\n";
        ASSERT_EQ(chmod(tool.c_str(), 0700), 0);
    }
    setenv("HOME", (home + "/").c_str(), 1);  // a final slash is no part of the name
    unsetenv("XDG_CONFIG_HOME");
    setenv("PATH", (c.tool ? bin : c.inPath ? "/usr/bin:/bin" : bin).c_str(), 1);

    std::string path;
    ASSERT_EQ(GetFolderPath(pf::shell::kFolderPersonal, &path), pf::shell::kFolderOk);
    EXPECT_EQ(path, home + c.expected);
    ASSERT_EQ(GetFolderPath(pf::shell::kFolderProfile, &path), pf::shell::kFolderOk);
    EXPECT_EQ(path, home);
    // The tool has ended and left no child behind.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

constexpr const char* kGerman = "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, UserFolders,
    testing::Values(FolderCase{"Named", kGerman, true, nullptr, true, "/Dokumente"},
                    FolderCase{"NamedButMissing", kGerman, false, nullptr, true, ""},
                    FolderCase{"NotNamed", nullptr, true, nullptr, true, ""},
                    FolderCase{"NoTool", kGerman, true, nullptr, false, ""},
                    FolderCase{"ToolSaysARelativeName", nullptr, true, "echo Dokumente", true, ""},
                    FolderCase{"ToolSaysNothingAndFails", nullptr, true, "exit 3", true, ""},
                    FolderCase{"ToolSaysTwoLines", nullptr, true, "echo \"$HOME/Dokumente\"; echo /etc", true,
                               "/Dokumente"}),
    [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// Without a home in the environment the user database's home counts.
TEST(UserFoldersWithoutHome, TheUserDatabaseNamesTheHome) {
    const mivtest::SavedEnvironment saved({"HOME", "PATH"});
    mivtest::TempFolders folders("miv-shell", {}, false);
    setenv("HOME", folders.Path("missing").c_str(), 1);
    setenv("PATH", folders.Root().c_str(), 1);
    const passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    struct stat st {};
    std::string path;
    const std::uint32_t result = GetFolderPath(pf::shell::kFolderPersonal, &path);
    if (me->pw_dir && stat(me->pw_dir, &st) == 0 && S_ISDIR(st.st_mode)) {
        EXPECT_EQ(result, pf::shell::kFolderOk);
        EXPECT_EQ(path, me->pw_dir);
    } else {
        EXPECT_EQ(result, pf::shell::kFolderNotFound);
        EXPECT_EQ(path, "");
    }
}

}  // namespace
