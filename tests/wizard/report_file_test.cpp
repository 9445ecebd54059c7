// Report files: written whole into the private folder (or the folder the user saves to), never
// through a link, and a write that fails is reported and leaves no half-written report.
#include "wizard/miv_cla_bas_reportfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_folders.h"
#include "tests/wizard/report_scenarios.h"
#include "wizard/miv_cla_bas_const.h"

namespace {

// Checks how reports reach the disk, by saving scenario trees and comparing the files byte for
// byte with ReportFileBytes() of the lines the same tree builds. The HTML report goes to the
// folder named by MIV_PRIVATE_DIR, the text protocol to a folder the caller passes. ReadFile()
// gives the content, and Entries() shows whether anything else was left beside the report. Files
// are read as binary, so line ends and single bytes count.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder that cannot be opened gives an empty list, the same as an empty folder. The order is
// whatever readdir yields, so compare it directly only when one entry is expected.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

// An unknown name throws, so a misspelled scenario fails the test and does not run with another
// one.
const mivtest::ReportScenario& Scenario(const char* name) {
    for (const auto& s : mivtest::ReportScenarios())
        if (std::string(s.name) == name) return s;
    throw std::runtime_error(name);
}

TEST(ReportFile, LinesEndWithCrLf) {
    EXPECT_EQ(ReportFileBytes({}), "");
    // The last line and the empty one get their CR LF too, and the byte FC passes through
    // unchanged.
    EXPECT_EQ(ReportFileBytes({"a", "", "\xFC"}), "a\r\n\r\n\xFC\r\n");
}

TEST(ReportFile, HtmlReportGoesIntoThePrivateFolderAndReplacesAPlantedLink) {
    mivtest::TempFolders folders("miv-report", {{"MIV_PRIVATE_DIR", "private"}}, false);
    const std::string privateDir = folders.Path("private");
    auto tree = mivtest::MakeScenarioTree(Scenario("all_passed"));
    TMivStrings lines;
    tree->BuildHtmlReport(&lines);
    const std::string expected = ReportFileBytes(lines);

    std::string path, error;
    ASSERT_TRUE(SaveHtmlReport(*tree, &path, &error)) << error;
    EXPECT_EQ(path, privateDir + "/" + FILE_HTMLRESULTS);
    EXPECT_EQ(ReadFile(path), expected);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions plus the set-id and sticky bits,
    // so 0600 must match exactly.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat(privateDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A link in the report's place is replaced; the file it points at stays as it was.
    const std::string victim = folders.Path("victim.txt");
    std::ofstream(victim) << "keep";
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    ASSERT_TRUE(SaveHtmlReport(*tree, &path, &error)) << error;
    EXPECT_EQ(ReadFile(victim), "keep");
    // lstat looks at the entry itself and does not follow it; stat would report a regular file
    // even if the link were still there.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(path), expected);
    EXPECT_EQ(Entries(privateDir), std::vector<std::string>{FILE_HTMLRESULTS});
}

TEST(ReportFile, UnusablePrivateFolderIsReported) {
    mivtest::TempFolders folders("miv-report", {{"MIV_PRIVATE_DIR", "private"}}, false);
    std::ofstream(folders.Path("private")) << "a file, not a folder";
    TMivResultTree tree;
    // A preset value shows that a failed save leaves the caller's path alone.
    std::string path = "unchanged", error;
    EXPECT_FALSE(SaveHtmlReport(tree, &path, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(path, "unchanged");
}

TEST(ReportFile, TextProtocolIntoAFolderReplacesTheOlderOne) {
    mivtest::TempFolders folders("miv-report", {}, false);
    auto tree = mivtest::MakeScenarioTree(Scenario("ping_failed"));
    const std::string file = folders.Root() + "/" + FILE_TEXTRESULTS;
    std::ofstream(file) << "an older protocol that is longer than nothing";
    std::string path, error;
    ASSERT_TRUE(SaveTextReport(*tree, folders.Root(), &path, &error)) << error;
    EXPECT_EQ(path, file);
    TMivStrings lines;
    tree->BuildTextReport(&lines);
    EXPECT_EQ(ReadFile(file), ReportFileBytes(lines));
    // Twice: the same name, the same bytes.
    ASSERT_TRUE(SaveTextReport(*tree, folders.Root(), &path, &error)) << error;
    EXPECT_EQ(ReadFile(file), ReportFileBytes(lines));

    // The save does not create a missing folder; it fails, and the error names the path.
    EXPECT_FALSE(SaveTextReport(*tree, folders.Root() + "/missing", &path, &error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

// The disk fills up while the report is written (a file size limit stands in for it): the save
// reports the failure, the older report stays whole, and no partial file is left behind.
TEST(ReportFile, FailedWriteKeepsTheOlderReportWhole) {
    mivtest::TempFolders folders("miv-report", {{"MIV_PRIVATE_DIR", "private"}}, false);
    const std::string privateDir = folders.Path("private");
    auto small = mivtest::MakeScenarioTree(Scenario("nothing_run"));
    std::string path, error;
    ASSERT_TRUE(SaveHtmlReport(*small, &path, &error)) << error;
    const std::string older = ReadFile(path);

    auto large = mivtest::MakeScenarioTree(Scenario("ping_failed"));
    // The limit is set in a child because it holds for the whole process, and a lowered hard limit
    // cannot be raised again without privileges.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exceeding the size limit raises SIGXFSZ, which by default ends the process. Ignored, it
        // lets the write fail with an error that the save can report. The large report must be
        // over 4096 bytes for this to happen.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string childPath, childError;
        const bool saved = SaveHtmlReport(*large, &childPath, &childError);
        // _exit skips the exit handlers and the buffers copied from the parent by fork. The code 0
        // means saved, 1 failed with a reason, 2 failed without one.
        _exit(saved ? 0 : (childError.empty() ? 2 : 1));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);  // failed, with a reason
    EXPECT_EQ(ReadFile(path), older);
    EXPECT_EQ(Entries(privateDir), std::vector<std::string>{FILE_HTMLRESULTS});
}

}  // namespace
