// scripts/run-wizard on a fresh copy of the scripts (no build), with MIV_DRY_RUN=1: it changes
// nothing (every program that would change the machine is a recorder here, and none is called),
// shows the set-up steps, and judges the group dip by the groups of the session it runs in. Then
// the script for real where it must stop before it builds (a clone it may not build in, a user
// outside dip, a routing server that it cannot use), where root sets a user's clone up (only the
// clone's own files, not what a link there leads to), and once on a fresh copy of the whole
// source, which it builds as far as the wizard's road needs and starts the wizard from.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/packet/packet_driver.h"
#include "tests/support/netns.h"
#include "tests/support/other_user.h"
#include "tests/support/own_x_server.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folders.h"
#include "tests/support/thread_accounts.h"
#include "wizard/miv_dmo_exc_appinit.h"

namespace fs = std::filesystem;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MIV_TEST_CLANG_SANITIZER 1
#endif
#endif
#ifndef MIV_TEST_CLANG_SANITIZER
#define MIV_TEST_CLANG_SANITIZER 0
#endif

namespace {

// The programs through which the set-up changes the machine, or builds.
const char* const kRecorded[] = {"sudo",  "apt-get", "cmake",   "ninja",   "setcap", "chown",  "chgrp",
                                 "chmod", "install", "adduser", "useradd", "nohup",  "runuser", "sh"};

struct Outcome {
    int status = -1;
    std::string output;  // standard output and error
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives a tree to a user, links and all, without following a link.
void GiveTree(const std::string& path, uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& entry : fs::recursive_directory_iterator(path))
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
}

// The shared libraries a program or library of the build names (its NEEDED entries).
std::vector<std::string> NeededLibraries(const std::string& file) {
    std::string output;
    mivtest::RunHere({"readelf", "-d", file}, &output);
    std::vector<std::string> names;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("(NEEDED)");
        const std::size_t open = line.find('[', at), close = line.find(']', open);
        if (at != std::string::npos && open != std::string::npos && close != std::string::npos)
            names.push_back(line.substr(open + 1, close - open - 1));
    }
    return names;
}

// What bin/ must hold for the wizard's road: the programs that run-wizard starts (the wizard and
// the routing server), what the wizard loads and starts from beside itself (the engine, the
// packet driver's helper), and the build's libraries that any of them links, as the default
// build of this test has them.
std::set<std::string> RoadFiles() {
    std::set<std::string> files = {"mivory", "oxaroutingd", TMivExecAppInit::kEngineFileName,
                                   TMivExecAppInit::kDriverFileName, pf::kPacketDriverProgram};
    const std::string bin = std::string(MIV_BINARY_DIR) + "/bin/";
    std::vector<std::string> open(files.begin(), files.end());
    while (!open.empty()) {
        const std::string file = open.back();
        open.pop_back();
        for (const std::string& library : NeededLibraries(bin + file))
            if (fs::exists(bin + library) && files.insert(library).second) open.push_back(library);
    }
    return files;
}

// The targets of the dry run's build line ("... --target a b c"); empty when it names none.
std::vector<std::string> BuildLineTargets(const std::string& output) {
    const std::string line = "+ cmake --preset default && cmake --build --preset default --target ";
    const std::size_t at = output.find(line);
    if (at == std::string::npos) return {};
    std::istringstream rest(output.substr(at + line.size(), output.find('\n', at) - at - line.size()));
    std::vector<std::string> targets;
    for (std::string target; rest >> target;) targets.push_back(target);
    return targets;
}

// The value of an entry of a build's CMakeCache.txt ("NAME:TYPE=value"), "" when it has none.
std::string CacheEntry(const std::string& build, const std::string& name) {
    std::ifstream cache(build + "/CMakeCache.txt");
    for (std::string line; std::getline(cache, line);) {
        const std::size_t colon = line.find(':'), equals = line.find('=');
        if (colon != std::string::npos && equals != std::string::npos && colon < equals && line.substr(0, colon) == name)
            return line.substr(equals + 1);
    }
    return "";
}

// The words of a line of the script's about a clone it may not build in.
const std::string kLoadRule = "; ein Programm lädt nur Dateien, die nur Sie oder root ändern können: ";
const std::string kNoAddress = "git clone mit der Adresse, von der dieser Klon stammt";

class RunWizardDryRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::chmod(m_folders.Root().c_str(), 0755), 0);  // the other user reads the copy
        CopyScripts(m_clone);
        fs::create_directories(m_stubs);
        for (const char* name : kRecorded) Stub(name, "exit 0");
        // Everyone may record a call: a call by the other user must show too.
        std::ofstream(m_called).flush();
        ASSERT_EQ(::chmod(m_called.c_str(), 0666), 0);
        ASSERT_EQ(::chmod(m_stubs.c_str(), 0755), 0);
        m_before = Tree();
    }

    // The files of a clone that the script reads, in folders that everyone may read.
    static void CopyScripts(const std::string& clone) {
        const std::string source = MIV_SOURCE_DIR;
        for (const char* file :
             {"scripts/run-wizard", "scripts/install-deps", "platform/ras/peers/mivory", "CMakePresets.json"}) {
            fs::create_directories(fs::path(clone) / fs::path(file).parent_path());
            fs::copy_file(source + "/" + file, clone + "/" + file);
        }
        for (const std::string& folder :
             {clone, clone + "/scripts", clone + "/platform", clone + "/platform/ras", clone + "/platform/ras/peers"})
            ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }

    // A recorder of the program's calls, which then does what body says.
    void Stub(const std::string& name, const std::string& body) const {
        const std::string path = m_stubs + "/" + name;
        std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >>" << m_called << "\n" << body << "\n";
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }

    // The environment the script runs in: nothing of the test's but what is given, which takes the
    // place of a default of the same name.
    std::vector<std::string> Environment(const std::vector<std::string>& variables) const {
        std::vector<std::string> env;
        for (const std::string& fallback : {"PATH=" + m_stubs + ":/usr/bin:/bin", std::string("HOME=/"), std::string("LANG=C.UTF-8")}) {
            const std::string name = fallback.substr(0, fallback.find('=') + 1);
            if (std::none_of(variables.begin(), variables.end(), [&](const std::string& v) { return v.rfind(name, 0) == 0; }))
                env.push_back(fallback);
        }
        env.insert(env.end(), variables.begin(), variables.end());
        return env;
    }

    // Runs the script of a clone (the test's copy unless given), as root or with the given ids
    // and groups (setpriv); a dry run unless other variables are given, which replace
    // MIV_DRY_RUN=1.
    Outcome Run(const std::vector<std::string>& as = {}, const std::vector<std::string>& variables = {"MIV_DRY_RUN=1"},
                const std::string& clone = {}) const {
        std::vector<std::string> argv = {"/usr/bin/env", "-i"};
        const std::vector<std::string> env = Environment(variables);
        argv.insert(argv.end(), env.begin(), env.end());
        if (!as.empty()) {
            argv.insert(argv.begin(), as.begin(), as.end());
        }
        argv.push_back((clone.empty() ? m_clone : clone) + "/scripts/run-wizard");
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

    std::string Called() const { return ReadFile(m_called); }

    // The set-up for real as far as the routing server: the real shell and nohup start it, from
    // a build whose routing server is the real one and the rest stand-ins; modprobe (which would
    // load a module into the kernel) is a recorder too.
    void ReadyForTheServer() const {
        fs::remove(m_stubs + "/sh");
        fs::remove(m_stubs + "/nohup");
        Stub("modprobe", "exit 0");
        const std::string bin = m_clone + "/build/default/bin";
        fs::create_directories(bin);
        fs::remove(bin + "/oxaroutingd");
        fs::create_symlink(std::string(MIV_BINARY_DIR) + "/bin/oxaroutingd", bin + "/oxaroutingd");
        for (const char* file : {"mivory", "mivorydll.so", "qevpktde"})
            std::ofstream(bin + "/" + file) << "#!/bin/sh\nexit 0\n";
        ASSERT_EQ(::chmod((bin + "/mivory").c_str(), 0755), 0);
    }

    // For a thread with accounts of its own (a /run of its own): the routing server's user where
    // the machine has none, and root's pipe folder as the set-up makes it.
    static void ReadyForRootsPipe(mivtest::ThreadAccounts& accounts) {
        ASSERT_TRUE(accounts.Ok()) << accounts.Error();
        if (!::getpwnam("_oxarouting")) {
            const unsigned id = mivtest::ThreadAccounts::FreeId(300);
            ASSERT_TRUE(accounts.Add("passwd", "_oxarouting:x:" + std::to_string(id) + ":" + std::to_string(id) +
                                                   "::/nonexistent:/usr/sbin/nologin\n"));
        }
        ASSERT_EQ(::mkdir("/run/mivory", 0755), 0);
        ASSERT_EQ(::mkdir(kRootsPipeFolder, 0755), 0);
    }
    static constexpr char kRootsPipeFolder[] = "/run/mivory/user-0";

    // Why the set-up cannot run for real here as far as the routing server, "" when it can.
    static std::string WhyTheSetUpCannotRun() {
        std::string why;
        if (!mivtest::CanMakeNetNamespaces(&why)) return why;
        if (::access("/usr/sbin/pppd", F_OK) != 0) return "pppd is not installed: the set-up ends before";
        if (!::getgrnam("dip")) return "no group dip here: the set-up ends before";
        if (mivtest::FindProgram("unshare").empty()) return "unshare is not installed (package util-linux)";
        return "";
    }

    // Runs body, with the set-up ready as far as the routing server, in a thread of a network
    // namespace of the test's own with accounts and a /run of its own (root's pipe folder made
    // there); a second namespace is at hand beside it. False when the thread could not enter.
    bool BesideTheServer(const std::function<void(mivtest::NetNamespace& here, mivtest::NetNamespace& there)>& body) const {
        ReadyForTheServer();
        mivtest::NetNamespace here, there;
        EXPECT_TRUE(here.Ok() && there.Ok()) << here.Error() << there.Error();
        return here.RunInThread([&] {
            mivtest::ThreadAccounts accounts;
            ReadyForRootsPipe(accounts);
            if (!::testing::Test::HasFatalFailure()) body(here, there);
        });
    }

    // The real routing server on root's pipe in a namespace, serving the given user and running as
    // a bare uid:gid, its lines added to the pipe folder's log; with ownRun in a /run of its own
    // (a mount namespace of its own). Its pid once it is ready, 0 when it did not start.
    static pid_t StartServer(mivtest::NetNamespace& ns, const std::string& allowUser, bool ownRun = false) {
        const std::string server = std::string(MIV_BINARY_DIR) + "/bin/oxaroutingd";
        const std::string start = "exec \"$0\" --pipe-dir \"$1\" --allow-user \"$2\" --user 64123:64123 2>>\"$1/oxaroutingd.log\"";
        std::vector<std::string> argv = {"/bin/sh", "-c", start, server, kRootsPipeFolder, allowUser};
        if (ownRun) {
            argv = {mivtest::FindProgram("unshare"), "--mount", "/bin/sh", "-c",
                    "mount -t tmpfs run /run && mkdir -p \"$1\" && " + start, server, kRootsPipeFolder, allowUser};
        }
        int output = -1;
        const pid_t pid = ns.Spawn(argv, &output);
        if (pid == 0) return 0;
        std::string seen;
        const bool ready = mivtest::WaitForOutput(output, "ready\n", 10000, &seen);
        ::close(output);
        EXPECT_TRUE(ready) << seen;
        return ready ? pid : 0;
    }

    // Every path of the copy: a dry run adds none (no build folder, no file).
    std::vector<std::string> Tree() const {
        std::vector<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(m_clone)) paths.push_back(entry.path().string());
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    static bool Has(const Outcome& o, const std::string& text) { return o.output.find(text) != std::string::npos; }

    static void MakeBuild(const std::string& clone) { fs::create_directories(clone + "/build/default/bin"); }

    // The clone's folder made anew as git clone makes its folders (mode 0777, less the umask,
    // which a default ACL of the folder above sets aside), its entries moved into it.
    static void RemadeAsGitMakesIt(const std::string& clone) {
        const std::string old = clone + ".old";
        fs::rename(clone, old);
        ASSERT_EQ(::mkdir(clone.c_str(), 0777), 0);
        for (const auto& entry : fs::directory_iterator(old)) fs::rename(entry.path(), clone / entry.path().filename());
        fs::remove(old);
    }

    using Paths = const std::string&;  // the folder above the clone, the clone
    struct CloneCase {
        const char* name;
        std::function<void(Paths parent, Paths clone)> layout;
        std::function<std::string(Paths parent, Paths clone)> line;  // none: the build runs
        std::string path = {};                                       // the script's PATH=, when not the test's
    };
    // Why RunCloneCases cannot run here, "" when it can.
    static std::string WhyCloneCasesCannotRun() {
        std::string why;
        if (!mivtest::CanRunAsOtherUser(&why)) return why;
        if (!::getgrnam("dip")) return "no group dip here";
        if (mivtest::FindProgram("cmake").empty()) return "cmake is not installed";
        return "";
    }
    // Runs the script in a clone of each case's layout, below a folder of its own (root's, 0755),
    // as the runner, who is in dip in this session. The script says the case's line and nothing
    // else, for real and in a dry run, and changes nothing; or, where the case has no line, the
    // build runs (the real CMake).
    void RunCloneCases(const mivtest::LocalAccount& runner, const std::vector<CloneCase>& cases) {
        const group* dip = ::getgrnam("dip");
        fs::remove(m_stubs + "/cmake");
        fs::create_symlink(mivtest::FindProgram("cmake"), m_stubs + "/cmake");
        const std::vector<std::string> asRunner = {"/usr/bin/setpriv", "--reuid=" + std::to_string(runner.Uid()),
                                                   "--regid=" + std::to_string(runner.Gid()),
                                                   "--groups=" + std::to_string(dip->gr_gid)};
        int n = 0;
        for (const CloneCase& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string parent = m_folders.Root() + "/case" + std::to_string(++n), clone = parent + "/clone";
            ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
            CopyScripts(clone);
            c.layout(parent, clone);
            if (HasFatalFailure()) return;
            const std::size_t before = Called().size();
            const auto with = [&](std::vector<std::string> variables) {
                if (!c.path.empty()) variables.push_back(c.path);
                return variables;
            };
            const Outcome real = Run(asRunner, with({"QT_QPA_PLATFORM=offscreen"}), clone);
            if (!c.line) {
                EXPECT_EQ(real.output.find("run-wizard:"), std::string::npos) << real.output;
                EXPECT_NE(real.output.find("CMake"), std::string::npos) << "the build did not run: " << real.output;
                continue;
            }
            const std::string line = "run-wizard: " + c.line(parent, clone) + "\n";
            EXPECT_EQ(real.status, 1) << real.output;
            EXPECT_EQ(real.output, line);
            const Outcome dry = Run(asRunner, with({"MIV_DRY_RUN=1", "MIV_SKIP_DEPS=1"}), clone);
            EXPECT_EQ(dry.status, 1) << dry.output;
            EXPECT_EQ(dry.output, line + "run-wizard: Eine Voraussetzung fehlt (siehe oben).\n")
                << "the dry run ends where the real run ends";
            EXPECT_EQ(Called().substr(before), "") << "nothing installed, built or set up";
        }
    }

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
          "+ chown -h root:dip " + helper, "+ chmod 0750 " + helper, "+ setcap cap_net_raw+ep " + helper,
          std::string("+ install -D -o root -g root -m 0644 platform/ras/peers/mivory /etc/ppp/peers/mivory"),
          std::string("--pipe-dir /run/mivory/user-0 --allow-user root (im Hintergrund)")})
        EXPECT_TRUE(Has(o, step)) << step << "\n" << o.output;
    if (!::getpwnam("_oxarouting")) {
        EXPECT_TRUE(Has(o, "+ adduser --system --group --no-create-home --home /nonexistent --quiet _oxarouting"))
            << o.output;
    }
    // The helper's order: its owner first, the capability last (a new owner clears it).
    EXPECT_LT(o.output.find("+ chown -h root:dip"), o.output.find("+ setcap"));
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
    // A clone of the user's own, which it may build in.
    GiveTree(m_clone, mivtest::kOtherUid, mivtest::kOtherGid);
    m_before = Tree();

    // A session that has dip (as after a new login) may go on, whatever the database says.
    const Outcome with = Run({"/usr/bin/setpriv", ids, gid, "--groups=" + std::to_string(dip->gr_gid)});
    EXPECT_EQ(with.status, 0) << with.output;
    EXPECT_FALSE(Has(with, "Gruppe dip")) << with.output;
    EXPECT_TRUE(Has(with, "+ sudo chown -h root:dip")) << with.output;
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
    if (const std::string why = WhyTheSetUpCannotRun(); !why.empty()) GTEST_SKIP() << why;
    ReadyForTheServer();

    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    const bool entered = ns.RunInThread([&] {
        mivtest::ThreadAccounts accounts;
        ReadyForRootsPipe(accounts);
        if (HasFatalFailure()) return;
        const std::string folder = kRootsPipeFolder, log = folder + "/oxaroutingd.log";
        // The server that runs, with its lines in the log.
        const pid_t running = StartServer(ns, "daemon");
        ASSERT_NE(running, 0);
        const auto read = [&] { return ReadFile(log); };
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

// This user's server in another network namespace, where its pipe lies in a /run of its own
// under the same name, is not the one that holds the pipe here (another user's): the script takes
// the server it finds in the process list for its own only when that one's network namespace is
// this one (it changes the routes of its own). So it starts one of its own, which the other
// user's server turns away, as above, and does not start the wizard.
TEST_F(RunWizardDryRun, ThisUsersServerInAnotherNetworkNamespaceIsNotTakenForTheOneHere) {
    if (const std::string why = WhyTheSetUpCannotRun(); !why.empty()) GTEST_SKIP() << why;
    const bool entered = BesideTheServer([&](mivtest::NetNamespace& here, mivtest::NetNamespace& there) {
        const std::string log = std::string(kRootsPipeFolder) + "/oxaroutingd.log";
        // Here another user's server; there root's, with a /run of its own.
        const pid_t others = StartServer(here, "daemon");
        ASSERT_NE(others, 0);
        const pid_t roots = StartServer(there, "root", true);
        ASSERT_NE(roots, 0);

        const Outcome o = Run({}, {"MIV_SKIP_DEPS=1", "QT_QPA_PLATFORM=offscreen"});
        EXPECT_EQ(o.status, 1) << o.output;
        EXPECT_TRUE(Has(o, "Der Routing-Dienst für root ist nicht gestartet; seine Meldungen stehen in " + log))
            << o.output;
        EXPECT_NE(ReadFile(log).find("pipe name in use"), std::string::npos) << ReadFile(log);
        EXPECT_TRUE(here.Stop(others));
        EXPECT_TRUE(there.Stop(roots));
    });
    EXPECT_TRUE(entered);
}

// A routing server of this user's that runs where the script cannot use it, with its pipe in the
// /run that is shared: in another network namespace (where it changes that namespace's routes,
// not these), or in another container (pid namespace) on this network, whose processes the
// script cannot see. The pipe takes connections, and the script says that the server runs, where,
// and what to do: in the dry run as one of its problems, for real before it would start a second
// server (which the taken pipe would turn away). The server's log stays as it was.
TEST_F(RunWizardDryRun, ARoutingServerThatRunsElsewhereIsNamedNotStartedAgain) {
    if (const std::string why = WhyTheSetUpCannotRun(); !why.empty()) GTEST_SKIP() << why;
    const std::string unshare = mivtest::FindProgram("unshare");
    struct Case {
        const char* name;
        bool otherNetwork;            // the server's network namespace is another one
        std::vector<std::string> as;  // what the script runs under
        const char* where;
        bool pidSeen;                 // its pid can be seen from where the script runs
    };
    const Case cases[] = {
        {"another network namespace", true, {},
         "in einem anderen Netzwerk-Namensraum oder Container und ändert die Routen dort, nicht hier", true},
        {"another container on this network", false, {unshare, "--pid", "--fork", "--mount-proc"},
         "in einem anderen Container, dessen Prozesse von hier aus nicht zu sehen sind, also auch nicht, wem er dient",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool entered = BesideTheServer([&](mivtest::NetNamespace& here, mivtest::NetNamespace& there) {
            const std::string log = std::string(kRootsPipeFolder) + "/oxaroutingd.log";
            // Root's own server, on root's pipe, as run-wizard starts it.
            mivtest::NetNamespace& server = c.otherNetwork ? there : here;
            const pid_t running = StartServer(server, "root");
            ASSERT_NE(running, 0);
            const std::string before = ReadFile(log);
            // How to end it: by its pid where that is seen, else how to find that where it runs.
            const std::string pid = std::to_string(running);
            const std::string line =
                "run-wizard: Der Routing-Dienst für root läuft, aber " + std::string(c.where) +
                (c.pidSeen ? " (Prozess " + pid + "; seine Meldungen stehen in " + log +
                                 "): starten Sie run-wizard dort, wo er läuft, oder beenden Sie ihn mit 'sudo kill " + pid +
                                 "'"
                           : " (seine Meldungen stehen in " + log +
                                 "): starten Sie run-wizard dort, wo er läuft, oder beenden Sie ihn dort: 'pgrep -a "
                                 "oxaroutingd' nennt dort seine Prozessnummer (in der Zeile mit --pipe-dir " +
                                 kRootsPipeFolder + "), 'sudo kill' mit dieser Nummer beendet ihn") +
                "; dann startet run-wizard hier einen eigenen.\n";

            const Outcome dry = Run(c.as, {"MIV_DRY_RUN=1", "MIV_SKIP_DEPS=1"});
            EXPECT_EQ(dry.status, 1) << dry.output;
            EXPECT_TRUE(Has(dry, line)) << dry.output;
            EXPECT_FALSE(Has(dry, "(im Hintergrund)")) << "no second server: " << dry.output;
            EXPECT_TRUE(Has(dry, "run-wizard: Eine Voraussetzung fehlt (siehe oben).")) << dry.output;

            const std::size_t calls = Called().size();
            const Outcome real = Run(c.as, {"MIV_SKIP_DEPS=1", "QT_QPA_PLATFORM=offscreen"});
            EXPECT_EQ(real.status, 1) << real.output;
            EXPECT_TRUE(Has(real, line)) << real.output;
            EXPECT_FALSE(Has(real, "nicht gestartet")) << real.output;
            EXPECT_EQ(Called().substr(calls), "") << "built for a wizard that could not run";
            EXPECT_EQ(ReadFile(log), before) << "a second start was tried";
            EXPECT_TRUE(server.Stop(running));
        });
        EXPECT_TRUE(entered);
    }
    EXPECT_EQ(Called().find("runuser"), std::string::npos) << "no wizard started: " << Called();
}

// The dry run's build line names the targets of the wizard's road. In this test's own build, those
// targets and what the build makes on the way to them hold every file that the road needs in bin/
// (the programs that run-wizard starts, what the wizard loads and starts from beside itself, the
// build's libraries they link), and nothing of the tests.
TEST_F(RunWizardDryRun, TheBuildLineNamesTheTargetsOfTheWizardsRoadAndNoTest) {
    const std::string build = MIV_BINARY_DIR, source = MIV_SOURCE_DIR;
    // What the targets are made of is asked of Ninja, the build tool of the presets: a build made
    // with another generator cannot answer.
    const std::string generator = CacheEntry(build, "CMAKE_GENERATOR"), ninja = CacheEntry(build, "CMAKE_MAKE_PROGRAM");
    if (generator != "Ninja")
        GTEST_SKIP() << "needs a build made with the generator Ninja (as the presets make it); this one is made with \""
                     << generator << "\"";
    ASSERT_FALSE(ninja.empty()) << "the build's cache names no build tool";
    const Outcome o = Run({}, {"MIV_DRY_RUN=1", "MIV_SKIP_DEPS=1"});
    const std::vector<std::string> targets = BuildLineTargets(o.output);
    ASSERT_FALSE(targets.empty()) << "the build line names no targets:\n" << o.output;
    // The files that the targets stand for, then everything those are made of.
    std::set<std::string> made;
    for (const std::string& target : targets) {
        std::string query;
        ASSERT_EQ(mivtest::RunHere({ninja, "-C", build, "-t", "query", target}, &query), 0) << query;
        std::istringstream lines(query);
        bool inputs = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("  input:", 0) == 0) inputs = true;
            else if (line.rfind("  outputs:", 0) == 0) inputs = false;
            else if (inputs && line.rfind("    ", 0) == 0) made.insert(line.substr(4));
        }
    }
    std::vector<std::string> argv = {ninja, "-C", build, "-t", "inputs"};
    argv.insert(argv.end(), made.begin(), made.end());
    std::string inputs;
    ASSERT_EQ(mivtest::RunHere(argv, &inputs), 0) << inputs;
    std::istringstream lines(inputs);
    for (std::string line; std::getline(lines, line);) made.insert(line);
    for (const std::string& file : RoadFiles()) EXPECT_EQ(made.count("bin/" + file), 1u) << file;
    const auto ofTheTests = [&](const std::string& path) {
        return path.rfind("tests/", 0) == 0 || path.rfind(source + "/tests/", 0) == 0;
    };
    for (const std::string& path : made) EXPECT_FALSE(ofTheTests(path)) << path;
    // (The whole build holds the tests where the look above would see them.)
    std::string all;
    ASSERT_EQ(mivtest::RunHere({ninja, "-C", build, "-t", "inputs", "all"}, &all), 0);
    std::istringstream allLines(all);
    bool tests = false;
    for (std::string line; std::getline(allLines, line) && !tests;) tests = ofTheTests(line);
    EXPECT_TRUE(tests);
    // What the script looks for after the build is of the road too.
    for (const char* file : {"mivory", "mivorydll.so", "qevpktde", "oxaroutingd"})
        EXPECT_TRUE(Has(o, "  (" + m_clone + "/build/default/bin/" + file + " entsteht beim Build)")) << o.output;
}

// The first run on a fresh clone: the script builds what the wizard's road needs and nothing else
// (bin/ holds no test program, and nothing of the tests was compiled), and the wizard starts from
// that build: its engine loads, it starts the packet driver's helper from beside itself, and it
// ends as a session's end ends it. The clone is a copy of the whole source, built from scratch as
// a user's first run builds it (with the build tool's own parallelism and no compiler cache, which
// would miss on the test's new paths anyway: most of a minute on many cores). The sanitizer builds
// skip it: the script makes the same default build for them. The set-up runs for real in a
// network and mount namespace of the test's own, as above, with recorders where it changes the
// machine; the window opens offscreen.
TEST_F(RunWizardDryRun, AFreshCloneBuildsTheRoadAloneAndTheWizardStartsFromIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || MIV_TEST_CLANG_SANITIZER
    GTEST_SKIP() << "the script makes the default build whatever build this test is of: the default build's run of "
                    "this test builds and starts it";
#endif
    if (const std::string why = WhyTheSetUpCannotRun(); !why.empty()) GTEST_SKIP() << why;
    // The real build, shell and nohup.
    for (const char* real : {"cmake", "ninja", "sh", "nohup"}) fs::remove(m_stubs + "/" + real);
    Stub("modprobe", "exit 0");
    const std::string clone = m_folders.Root() + "/fresh";
    fs::create_directory(clone);
    for (const auto& entry : fs::directory_iterator(MIV_SOURCE_DIR)) {
        const std::string name = entry.path().filename();
        if (name == "build" || name == ".git") continue;
        fs::copy(entry.path(), clone + "/" + name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    // The wizard's folders are the test's, and so are its registries.
    for (const char* folder : {"home", "tmp", "run", "registry"}) ASSERT_EQ(::mkdir(m_folders.Path(folder).c_str(), 0700), 0);
    std::vector<std::string> variables = {"MIV_SKIP_DEPS=1",
                                          "QT_QPA_PLATFORM=offscreen",
                                          "MIV_NETNS_GUARD=1",
                                          "HOME=" + m_folders.Path("home"),
                                          "TMPDIR=" + m_folders.Path("tmp"),
                                          "XDG_RUNTIME_DIR=" + m_folders.Path("run"),
                                          "MIV_REGISTRY_MACHINE_DIR=" + m_folders.Path("registry") + "/machine",
                                          "MIV_REGISTRY_USER_DIR=" + m_folders.Path("registry") + "/user"};
    const std::string bin = clone + "/build/default/bin";

    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    struct stat netns {};
    ASSERT_EQ(::fstat(ns.Fd(), &netns), 0);
    const bool entered = ns.RunInThread([&] {
        mivtest::ThreadAccounts accounts;
        ReadyForRootsPipe(accounts);
        if (HasFatalFailure()) return;
        mivtest::StartedProgram script({clone + "/scripts/run-wizard"}, Environment(variables), clone,
                                       m_folders.Path("build-output"));
        ASSERT_TRUE(script.Started());
        // The build, then the set-up, then the wizard, whose adapter detection starts the helper
        // once the engine has loaded.
        pid_t helper = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(9);
        while (!(helper = mivtest::ProcessOfProgram(bin + "/" + pf::kPacketDriverProgram, netns.st_ino)) && !script.WaitForEnd(20) &&
               std::chrono::steady_clock::now() < until) {
        }
        const pid_t server = mivtest::ProcessOfProgram(bin + "/oxaroutingd", netns.st_ino);
        EXPECT_GT(server, 0) << "the routing server of the build does not run";
        if (helper > 0) {
            ::kill(script.Pid(), SIGTERM);  // the script is the wizard by now
            EXPECT_TRUE(script.WaitForEnd(60000)) << "the wizard did not end";
            EXPECT_TRUE(script.Outcome().exited);
            EXPECT_EQ(script.Outcome().status, 0);
            EXPECT_NE(script.Outcome().err.find("mivory: Das Programm soll sich beenden (SIGTERM)"), std::string::npos)
                << script.Outcome().err;
            EXPECT_TRUE(mivtest::WaitForProcessGone(helper, 10000)) << "the packet driver's helper runs on";
        } else {
            ADD_FAILURE() << "the wizard's helper never ran; the script said:\n"
                          << script.Outcome().err << "\n"
                          << ReadFile(m_folders.Path("build-output"));
        }
        if (server > 0) {
            ::kill(server, SIGTERM);
            EXPECT_TRUE(mivtest::WaitForProcessGone(server, 10000));
        }
    });
    EXPECT_TRUE(entered);

    std::set<std::string> built;
    for (const auto& entry : fs::directory_iterator(bin)) built.insert(entry.path().filename());
    EXPECT_EQ(built, RoadFiles());
    std::vector<std::string> compiled;
    if (fs::exists(clone + "/build/default/tests"))
        for (const auto& entry : fs::recursive_directory_iterator(clone + "/build/default/tests"))
            if (entry.path().extension() == ".o") compiled.push_back(entry.path());
    EXPECT_EQ(compiled, std::vector<std::string>{}) << "the tests were compiled";
}

// A clone that the user may not build in, or whose build the wizard would refuse to load (the
// rule of what the program loads: nobody but the user and root may change a file or a folder of
// its path), ends the script at once with one German line that says which folder, whose it is or
// who else may write it, and what to do: before anything is installed or built, so without a word
// of CMake's (the real one is on the path). A dry run names it among its problems and ends there
// too: it shows no build and no set-up step for that clone. The users are made for the test: the
// clone's owner and the one who runs the script, in dip in this session.
TEST_F(RunWizardDryRun, AForeignCloneIsNamedBeforeCMakeRuns) {
    if (const std::string why = WhyCloneCasesCannotRun(); !why.empty()) GTEST_SKIP() << why;
    const bool git = !mivtest::FindProgram("git").empty();
    const std::string address = "https://example.invalid/vekaro/mivory.git";
    mivtest::LocalAccount owner("owner"), runner("runner");
    ASSERT_TRUE(owner.Ok()) << owner.Error();
    ASSERT_TRUE(runner.Ok()) << runner.Error();
    const std::string a = owner.Name(), b = runner.Name();
    const uid_t bUid = runner.Uid();
    const gid_t dipGid = ::getgrnam("dip")->gr_gid;
    const auto give = [](Paths path, const mivtest::LocalAccount& to) { GiveTree(path, to.Uid(), to.Gid()); };
    RunCloneCases(runner, {
        {"another user's clone of a server's",
         [&](Paths, Paths clone) {
             if (git) {
                 mivtest::RunHere({"git", "init", "-q", clone});
                 mivtest::RunHere({"git", "-C", clone, "remote", "add", "origin", address});
             }
             give(clone, owner);
         },
         [&](Paths, Paths clone) {
             return "Dieser Klon (" + clone + ") gehört dem Benutzer " + a + kLoadRule +
                    "bauen Sie in einem eigenen Klon: " + (git ? "git clone " + address : kNoAddress) + ".";
         }},
        {"a copy in another user's folder",
         [&](Paths parent, Paths clone) { give(clone, runner); ::lchown(parent.c_str(), owner.Uid(), owner.Gid()); },
         [&](Paths parent, Paths) {
             return "Der Ordner " + parent + " über diesem Klon gehört dem Benutzer " + a + kLoadRule +
                    "bauen Sie in einem eigenen Klon: " + kNoAddress + ".";
         }},
        {"a build folder of another user's",
         [&](Paths, Paths clone) {
             MakeBuild(clone);
             give(clone, runner);
             give(clone + "/build/default", owner);
             ::chmod((clone + "/build/default").c_str(), 0700);
         },
         [&](Paths, Paths clone) {
             return "Der Build-Ordner (" + clone + "/build/default) gehört dem Benutzer " + a + kLoadRule +
                    "lassen Sie ihn entfernen (sudo rm -rf " + clone + "/build) oder bauen Sie in einem eigenen Klon: " +
                    kNoAddress + ".";
         }},
        {"root's files in the build folder, of a build with sudo",
         [&](Paths, Paths clone) {
             MakeBuild(clone);
             std::ofstream(clone + "/build/default/CMakeCache.txt") << "# root's\n";
             give(clone, runner);
             ::lchown((clone + "/build/default/CMakeCache.txt").c_str(), 0, 0);
         },
         [&](Paths, Paths clone) {
             return "Der Build-Ordner (" + clone + "/build) enthält Dateien, die root gehören (etwa " + clone +
                    "/build/default/CMakeCache.txt) und die ein Build als " + b +
                    " nicht ersetzen kann: geben Sie sie sich zurück (sudo chown -R " + b + ": " + clone +
                    "/build) oder starten Sie run-wizard einmal mit sudo, das sie Ihnen zurückgibt.";
         }},
        {"a clone that another group may change",
         [&](Paths, Paths clone) {
             give(clone, runner);
             ::lchown(clone.c_str(), bUid, owner.Gid());
             ::chmod(clone.c_str(), 0775);
         },
         [&](Paths, Paths clone) {
             return "Dieser Klon (" + clone + ") ist für die Gruppe " + a + " beschreibbar" + kLoadRule +
                    "bauen Sie in einem eigenen Klon an einem Ort, den nur Sie ändern können (" + kNoAddress +
                    "), oder nehmen Sie den anderen das Schreibrecht (chmod g-w " + clone + ").";
         }},
        {"a folder above that everyone may change",
         [&](Paths parent, Paths clone) { give(clone, runner); ::chmod(parent.c_str(), 0777); },
         [&](Paths parent, Paths) {
             return "Der Ordner " + parent + " über diesem Klon ist für alle Benutzer beschreibbar" + kLoadRule +
                    "bauen Sie in einem eigenen Klon an einem Ort, den nur Sie ändern können (" + kNoAddress +
                    "), oder nehmen Sie den anderen das Schreibrecht (chmod o-w " + parent + ").";
         }},
        {"a clone of root's", [](Paths, Paths) {},
         [&](Paths, Paths clone) {
             return "Dieser Klon (" + clone + ") gehört root; ein Build als " + b +
                    " kann darin nicht schreiben: bauen Sie in einem eigenen Klon (" + kNoAddress +
                    "), oder starten Sie run-wizard mit sudo.";
         }},
        // The user's own, which the build and the wizard take.
        {"the user's own clone in a folder that everyone may change but that is sticky, as /tmp",
         [&](Paths parent, Paths clone) { give(clone, runner); ::chmod(parent.c_str(), 01777); }, nullptr},
        {"the user's own clone that the user's private group may change",
         [&](Paths, Paths clone) { give(clone, runner); ::chmod(clone.c_str(), 0775); }, nullptr},
        {"the user's own build whose helper the set-up made root's",
         [&](Paths, Paths clone) {
             MakeBuild(clone);
             const std::string helper = clone + "/build/default/bin/qevpktde";
             std::ofstream(helper) << "#!/bin/sh\n";
             give(clone, runner);
             ::lchown(helper.c_str(), 0, dipGid);
             ::chmod(helper.c_str(), 0750);
         },
         nullptr},
    });
}

// The same for an access control list (ACL) that gives somebody else the right to write: the
// group bits that the mode shows are then the list's mask, and "the user's private group may
// write" lets every named entry under it write too. So a named user but the user and root, or a
// named group but the private group, that may write is refused as another group is; a clone made
// below a folder with a default ACL has that list's entries itself. Where the list cannot be read
// (no getfacl: the package acl is missing) the script says so rather than pass it.
TEST_F(RunWizardDryRun, AnAclThatLetsAnotherUserWriteIsNamedBeforeCMakeRuns) {
    if (const std::string why = WhyCloneCasesCannotRun(); !why.empty()) GTEST_SKIP() << why;
    if (mivtest::FindProgram("setfacl").empty() || mivtest::FindProgram("getfacl").empty())
        GTEST_SKIP() << "setfacl and getfacl are not installed (package acl)";
    {
        const std::string probe = m_folders.Path("acl-probe");
        ASSERT_EQ(::mkdir(probe.c_str(), 0755), 0);
        if (mivtest::RunHere({"setfacl", "-m", "u:root:rwx", probe}) != 0)
            GTEST_SKIP() << "the test's file system takes no ACL";
    }
    // A PATH with every program of /usr/bin and /bin but getfacl.
    const std::string noGetfacl = m_folders.Path("bin-without-getfacl");
    ASSERT_EQ(::mkdir(noGetfacl.c_str(), 0755), 0);
    for (const char* folder : {"/usr/bin", "/bin"})
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string link = noGetfacl + "/" + entry.path().filename().string();
            if (entry.path().filename() != "getfacl" && !fs::exists(fs::symlink_status(link)))
                fs::create_symlink(entry.path(), link);
        }
    const auto setfacl = [](std::vector<std::string> args, Paths path) {
        args.insert(args.begin(), "setfacl");
        args.push_back(path);
        std::string output;
        ASSERT_EQ(mivtest::RunHere(args, &output), 0) << output;
    };
    mivtest::LocalAccount owner("owner"), runner("runner");
    ASSERT_TRUE(owner.Ok()) << owner.Error();
    ASSERT_TRUE(runner.Ok()) << runner.Error();
    const std::string a = owner.Name(), b = runner.Name();
    const auto mine = [&](Paths clone) { GiveTree(clone, runner.Uid(), runner.Gid()); };
    const auto refused = [&](Paths folder, const std::string& what, const std::string& writer, const std::string& change) {
        return what + " ist über eine Zugriffsliste (ACL) für " + writer + " beschreibbar" + kLoadRule +
               "bauen Sie in einem eigenen Klon an einem Ort, den nur Sie ändern können (" + kNoAddress +
               "), oder nehmen Sie den anderen das Schreibrecht (" + change + " " + folder + ").";
    };
    RunCloneCases(runner, {
        {"a clone that another user may change through an ACL",
         [&](Paths, Paths clone) {
             mine(clone);
             setfacl({"-m", "u:" + a + ":rwx"}, clone);
         },
         [&](Paths, Paths clone) {
             return refused(clone, "Dieser Klon (" + clone + ")", "den Benutzer " + a, "setfacl -R -b");
         }},
        {"a folder above the user's own clone that another group may change through an ACL",
         [&](Paths parent, Paths clone) {
             mine(clone);
             ::lchown(parent.c_str(), runner.Uid(), runner.Gid());
             setfacl({"-m", "g:" + a + ":rwx"}, parent);
         },
         [&](Paths parent, Paths) {
             return refused(parent, "Der Ordner " + parent + " über diesem Klon", "die Gruppe " + a, "setfacl -b");
         }},
        {"a clone made below a folder whose default ACL lets another user write",
         [&](Paths parent, Paths clone) {
             setfacl({"-d", "-m", "u:" + a + ":rwx"}, parent);
             RemadeAsGitMakesIt(clone);
             mine(clone);
         },
         [&](Paths, Paths clone) {
             return refused(clone, "Dieser Klon (" + clone + ")", "den Benutzer " + a, "setfacl -R -b");
         }},
        {"the build folder of the user's own clone, through an ACL",
         [&](Paths, Paths clone) {
             MakeBuild(clone);
             mine(clone);
             setfacl({"-m", "u:" + a + ":rwx"}, clone + "/build/default/bin");
         },
         [&](Paths, Paths clone) {
             const std::string bin = clone + "/build/default/bin";
             return refused(bin, "Der Build-Ordner (" + bin + ")", "den Benutzer " + a, "setfacl -R -b");
         }},
        {"an ACL that cannot be read without getfacl",
         [&](Paths, Paths clone) {
             mine(clone);
             setfacl({"-m", "u:" + a + ":rwx"}, clone);
         },
         [&](Paths, Paths clone) {
             return "Dieser Klon (" + clone + ") hat eine Zugriffsliste (ACL), die sich ohne getfacl nicht prüfen lässt" +
                    kLoadRule + "installieren Sie das Paket acl (sudo apt-get install acl) und starten Sie run-wizard erneut.";
         },
         "PATH=" + m_stubs + ":" + noGetfacl},
        // What an ACL may give and the build and the wizard still take.
        {"an ACL that lets only the user, root and the private group write",
         [&](Paths, Paths clone) {
             mine(clone);
             setfacl({"-m", "u:" + b + ":rwx,u:root:rwx,g:" + b + ":rwx,u:" + a + ":r-x,g:" + a + ":r-x"}, clone);
         },
         nullptr},
        {"another user's entry whose write the mask takes away",
         [&](Paths, Paths clone) {
             mine(clone);
             setfacl({"-m", "u:" + a + ":rwx,m::r-x"}, clone);
         },
         nullptr},
        {"a folder with a default ACL only, above the user's own clone",
         [&](Paths parent, Paths clone) {
             mine(clone);
             setfacl({"-d", "-m", "u:" + a + ":rwx"}, parent);
         },
         nullptr},
    });
}

// Root that runs the script for a user (sudo) builds in the user's clone as that user, so that
// the build folder keeps no file that the user's own next build could not replace, and gives back
// root's files there that an earlier run left; in a clone of root's it builds as root, as it did,
// but not in a build folder with a file of somebody else's (a user's CMakeCache.txt names the
// compiler that root would run). Root for itself in another user's clone is told as the others are.
TEST_F(RunWizardDryRun, RootBuildsInAUsersCloneAsThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the script as root";
    if (!::getgrnam("dip")) GTEST_SKIP() << "no group dip here";
    // The real chown gives back, the real runuser runs the build; the build says as whom and
    // stops the script there.
    fs::remove(m_stubs + "/chown");
    fs::remove(m_stubs + "/runuser");
    std::ofstream(m_stubs + "/cmake") << "#!/bin/sh\necho \"cmake $* (uid $(id -u))\" >>" << m_called << "\nexit 3\n";
    mivtest::LocalAccount account("clone", mivtest::AccountOptions().Groups({"dip"}));
    ASSERT_TRUE(account.Ok()) << account.Error();
    const std::string user = account.Name(), uid = std::to_string(account.Uid());
    const std::string clone = m_folders.Root() + "/users", cache = clone + "/build/default/CMakeCache.txt";
    CopyScripts(clone);
    fs::create_directories(clone + "/build/default/bin");
    GiveTree(clone, account.Uid(), account.Gid());
    std::ofstream(cache) << "# root's\n";  // from an earlier run with sudo
    const std::vector<std::string> forUser = {"MIV_SKIP_DEPS=1", "QT_QPA_PLATFORM=offscreen", "SUDO_USER=" + user};

    const Outcome dry = Run({}, {"MIV_DRY_RUN=1", "MIV_SKIP_DEPS=1", "SUDO_USER=" + user}, clone);
    EXPECT_TRUE(Has(dry, "+ chown -R -P --from=0 " + user + ": " + clone + "/build\n+ runuser -u " + user +
                             " -- cmake --preset default && runuser -u " + user +
                             " -- cmake --build --preset default --target "))
        << dry.output;
    struct stat st {};
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the dry run changed the owner";

    Outcome o = Run({}, forUser, clone);
    EXPECT_EQ(o.status, 3) << o.output;
    EXPECT_EQ(o.output.find("run-wizard:"), std::string::npos) << o.output;
    EXPECT_EQ(Called(), "cmake --preset default (uid " + uid + ")\n");
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, account.Uid()) << "root's file was not given back";

    // A clone of root's: root builds, for whomever.
    std::ofstream(m_called).flush();
    o = Run({}, forUser);
    EXPECT_EQ(o.status, 3) << o.output;
    EXPECT_EQ(Called(), "cmake --preset default (uid 0)\n");

    // ... but not with a file of the user's in its build folder, for the user or for root itself.
    const std::string usersCache = m_clone + "/build/default/CMakeCache.txt";
    fs::create_directories(m_clone + "/build/default");
    std::ofstream(usersCache) << "CMAKE_CXX_COMPILER:FILEPATH=/home/" << user << "/cc\n";
    ASSERT_EQ(::lchown(usersCache.c_str(), account.Uid(), account.Gid()), 0);
    for (const auto& variables : {forUser, std::vector<std::string>{"MIV_SKIP_DEPS=1", "QT_QPA_PLATFORM=offscreen"}}) {
        SCOPED_TRACE(variables.back());
        std::ofstream(m_called).flush();
        o = Run({}, variables);
        EXPECT_EQ(o.status, 1) << o.output;
        EXPECT_EQ(o.output, "run-wizard: Der Build-Ordner (" + m_clone + "/build) enthält Dateien, die dem Benutzer " + user +
                                " gehören (etwa " + usersCache +
                                "); root baut nicht mit Dateien eines anderen Benutzers, sie nennen etwa den Compiler, den "
                                "der Build startet: lassen Sie den Ordner entfernen (sudo rm -rf " +
                                m_clone + "/build), dann baut root ihn neu.\n");
        EXPECT_EQ(Called(), "");
    }

    // Root for itself in the user's clone.
    std::ofstream(m_called).flush();
    o = Run({}, {"MIV_SKIP_DEPS=1", "QT_QPA_PLATFORM=offscreen"}, clone);
    EXPECT_EQ(o.status, 1) << o.output;
    EXPECT_EQ(o.output, "run-wizard: Dieser Klon (" + clone + ") gehört dem Benutzer " + user + kLoadRule +
                            "bauen Sie in einem eigenen Klon: " + kNoAddress + ".\n");
    EXPECT_EQ(Called(), "");
}

// A user whom the wizard could not serve hears it at once, for real as in the dry run: not in dip,
// or in dip but not yet in this session, also when root runs the script for that user. Nothing is
// installed or built first (the stand-ins of apt-get, sudo, cmake and runuser would say so).
TEST_F(RunWizardDryRun, AUserOutsideDipHearsItBeforeAnythingIsBuilt) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    if (!::getgrnam("dip")) GTEST_SKIP() << "no group dip here";
    mivtest::LocalAccount outside("outside"), member("member", mivtest::AccountOptions().Groups({"dip"}));
    ASSERT_TRUE(outside.Ok()) << outside.Error();
    ASSERT_TRUE(member.Ok()) << member.Error();
    const auto notInDip = [](const std::string& name) {
        return "Der Benutzer " + name + " ist nicht in der Gruppe dip: ein Administrator nimmt ihn mit 'sudo adduser " +
               name + " dip' auf; dann neu anmelden, run-wizard erneut starten.";
    };
    struct Case {
        const char* name;
        const mivtest::LocalAccount& user;
        bool byRoot;  // root runs the script for the user (sudo)
        std::string line;
    };
    const Case cases[] = {
        {"a user not in dip", outside, false, notInDip(outside.Name())},
        {"a user in dip whose session is older", member, false,
         "Der Benutzer " + member.Name() +
             " ist in der Gruppe dip, diese Sitzung noch nicht: bitte ab- und wieder anmelden (oder 'newgrp dip') und "
             "run-wizard erneut starten."},
        {"root for a user not in dip", outside, true, notInDip(outside.Name())},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string clone = m_folders.Root() + "/clone" + std::to_string(++n);
        CopyScripts(clone);
        GiveTree(clone, c.user.Uid(), c.user.Gid());
        std::vector<std::string> as, variables = {"QT_QPA_PLATFORM=offscreen"};
        if (c.byRoot)
            variables.push_back("SUDO_USER=" + c.user.Name());
        else
            as = {"/usr/bin/setpriv", "--reuid=" + std::to_string(c.user.Uid()), "--regid=" + std::to_string(c.user.Gid()),
                  "--clear-groups"};
        const std::size_t before = Called().size();
        const Outcome o = Run(as, variables, clone);
        EXPECT_EQ(o.status, 1) << o.output;
        EXPECT_EQ(o.output, "run-wizard: " + c.line + "\n");
        EXPECT_EQ(Called().substr(before), "") << "installed or built for a wizard that could not run";
    }
}

// Root that sets the wizard up for a user (sudo, in the user's clone) gives root and dip only the
// build's own helper, a regular file of the clone, and copies only the clone's own template of
// the peers file: a link there (to a file of root's elsewhere, which the build takes as up to
// date when that file is newer) or anything else but a regular file is refused in one German
// line, before the build or after it, where the build left it so, and what the link leads to
// stays as it was. The real chown and chmod run; setcap, which comes after them, ends the script.
TEST_F(RunWizardDryRun, RootSetsUpOnlyTheClonesOwnFilesForAUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the script as root";
    const group* dip = ::getgrnam("dip");
    if (!dip) GTEST_SKIP() << "no group dip here";
    if (::access("/usr/sbin/pppd", F_OK) != 0) GTEST_SKIP() << "pppd is not installed: the set-up ends before";
    for (const char* real : {"chown", "chmod"}) fs::remove(m_stubs + "/" + real);
    Stub("modprobe", "exit 0");
    Stub("setcap", "exit 3");
    mivtest::LocalAccount account("setup", mivtest::AccountOptions().Groups({"dip"}));
    ASSERT_TRUE(account.Ok()) << account.Error();
    // A file of root's outside the clone, as /etc/shadow is.
    const std::string roots = m_folders.Path("roots-file");
    std::ofstream(roots) << "secret\n";
    ASSERT_EQ(::chmod(roots.c_str(), 0600), 0);

    const auto helperOf = [](Paths clone) { return clone + "/build/default/bin/qevpktde"; };
    const auto peersOf = [](Paths clone) { return clone + "/platform/ras/peers/mivory"; };
    const auto linkLine = [&](Paths clone) {
        return "Das Hilfsprogramm " + helperOf(clone) + " ist ein Link (auf " + roots +
               "), keine Datei dieses Klons; run-wizard richtet nur die Datei des Klons selbst ein: entfernen Sie es (rm -r " +
               helperOf(clone) + "), der Build macht die Datei dann neu.";
    };
    struct Case {
        const char* name;
        std::function<void(Paths clone)> layout;       // before the build
        std::string build;                             // what the build does to the helper (shell)
        std::function<std::string(Paths clone)> line;  // none: the set-up goes on as far as setcap
        bool beforeTheBuild = true;                    // the line comes before the build
    };
    const Case cases[] = {
        {"a link to a file of root's", [&](Paths clone) { fs::create_symlink(roots, helperOf(clone)); }, "", linkLine},
        {"a link that the build left", nullptr, "ln -s '" + roots + "' \"$helper\"", linkLine, false},
        {"a folder", [&](Paths clone) { fs::create_directory(helperOf(clone)); }, "",
         [&](Paths clone) {
             return "Das Hilfsprogramm " + helperOf(clone) +
                    " ist keine gewöhnliche Datei; run-wizard richtet nur eine gewöhnliche Datei des Klons ein: entfernen "
                    "Sie es (rm -r " +
                    helperOf(clone) + "), der Build macht die Datei dann neu.";
         }},
        {"a link on the way to the helper, to a folder of root's",
         [&](Paths clone) {
             // The build's own files go with the folder; its helper is root's file, by a second name.
             const std::string folder = clone + "-roots-bin", bin = clone + "/build/default/bin";
             fs::rename(bin, folder);
             ASSERT_EQ(::link(roots.c_str(), (folder + "/qevpktde").c_str()), 0);
             fs::create_directory_symlink(folder, bin);
         },
         "",
         [&](Paths clone) {
             return "Das Hilfsprogramm " + helperOf(clone) + " liegt nicht in diesem Klon, ein Link auf dem Weg führt nach " +
                    clone + "-roots-bin/qevpktde; run-wizard richtet nur die Datei des Klons selbst ein: entfernen Sie den "
                    "Build-Ordner (rm -r " +
                    clone + "/build), der Build macht ihn dann ohne Link neu.";
         }},
        {"a link in place of the template of the peers file",
         [&](Paths clone) {
             fs::remove(peersOf(clone));
             fs::create_symlink(roots, peersOf(clone));
         },
         "",
         [&](Paths clone) {
             return "Die Vorlage der pppd-Optionen " + peersOf(clone) + " ist ein Link (auf " + roots +
                    "), keine Datei dieses Klons; run-wizard richtet nur die Datei des Klons selbst ein: holen Sie die Datei "
                    "zurück (rm -r " +
                    peersOf(clone) + "; git checkout platform/ras/peers/mivory).";
         }},
        {"the build's own helper", nullptr, "", nullptr, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string clone = m_folders.Root() + "/clone" + std::to_string(++n), bin = clone + "/build/default/bin";
        CopyScripts(clone);
        MakeBuild(clone);
        for (const char* file : {"mivory", "mivorydll.so", "oxaroutingd"}) std::ofstream(bin + "/" + file) << "#!/bin/sh\n";
        if (c.layout) c.layout(clone);
        if (!fs::exists(fs::symlink_status(helperOf(clone)))) std::ofstream(helperOf(clone)) << "#!/bin/sh\n";
        GiveTree(clone, account.Uid(), account.Gid());
        if (!c.build.empty()) fs::remove(helperOf(clone));
        // The build as the user: a stand-in that does what the case's build does.
        Stub("runuser", "helper='" + helperOf(clone) + "'\ncase \"$*\" in *--build*) " +
                            (c.build.empty() ? std::string(":") : c.build) + " ;; esac\nexit 0");
        std::ofstream(m_called).flush();
        const Outcome o = Run({}, {"QT_QPA_PLATFORM=offscreen", "MIV_SKIP_DEPS=1", "SUDO_USER=" + account.Name()}, clone);
        const std::string called = Called();
        if (c.line) {
            const std::string line = "run-wizard: " + c.line(clone) + "\n";
            EXPECT_EQ(o.status, 1) << o.output;
            if (c.beforeTheBuild) {
                EXPECT_EQ(o.output, line);
                EXPECT_EQ(called, "") << "built for a set-up that would not run";
            } else {
                EXPECT_TRUE(o.output.size() >= line.size() && o.output.substr(o.output.size() - line.size()) == line)
                    << o.output;
                EXPECT_NE(called.find("runuser -u " + account.Name() + " -- cmake --build"), std::string::npos) << called;
            }
            EXPECT_EQ(called.find("setcap"), std::string::npos) << called;
            EXPECT_EQ(called.find("install -D"), std::string::npos) << called;
        } else {
            EXPECT_EQ(o.status, 3) << o.output;
            EXPECT_NE(called.find("setcap cap_net_raw+ep " + helperOf(clone) + "\n"), std::string::npos) << called;
            struct stat st {};
            ASSERT_EQ(::lstat(helperOf(clone).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_gid, dip->gr_gid);
            EXPECT_EQ(st.st_mode & 07777, 0750u);
        }
        // What a link leads to stays as it was.
        struct stat st {};
        ASSERT_EQ(::stat(roots.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(ReadFile(roots), "secret\n");
    }
}

}  // namespace
