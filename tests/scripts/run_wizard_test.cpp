// scripts/run-wizard on a fresh copy of the scripts (no build), with MIV_DRY_RUN=1: it changes
// nothing (every program that would change the machine is a recorder here, and none is called),
// shows the set-up steps, and judges the group dip by the groups of the session it runs in.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/other_user.h"
#include "tests/support/own_x_server.h"
#include "tests/support/temp_folders.h"
#include "tests/support/thread_accounts.h"

namespace fs = std::filesystem;

namespace {

// The programs through which the set-up changes the machine, or builds.
const char* const kRecorded[] = {"sudo",  "apt-get", "cmake",   "ninja",   "setcap", "chown",  "chgrp",
                                 "chmod", "install", "adduser", "useradd", "nohup",  "runuser", "sh"};

struct Outcome {
    int status = -1;
    std::string output;  // standard output and error
};

class RunWizardDryRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::chmod(m_folders.Root().c_str(), 0755), 0);  // the other user reads the copy
        const std::string source = MIV_SOURCE_DIR;
        for (const char* file : {"scripts/run-wizard", "scripts/install-deps", "platform/ras/peers/mivory"}) {
            fs::create_directories(fs::path(m_clone) / fs::path(file).parent_path());
            fs::copy_file(source + "/" + file, m_clone + "/" + file);
        }
        fs::create_directories(m_stubs);
        for (const char* name : kRecorded) {
            const std::string path = m_stubs + "/" + name;
            std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >>" << m_called << "\nexit 0\n";
            ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
        }
        // Everyone may record a call: a call by the other user must show too.
        std::ofstream(m_called).flush();
        ASSERT_EQ(::chmod(m_called.c_str(), 0666), 0);
        for (const std::string& folder : {m_clone, m_clone + "/scripts", m_clone + "/platform", m_clone + "/platform/ras",
                                          m_clone + "/platform/ras/peers", m_stubs})
            ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        m_before = Tree();
    }

    // Runs the script, as root or with the given ids and groups (setpriv); a dry run unless
    // other variables are given, which replace MIV_DRY_RUN=1.
    Outcome Run(const std::vector<std::string>& as = {}, const std::vector<std::string>& variables = {"MIV_DRY_RUN=1"}) const {
        std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=" + m_stubs + ":/usr/bin:/bin", "HOME=/",
                                         "LANG=C.UTF-8"};
        argv.insert(argv.end(), variables.begin(), variables.end());
        if (!as.empty()) {
            argv.insert(argv.begin(), as.begin(), as.end());
        }
        argv.push_back(m_clone + "/scripts/run-wizard");
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return {};
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        Outcome outcome;
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            outcome.output.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return outcome;
    }

    std::string Called() const {
        std::ifstream in(m_called);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Every path of the copy: a dry run adds none (no build folder, no file).
    std::vector<std::string> Tree() const {
        std::vector<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(m_clone)) paths.push_back(entry.path().string());
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    static bool Has(const Outcome& o, const std::string& text) { return o.output.find(text) != std::string::npos; }

    mivtest::TempFolders m_folders{"miv-run-wizard", {}, false};
    const std::string m_clone = m_folders.Root() + "/clone";
    const std::string m_stubs = m_folders.Root() + "/stubs";
    const std::string m_called = m_folders.Root() + "/called";
    std::vector<std::string> m_before;
};

TEST_F(RunWizardDryRun, AsRootShowsEveryStepAndChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the script as root";
    const Outcome o = Run();
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(Called(), "") << o.output;
    EXPECT_EQ(Tree(), m_before);
    const std::string helper = m_clone + "/build/default/bin/qevpktde";
    for (const std::string& step :
         {std::string("+ cmake --preset default && cmake --build --preset default"),
          "+ chown root:dip " + helper, "+ chmod 0750 " + helper, "+ setcap cap_net_raw+ep " + helper,
          std::string("+ install -D -o root -g root -m 0644 platform/ras/peers/mivory /etc/ppp/peers/mivory"),
          std::string("--pipe-dir /run/mivory/user-0 --allow-user root (im Hintergrund)")})
        EXPECT_TRUE(Has(o, step)) << step << "\n" << o.output;
    if (!::getpwnam("_oxarouting")) {
        EXPECT_TRUE(Has(o, "+ adduser --system --group --no-create-home --home /nonexistent --quiet _oxarouting"))
            << o.output;
    }
    // The helper's order: its owner first, the capability last (a new owner clears it).
    EXPECT_LT(o.output.find("+ chown root:dip"), o.output.find("+ setcap"));
}

TEST_F(RunWizardDryRun, AnOrdinaryUserIsJudgedByTheGroupsOfTheSession) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    const group* dip = ::getgrnam("dip");
    if (!dip) GTEST_SKIP() << "no group dip here";
    // nobody is no member of dip in the user database.
    for (char* const* member = dip->gr_mem; *member; ++member) ASSERT_STRNE(*member, "nobody");
    const std::string ids = "--reuid=" + std::to_string(mivtest::kOtherUid);
    const std::string gid = "--regid=" + std::to_string(mivtest::kOtherGid);

    // A session that has dip (as after a new login) may go on, whatever the database says.
    const Outcome with = Run({"/usr/bin/setpriv", ids, gid, "--groups=" + std::to_string(dip->gr_gid)});
    EXPECT_EQ(with.status, 0) << with.output;
    EXPECT_FALSE(Has(with, "Gruppe dip")) << with.output;
    EXPECT_TRUE(Has(with, "+ sudo chown root:dip")) << with.output;
    EXPECT_TRUE(Has(with, "--pipe-dir /run/mivory/user-65534 --allow-user nobody")) << with.output;

    // Without it: what to do, in German; the dry run lists the rest and ends with a failure.
    const Outcome without = Run({"/usr/bin/setpriv", ids, gid, "--clear-groups"});
    EXPECT_EQ(without.status, 1) << without.output;
    EXPECT_TRUE(Has(without, "Der Benutzer nobody ist nicht in der Gruppe dip")) << without.output;
    EXPECT_TRUE(Has(without, "'sudo adduser nobody dip'")) << without.output;
    EXPECT_TRUE(Has(without, "+ sudo setcap cap_net_raw+ep")) << without.output;

    EXPECT_EQ(Called(), "") << "a dry run calls nothing that changes the machine";
    EXPECT_EQ(Tree(), m_before);
}

TEST_F(RunWizardDryRun, AKernelWithoutPppIsNamedBeforeTheWindowOpens) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the script as root";
    struct stat device {};
    const bool kernelPpp = ::stat("/dev/ppp", &device) == 0 && S_ISCHR(device.st_mode);
    const Outcome o = Run();
    const bool hint = Has(o, "Der Linux-Kernel dieses Rechners hat keine PPP-Unterstützung");
    const bool load = Has(o, "+ modprobe ppp_generic");
    // Either the kernel has it, or its module gets loaded, or the user is told.
    if (kernelPpp) {
        EXPECT_FALSE(hint || load) << o.output;
    } else {
        EXPECT_TRUE(hint != load) << o.output;
    }
}

// Without a display the window cannot open: the script says so first, in the wizard's own words,
// and neither installs, builds nor sets anything up.
TEST_F(RunWizardDryRun, WithoutADisplayNothingIsDoneAndTheWizardsLineIsSaid) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the script as root";
    const std::string none = mivtest::DisplayWithoutServer();
    const std::string runtime = m_folders.Root() + "/run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::vector<std::string> variables;
        std::string why;
    };
    const Case cases[] = {
        {"no display at all", {}, "DISPLAY und WAYLAND_DISPLAY sind leer"},
        {"a display number with no server", {"DISPLAY=" + none}, "die Anzeige DISPLAY=" + none + " ist nicht erreichbar"},
        {"a Wayland session whose socket is missing",
         {"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-missing", "XDG_RUNTIME_DIR=" + runtime},
         "DISPLAY ist leer, die Wayland-Anzeige wayland-missing ist nicht erreichbar"},
        {"the X11 platform asked for without a display", {"QT_QPA_PLATFORM=xcb"}, "DISPLAY und WAYLAND_DISPLAY sind leer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> variables = c.variables;
        variables.push_back("MIV_SKIP_DEPS=0");
        const Outcome o = Run({}, variables);
        EXPECT_EQ(o.status, 1) << o.output;
        EXPECT_EQ(o.output, "run-wizard: Der DSL-Test braucht eine grafische Oberfläche, es ist aber keine da (" + c.why +
                                "): bitte in einer Desktop-Sitzung starten.\n");
        EXPECT_EQ(Called(), "") << "nothing installed, built or set up";
    }
    EXPECT_EQ(Tree(), m_before);
}

TEST_F(RunWizardDryRun, ADisplayThatTakesTheWindowLetsTheSetUpGoOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the script as root";
    // The build stops the script: far enough to see that the display let it go on.
    std::ofstream(m_stubs + "/cmake") << "#!/bin/sh\necho \"cmake $*\" >>" << m_called << "\nexit 3\n";
    std::vector<std::vector<std::string>> displays = {{"QT_QPA_PLATFORM=offscreen"}};
    std::unique_ptr<mivtest::OwnXServer> server;
    if (::access(mivtest::OwnXServer::kXvfb, X_OK) == 0) {
        server = std::make_unique<mivtest::OwnXServer>();
        ASSERT_FALSE(server->Display().empty()) << "Xvfb did not start";
        displays.push_back({"DISPLAY=" + server->Display()});
    }
    for (const auto& variables : displays) {
        SCOPED_TRACE(variables.front());
        std::vector<std::string> all = variables;
        all.push_back("MIV_SKIP_DEPS=1");
        const std::size_t before = Called().size();
        const Outcome o = Run({}, all);
        EXPECT_EQ(o.status, 3) << o.output;
        EXPECT_EQ(o.output.find("grafische"), std::string::npos) << o.output;
        EXPECT_EQ(Called().substr(before), "cmake --preset default\n");
    }
}

// The set-up for real, as far as the routing server: the script's own start of the real server
// beside one that holds this user's pipe already and that the script does not take for this
// user's (it lets another user change routes). The second start is turned away, and the log keeps
// the running server's lines; the refusal comes after them. It all happens in a network namespace
// and a mount namespace of the test's own, with a /run of its own and the account files of the
// test, so the machine's /run/mivory and its accounts never change; the programs that would
// change the machine are recorders, as in the dry runs.
TEST_F(RunWizardDryRun, ASecondStartOfTheRoutingServerKeepsTheLogOfTheServerThatRuns) {
    std::string why;
    if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
    if (::access("/usr/sbin/pppd", F_OK) != 0) GTEST_SKIP() << "pppd is not installed: the set-up ends before";
    if (!::getgrnam("dip")) GTEST_SKIP() << "no group dip here: the set-up ends before";
    // The real shell and nohup start the server; modprobe would load a module into the kernel.
    fs::remove(m_stubs + "/sh");
    fs::remove(m_stubs + "/nohup");
    std::ofstream(m_stubs + "/modprobe") << "#!/bin/sh\necho \"modprobe $*\" >>" << m_called << "\nexit 0\n";
    ASSERT_EQ(::chmod((m_stubs + "/modprobe").c_str(), 0755), 0);
    // The build's programs: the real routing server, stand-ins for the rest.
    const std::string bin = m_clone + "/build/default/bin";
    fs::create_directories(bin);
    fs::create_symlink(std::string(MIV_BINARY_DIR) + "/bin/oxaroutingd", bin + "/oxaroutingd");
    for (const char* file : {"mivory", "mivorydll.so", "qevpktde"})
        std::ofstream(bin + "/" + file) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::chmod((bin + "/mivory").c_str(), 0755), 0);

    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    const bool entered = ns.RunInThread([&] {
        mivtest::ThreadAccounts accounts;
        ASSERT_TRUE(accounts.Ok()) << accounts.Error();
        if (!::getpwnam("_oxarouting")) {
            const unsigned id = mivtest::ThreadAccounts::FreeId(300);
            ASSERT_TRUE(accounts.Add("passwd", "_oxarouting:x:" + std::to_string(id) + ":" + std::to_string(id) +
                                                   "::/nonexistent:/usr/sbin/nologin\n"));
        }
        const std::string folder = "/run/mivory/user-0", log = folder + "/oxaroutingd.log";
        ASSERT_EQ(::mkdir("/run/mivory", 0755), 0);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        // The server that runs, with its lines in the log.
        int output = -1;
        const pid_t running = ns.Spawn({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>" + log,
                                        std::string(MIV_BINARY_DIR) + "/bin/oxaroutingd", "--pipe-dir", folder,
                                        "--allow-user", "daemon", "--user", "64123:64123"},
                                       &output);
        ASSERT_NE(running, 0);
        std::string seen;
        EXPECT_TRUE(mivtest::WaitForOutput(output, "ready\n", 10000, &seen)) << seen;
        ::close(output);
        const auto read = [&] {
            std::ifstream in(log);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        const std::string before = read();
        ASSERT_NE(before.find("listening on " + folder), std::string::npos) << before;

        const Outcome o = Run({}, {"MIV_SKIP_DEPS=1", "QT_QPA_PLATFORM=offscreen"});
        EXPECT_EQ(o.status, 1) << o.output;
        EXPECT_TRUE(Has(o, "Der Routing-Dienst für root ist nicht gestartet; seine Meldungen stehen in " + log))
            << o.output;
        const std::string after = read();
        EXPECT_EQ(after.substr(0, before.size()), before) << after;
        const std::string added = after.size() > before.size() ? after.substr(before.size()) : "";
        EXPECT_NE(added.find("pipe name in use"), std::string::npos) << added;
        EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << "one line: " << added;
        EXPECT_TRUE(ns.Stop(running));
    });
    EXPECT_TRUE(entered);
}

}  // namespace
