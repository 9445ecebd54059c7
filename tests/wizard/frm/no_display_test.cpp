// The program itself started where there is no display it can open (a menu entry or a terminal
// of a session without one): one German line on its standard error, a failure status, and
// nothing left behind (no core dump, no process, no file or folder in its home, its runtime
// folder, its temporary folder or the folder it was started in). The toolkit's own English lines
// and its abort never reach the user.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLibraryInfo>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/own_x_server.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folders.h"

namespace fs = std::filesystem;

namespace {

class NoDisplay : public testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"home", "run", "tmp", "cwd"})
            ASSERT_EQ(mkdir(m_folders.Path(folder).c_str(), 0700), 0) << folder;
    }

    // The program with only these variables (and the test's folders as its home, runtime and
    // temporary folders), started in a folder of its own.
    mivtest::ProgramOutcome Run(const std::vector<std::string>& variables, bool runtimeFolder = true) {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + m_folders.Path("home"),
                                        "TMPDIR=" + m_folders.Path("tmp")};
        if (runtimeFolder) env.push_back("XDG_RUNTIME_DIR=" + m_folders.Path("run"));
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        env.insert(env.end(), variables.begin(), variables.end());
        return mivtest::RunProgram({std::string(MIV_BINARY_DIR) + "/bin/mivory"}, env, m_folders.Path("cwd"));
    }

    // Every path below the test's folders.
    std::vector<std::string> Tree() const {
        std::vector<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(m_folders.Root())) paths.push_back(entry.path());
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    std::string Runtime(const char* name) const { return m_folders.Path("run") + "/" + name; }

    static std::string Line(const std::string& why) {
        return "mivory: Der DSL-Test braucht eine grafische Oberfläche, es ist aber keine da (" + why +
               "): bitte in einer Desktop-Sitzung starten.\n";
    }

    mivtest::TempFolders m_folders{"miv-no-display", {}, false};
};

struct Case {
    const char* name;
    std::vector<std::string> variables;
    std::string why;
};

void ExpectOneGermanLine(const mivtest::ProgramOutcome& o, const std::string& line) {
    EXPECT_FALSE(o.signalled) << "ended by a signal (an abort)";
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, line);
    EXPECT_EQ(o.out, "");
    for (const char* toolkit : {"Qt", "qt.qpa", "plugin", "Aborted"}) EXPECT_EQ(o.err.find(toolkit), std::string::npos);
    EXPECT_FALSE(o.groupLeft) << "a process of the program still runs";
}

TEST_F(NoDisplay, TheProgramSaysSoInOneGermanLineAndLeavesNothing) {
    const std::string none = mivtest::DisplayWithoutServer();
    // A Wayland socket that nobody listens on any more (its server ended).
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, Runtime("wayland-stale").c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
    }
    const Case cases[] = {
        {"no display at all", {}, "DISPLAY und WAYLAND_DISPLAY sind leer"},
        {"an empty DISPLAY", {"DISPLAY="}, "DISPLAY und WAYLAND_DISPLAY sind leer"},
        {"a display number with no server", {"DISPLAY=" + none}, "die Anzeige DISPLAY=" + none + " ist nicht erreichbar"},
        {"a Wayland session whose socket is missing",
         {"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-missing"},
         "DISPLAY ist leer, die Wayland-Anzeige wayland-missing ist nicht erreichbar"},
        {"a Wayland socket whose server ended",
         {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=wayland-stale"},
         "die Wayland-Anzeige wayland-stale ist nicht erreichbar"},
        {"the X11 platform asked for without a display", {"QT_QPA_PLATFORM=xcb"}, "DISPLAY und WAYLAND_DISPLAY sind leer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> before = Tree();
        ExpectOneGermanLine(Run(c.variables), Line(c.why));
        EXPECT_EQ(Tree(), before) << "the program left something";
    }
}

// Without a runtime folder the toolkit would fall back to one in the temporary folder.
TEST_F(NoDisplay, WithoutARuntimeFolderNothingIsMadeInTheTemporaryFolder) {
    const std::vector<std::string> before = Tree();
    const std::string none = mivtest::DisplayWithoutServer();
    ExpectOneGermanLine(Run({"DISPLAY=" + none}, false), Line("die Anzeige DISPLAY=" + none + " ist nicht erreichbar"));
    EXPECT_EQ(Tree(), before);
}

// A display the check counts, which the toolkit still cannot open: the program's line, not the
// toolkit's, and no abort.
TEST_F(NoDisplay, ADisplayTheToolkitCannotOpenAfterAllGetsTheSameLine) {
    std::vector<Case> cases = {{"a platform the toolkit does not have", {"QT_QPA_PLATFORM=mivtest-none"}, ""}};
    // A Wayland server that listens, for a toolkit without its Wayland platform.
    mivtest::TempFolders runtime{"miv-no-display-run", {}, false};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = runtime.Path("wayland-mivt");
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(server, 8), 0);
    const std::string plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/platforms";
    bool waylandPlatform = false;
    for (const auto& entry : fs::directory_iterator(plugins))
        waylandPlatform = waylandPlatform || entry.path().filename().string().find("wayland") != std::string::npos;
    if (!waylandPlatform)
        cases.push_back({"a Wayland server without the toolkit's Wayland platform",
                         {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=" + socketPath}, ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> before = Tree();
        ExpectOneGermanLine(Run(c.variables), Line("die Anzeige lässt sich nicht öffnen"));
        EXPECT_EQ(Tree(), before) << "the program left something";
    }
    close(server);
}

}  // namespace
