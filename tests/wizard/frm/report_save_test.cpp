// "&Speichern" of the report window as an ordinary user meets it: an installed program's folder
// is no place the user may write to, so the protocol goes to the user's documents folder (or
// home), and the box says in German where it is; where even that cannot be written, a German
// box says so. The save runs in a program of its own (tests/support/report_save) as a user
// without rights: nobody when the test runs as root (who writes into any folder), else the
// test's own user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gui/application.h"
#include "platform/text/cp1252.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_folders.h"
#include "tests/support/trusted_files.h"

extern char** environ;

using namespace pf::cp1252_literals;

namespace {

constexpr const char* kFile = "VEKDSLTool_Result.txt";
// The desktop's tool that names the user's folders (Debian xdg-user-dirs).
constexpr const char* kXdgUserDir = "/usr/bin/xdg-user-dir";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Unhex(const std::string& hex) {
    std::string bytes;
    if (hex == "-") return bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

struct Box {
    pf::gui::DialogKind kind;
    std::string caption;
    std::string text;
};

struct Outcome {
    int status = -1;
    std::vector<Box> boxes;
    std::string output;
};

// Where the user's folders stand, and who may write them.
enum class Folder {
    Writable,  // the user's own
    ReadOnly,  // there, but the user may not write to it
    Missing,
};

// The documents folder that the user's folder settings (user-dirs.dirs) name.
enum class Documents { NotNamed, NamedButMissing, Writable, ReadOnly };

struct SaveCase {
    const char* name;
    Folder program;
    Folder home;
    Documents documents;
    bool xdgUserDir;       // the desktop's tool is found
    const char* landsIn;   // "program", "documents", "home", or "" (nowhere)
    bool needsOtherUser;   // the user database's home of the test's own user would take the file
};

void PrintTo(const SaveCase& c, std::ostream* out) { *out << c.name; }

class SavingAsAUser : public testing::TestWithParam<SaveCase> {
protected:
    SavingAsAUser() : m_folders("miv-report-save", {}, false) {}

    void SetUp() override {
        if (GetParam().xdgUserDir && access(kXdgUserDir, X_OK) != 0) {
            if (std::getenv("CI")) FAIL() << "xdg-user-dir is missing (scripts/install-deps installs it)";
            GTEST_SKIP() << "xdg-user-dir is not installed";
        }
        m_asOther = geteuid() == 0;
        std::string why;
        if (m_asOther && !mivtest::BuildTreeReachable(mivtest::kOtherUid, mivtest::kOtherGid, &why)) GTEST_SKIP() << why;
        if (!m_asOther && GetParam().needsOtherUser)
            GTEST_SKIP() << "the test's own user has a home of its own, which would take the file";
        // The test's folder lets the user in, and nothing else of it.
        ASSERT_EQ(chmod(m_folders.Root().c_str(), 0755), 0);
    }

    std::string Path(const char* name) const { return m_folders.Path(name); }

    // Makes the folder as the case says: the user's own, or one the user may only read.
    void Make(const std::string& path, Folder how) const {
        if (how == Folder::Missing) return;
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        if (how == Folder::Writable) {
            if (m_asOther) {
                ASSERT_EQ(chown(path.c_str(), mivtest::kOtherUid, mivtest::kOtherGid), 0);
            }
            ASSERT_EQ(chmod(path.c_str(), 0700), 0);
        } else {
            // Root's, or the user's own without its write right: as an installed program's folder.
            ASSERT_EQ(chmod(path.c_str(), 0555), 0);
        }
    }

    // Runs the save as the user with this home and this search path.
    Outcome Save(const std::string& program, const std::string& home, const std::string& path) const {
        std::vector<std::string> argv;
        if (m_asOther)
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(mivtest::kOtherUid),
                    "--regid=" + std::to_string(mivtest::kOtherGid), "--clear-groups"};
        argv.insert(argv.end(), {"/usr/bin/env", "-i", "HOME=" + home, "PATH=" + path, "LANG=C.UTF-8",
                                 "XDG_RUNTIME_DIR=" + Path("runtime"), "XDG_CACHE_HOME=" + Path("runtime") + "/cache"});
        for (const char* sanitizer : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(sanitizer)) argv.push_back(std::string(sanitizer) + "=" + value);
        argv.insert(argv.end(), {std::string(MIV_BINARY_DIR) + "/bin/mivtest_report_save", program, "all_passed"});

        Outcome outcome;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return outcome;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        char buffer[4096];
        for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            outcome.output.append(buffer, static_cast<std::size_t>(n));
        }
        close(out[0]);
        if (spawned != 0) return outcome;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::istringstream lines(outcome.output);
        int kind = 0;
        std::string caption, text;
        while (lines >> kind >> caption >> text)
            outcome.boxes.push_back({static_cast<pf::gui::DialogKind>(kind), Unhex(caption), Unhex(text)});
        return outcome;
    }

    bool m_asOther = false;

private:
    mivtest::TempFolders m_folders;
};

TEST_P(SavingAsAUser, TheProtocolLandsWhereTheUserMayWriteAndTheBoxSaysWhere) {
    const SaveCase& c = GetParam();
    const std::string program = Path("program"), home = Path("home"), documents = home + "/Dokumente";
    Make(Path("runtime"), Folder::Writable);
    Make(program, c.program);
    Make(home, c.home);
    if (c.home != Folder::Missing && c.documents != Documents::NotNamed) {
        // The user's folder settings, as the desktop writes them at the first login.
        const std::string config = home + "/.config";
        ASSERT_EQ(chmod(home.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
        std::ofstream(config + "/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                     "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                                     "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
        if (c.documents != Documents::NamedButMissing)
            Make(documents, c.documents == Documents::Writable ? Folder::Writable : Folder::ReadOnly);
        ASSERT_EQ(chmod(home.c_str(), c.home == Folder::Writable ? 0700 : 0555), 0);
    }
    const Outcome o = Save(program, c.home == Folder::Missing ? Path("nohome") : home,
                           c.xdgUserDir ? "/usr/bin:/bin" : Path("runtime"));
    ASSERT_EQ(o.status, 0) << o.output;
    ASSERT_EQ(o.boxes.size(), 1u) << o.output;
    const Box& box = o.boxes[0];

    const std::string golden = ReadFile(std::string(MIV_SOURCE_DIR) + "/tests/wizard/golden/all_passed.txt.bin");
    ASSERT_FALSE(golden.empty());
    const std::string landsIn = c.landsIn;
    const std::string saved = landsIn == "program" ? program : landsIn == "documents" ? documents : home;
    for (const std::string& folder : {program, documents, home}) {
        struct stat st {};
        const std::string file = folder + "/" + kFile;
        if (!landsIn.empty() && folder == saved) {
            // The text protocol as it is: code page 1252, CR LF after every line.
            EXPECT_EQ(ReadFile(file), golden) << file;
            ASSERT_EQ(lstat(file.c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_uid, m_asOther ? mivtest::kOtherUid : geteuid());
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        } else {
            EXPECT_NE(lstat(file.c_str(), &st), 0) << file << " was written";
        }
    }

    // Every box of the save under the wizard's own name, as the window it comes from.
    EXPECT_EQ(box.caption, "VEK DSL Verbindungstest");
    if (landsIn == "program") {
        // The program's own place, as it always was.
        EXPECT_EQ(box.kind, pf::gui::DialogKind::Information);
        EXPECT_EQ(box.text, "Protokoll gespeichert unter \n\n" + program + "/" + kFile);
        return;
    }
    // Every line of this road in German.
    const std::string notInProgram = "im Programmordner " + program + " (keine Schreibberechtigung)";
    if (landsIn.empty()) {
        EXPECT_EQ(box.kind, pf::gui::DialogKind::Error);
        if (c.home == Folder::Missing)
            EXPECT_EQ(box.text, "Das Protokoll konnte nicht gespeichert werden: nicht " + notInProgram +
                                    ", und einen Ordner für Ihre Dokumente gibt es nicht."_cp);
        else
            EXPECT_EQ(box.text, "Das Protokoll konnte nicht gespeichert werden: weder " + notInProgram + " noch in " +
                                    (c.documents == Documents::ReadOnly ? "Ihrem Ordner für Dokumente "_cp + documents
                                                                        : "Ihrem persönlichen Ordner "_cp + home) +
                                    " (keine Schreibberechtigung).");
        return;
    }
    EXPECT_EQ(box.kind, pf::gui::DialogKind::Information);
    EXPECT_EQ(box.text, "Protokoll gespeichert unter \n\n" + saved + "/" + kFile + "\n\nDas Protokoll konnte nicht " +
                            notInProgram + " gespeichert werden. Es liegt deshalb in " +
                            (landsIn == "documents" ? "Ihrem Ordner für Dokumente"_cp : "Ihrem persönlichen Ordner"_cp) +
                            ".");
}

using F = Folder;
using D = Documents;

INSTANTIATE_TEST_SUITE_P(
    Folders, SavingAsAUser,
    testing::Values(
        // A folder of the user's own beside the program (a checkout): the file stays there.
        SaveCase{"WritableProgramFolder", F::Writable, F::Writable, D::Writable, true, "program", false},
        // An installed program.
        SaveCase{"ReadOnlyProgramFolder", F::ReadOnly, F::Writable, D::Writable, true, "documents", false},
        SaveCase{"NoDocumentsFolderNamed", F::ReadOnly, F::Writable, D::NotNamed, true, "home", false},
        SaveCase{"DocumentsFolderNamedButMissing", F::ReadOnly, F::Writable, D::NamedButMissing, true, "home", false},
        SaveCase{"WithoutXdgUserDir", F::ReadOnly, F::Writable, D::Writable, false, "home", false},
        // Nowhere to write: the box says so, and that nothing was saved.
        SaveCase{"ReadOnlyDocumentsFolder", F::ReadOnly, F::ReadOnly, D::ReadOnly, true, "", false},
        SaveCase{"ReadOnlyHome", F::ReadOnly, F::ReadOnly, D::NotNamed, true, "", false},
        SaveCase{"NoHome", F::ReadOnly, F::Missing, D::NotNamed, true, "", true}),
    [](const testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

}  // namespace
