// The user's shared folders as the user's programs meet them: a name in /tmp that another user
// took first, and folders that the last program of the user leaves tidy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files/private_folder.h"
#include "platform/files/user_folder.h"
#include "platform/ipc/shared_objects.h"
#include "platform/named/named_objects.h"
#include "platform/services/service_manager.h"
#include "tests/support/name_squatter.h"
#include "tests/support/netns.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_folders.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace {

// The variables that name the folders outright; the tests clear them, so that the folders are
// found by their names as in a session without them.
const std::vector<const char*> kFolderVariables = {"MIV_PRIVATE_DIR", "OXA_NAMED_DIR", "OXA_SERVICES_DIR",
                                                   "ZUR_IPC_DIR", "XDG_RUNTIME_DIR", "TMPDIR"};

bool IsFolder(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A program of the user (tests/support/programs/mivtest_user_objects.cpp), driven line by line.
class UserProgram {
public:
    UserProgram() {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string program = std::string(MIV_BINARY_DIR) + "/bin/mivtest_user_objects";
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = fdopen(out[0], "r");
    }
    ~UserProgram() {
        End();
        if (m_out) fclose(m_out);
    }
    std::string Ask(const std::string& line) {
        Send(line);
        return Receive();
    }
    void Send(const std::string& line) {
        const std::string text = line + "\n";
        if (m_in >= 0 && write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) End();
    }
    std::string Receive() {
        if (!m_out) return "(gone)";
        char answer[4096];
        if (!fgets(answer, sizeof answer, m_out)) return "(gone)";
        std::string a = answer;
        if (!a.empty() && a.back() == '\n') a.pop_back();
        return a;
    }
    // Ends its input; it ends as a program ends. Its exit status, -1 when it did not end normally.
    int End() {
        if (m_in >= 0) close(m_in);
        m_in = -1;
        return Reap();
    }
    void Crash() {
        if (m_pid > 0) kill(m_pid, SIGKILL);
        Reap();
    }
    // "key=value" of the folders line.
    std::map<std::string, std::string> Folders() {
        Send("folders");
        return ReceiveFolders();
    }
    std::map<std::string, std::string> ReceiveFolders() {
        std::map<std::string, std::string> folders;
        const std::string line = Receive();
        std::size_t at = 0;
        while (at < line.size()) {
            std::size_t end = line.find(' ', at);
            if (end == std::string::npos) end = line.size();
            const std::string item = line.substr(at, end - at);
            const std::size_t eq = item.find('=');
            if (eq != std::string::npos) folders[item.substr(0, eq)] = item.substr(eq + 1);
            at = end + 1;
        }
        return folders;
    }

private:
    int Reap() {
        if (m_pid <= 0) return m_status;
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
    }
    pid_t m_pid = -1;
    int m_in = -1;
    FILE* m_out = nullptr;
    int m_status = -1;
};

class UserFolderTest : public ::testing::Test {
protected:
    UserFolderTest() : saved({"MIV_PRIVATE_DIR", "OXA_NAMED_DIR", "OXA_SERVICES_DIR", "ZUR_IPC_DIR", "XDG_RUNTIME_DIR", "TMPDIR"}) {
        for (const char* v : kFolderVariables) unsetenv(v);
    }
    mivtest::SavedEnvironment saved;
    mivtest::TempFolders folders{"user-folder", {}, false};
};

void CountNotice(const std::string& text, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(text);
}

// Another user made every folder name of the user in /tmp first (a folder of its own, one that
// everybody may write to, a link to its own folder, a file) and a decoy beside one of them: the
// user's programs go to a folder of the user's own, find each other's objects there, and say
// once where they went.
TEST_F(UserFolderTest, NamesTakenByAnotherUserGiveWayToFoldersOfTheUsersOwn) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    const std::string tmp = folders.Root() + "/tmp";
    ASSERT_TRUE(mivtest::MakeSharedFolder(folders.Root(), tmp));
    setenv("TMPDIR", tmp.c_str(), 1);
    const std::string uid = std::to_string(geteuid());
    const std::string taken[] = {"mivory-" + uid, "vek-zur-" + uid, "oxa-named-" + uid, "oxa-services-" + uid};
    ASSERT_EQ(mivtest::RunAsOtherUser([&] {
                  const std::string own = tmp + "/theirs";
                  bool ok = mkdir(own.c_str(), 0700) == 0;
                  ok = ok && mkdir((tmp + "/" + taken[0]).c_str(), 0700) == 0;
                  ok = ok && mkdir((tmp + "/" + taken[1]).c_str(), 0777) == 0 && chmod((tmp + "/" + taken[1]).c_str(), 0777) == 0;
                  ok = ok && symlink(own.c_str(), (tmp + "/" + taken[2]).c_str()) == 0;
                  const int file = open((tmp + "/" + taken[3]).c_str(), O_CREAT | O_WRONLY, 0600);
                  ok = ok && file >= 0 && close(file) == 0;
                  // A folder that looks like a stand-in, but is theirs.
                  ok = ok && mkdir((tmp + "/" + taken[2] + ".AAAAAA").c_str(), 0700) == 0;
                  return ok ? 0 : 1;
              }),
              0);

    std::vector<std::string> notices;
    pf::SetUserFolderNoticeSinkForTest(&CountNotice, &notices);
    std::string privateFolder;
    ASSERT_TRUE(pf::PrivateFolderPath(&privateFolder));
    const std::string named = pf::UsableNamedObjectsDirectory();
    int error = 0;
    const auto manager = pf::ServiceManager::Open(&error);
    ASSERT_TRUE(manager) << error;
    bool existed = true;
    const auto table = pf::ipc::SharedMemory::CreateOrOpen("Global\\VekZurIpcConnTableV1", 64, &existed);
    ASSERT_TRUE(table);
    EXPECT_FALSE(existed);
    const std::string objects = pf::ipc::ObjectFolder();
    const std::string used[] = {privateFolder, objects, named, manager->Folder()};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(taken[i]);
        const std::string prefix = tmp + "/" + taken[i] + ".";
        ASSERT_EQ(used[i].compare(0, prefix.size(), prefix), 0) << used[i];
        EXPECT_EQ(used[i].size(), prefix.size() + 6);
        EXPECT_NE(used[i], tmp + "/" + taken[2] + ".AAAAAA");
        struct stat st {};
        ASSERT_EQ(lstat(used[i].c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // Once for each, whatever asks again.
    ASSERT_TRUE(pf::PrivateFolderPath(&privateFolder));
    EXPECT_EQ(pf::UsableNamedObjectsDirectory(), named);
    ASSERT_EQ(notices.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const std::string said = tmp + "/" + taken[i] + " is not a folder of this user; using " + used[i] + " instead";
        EXPECT_EQ(std::count_if(notices.begin(), notices.end(),
                                [&](const std::string& n) { return n.find(said) != std::string::npos; }),
                  1)
            << said;
    }
    pf::SetUserFolderNoticeSinkForTest(nullptr, nullptr);

    // Another program of the user finds the same folders and the objects in them.
    auto presence = pf::ipc::Presence::Hold("Global\\VekZurd");
    ASSERT_TRUE(presence);
    auto mutex = pf::NamedMutex::CreateOrOpen("QelAuth Install Mutex", &existed);
    ASSERT_TRUE(mutex);
    UserProgram other;
    const auto seen = other.Folders();
    EXPECT_EQ(seen.at("private"), privateFolder);
    EXPECT_EQ(seen.at("objects"), objects);
    EXPECT_EQ(seen.at("named"), named);
    EXPECT_EQ(seen.at("services"), manager->Folder());
    EXPECT_EQ(other.Ask("probe Global\\VekZurd"), "held");
    EXPECT_EQ(other.Ask("mutex QelAuth Install Mutex"), "existed");
    EXPECT_EQ(other.Ask("presence Global\\_VEK_AppMutex"), "held");
    EXPECT_TRUE(pf::ipc::Presence::Probe("Global\\_VEK_AppMutex"));
    EXPECT_EQ(other.End(), 0);
}

// Two programs of the user that start at the same moment, with the name taken: both go to the
// same folder of the user's own.
TEST_F(UserFolderTest, ProgramsThatStartTogetherMeetInOneStandIn) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    const std::string tmp = folders.Root() + "/tmp";
    ASSERT_TRUE(mivtest::MakeSharedFolder(folders.Root(), tmp));
    setenv("TMPDIR", tmp.c_str(), 1);
    const std::string taken = tmp + "/oxa-named-" + std::to_string(geteuid());
    ASSERT_EQ(mivtest::RunAsOtherUser([&] { return mkdir(taken.c_str(), 0700) == 0 ? 0 : 1; }), 0);
    std::vector<std::unique_ptr<UserProgram>> programs;
    for (int i = 0; i < 8; ++i) programs.push_back(std::make_unique<UserProgram>());
    // All of them look for their folders at once.
    for (auto& p : programs) p->Send("folders");
    std::string first;
    for (auto& p : programs) {
        const std::string named = p->ReceiveFolders().at("named");
        if (first.empty()) first = named;
        EXPECT_EQ(named, first);
    }
    EXPECT_EQ(first.compare(0, taken.size() + 1, taken + "."), 0) << first;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program of the system started as the user starts it, from the calling thread (and so in its
// network namespace), in this process's environment with TMPDIR set to the folder: its input
// from a file, its output and its errors into files.
struct StartedProgram {
    std::string name;
    std::string tmp;
    std::string out, err;
    pid_t pid = -1;
    int status = -1;  // its exit code; -1 when it did not end normally
};

StartedProgram Start(const std::string& name, std::vector<std::string> args, const std::string& tmp,
                     const std::string& files, const std::string& input) {
    StartedProgram p{name, tmp, files + ".out", files + ".err"};
    std::ofstream(files + ".in") << input;
    // Opened before the fork: the child only makes system calls.
    const int in = open((files + ".in").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0) envStore.push_back(*e);
    envStore.push_back("TMPDIR=" + tmp);
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (in >= 0 && out >= 0 && err >= 0) {
        p.pid = fork();
        if (p.pid == 0) {
            if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    for (const int fd : {in, out, err})
        if (fd >= 0) close(fd);
    return p;
}

// Another user holds the names by which the user's programs take turns at making their folders
// in /tmp, and takes no connection there: their queues are full, or the connections are queued
// and never taken. The user's programs neither wait for it nor trust it: where the folder names
// are taken too, each program (the command stub, the engine's start-up through the library, a
// program that asks for every folder) goes to a folder of the user's own beside them and says
// so; where they are free, the programs make and use them. In a network namespace of the test,
// which the names belong to, so that the packet driver that the engine starts sees no adapter
// of the machine.
TEST_F(UserFolderTest, LockNamesThatAnotherUserHoldsHoldNobodyUp) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    const std::string uid = std::to_string(geteuid());
    const std::vector<std::string> bases = {"mivory", "vek-zur", "oxa-named", "oxa-services"};
    char resolved[PATH_MAX];
    const std::string bin = std::string(MIV_BINARY_DIR) + "/bin";
    ASSERT_TRUE(realpath((bin + "/qeli").c_str(), resolved));
    const std::string qeli = resolved;
    // Which folders each one makes: the stub its named objects, the engine its services (the
    // packet driver is loaded at start-up), the asking program all of them.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> uses;
    } programs[] = {
        {"qeli", {qeli, "install", "/opt/x"}, "", {"oxa-named"}},
        {"engine", {bin + "/mivtest_engine_start"}, "", {"oxa-services"}},
        {"folders", {bin + "/mivtest_user_objects"}, "presence P\nfolders\n", bases},
    };
    using Queue = mivtest::AbstractNameSquatter::Queue;
    const struct {
        const char* what;
        bool namesTaken;
        Queue queue;
    } places[] = {
        {"the folder names are taken, the queues full", true, Queue::Full},
        {"the folder names are free, the queues full", false, Queue::Full},
        {"the folder names are taken, nothing taken from the queues", true, Queue::Open},
        {"the folder names are free, nothing taken from the queues", false, Queue::Open},
    };
    // A /tmp for each program in each place: what one leaves to be tidied is no other's.
    const auto tmpOf = [&](std::size_t place, std::size_t program) {
        return folders.Root() + "/" + std::to_string(place) + "-" + programs[program].name;
    };
    std::map<Queue, std::vector<std::string>> lockNames;
    for (std::size_t place = 0; place < std::size(places); ++place)
        for (std::size_t program = 0; program < std::size(programs); ++program) {
            ASSERT_TRUE(mivtest::MakeSharedFolder(folders.Root(), tmpOf(place, program)));
            for (const std::string& name : mivtest::GuessableFolderLockNames(tmpOf(place, program), bases))
                lockNames[places[place].queue].push_back(name);
        }
    ASSERT_EQ(mivtest::RunAsOtherUser([&] {
                  for (std::size_t place = 0; place < std::size(places); ++place)
                      for (std::size_t program = 0; program < std::size(programs); ++program)
                          for (const std::string& base : bases)
                              if (places[place].namesTaken &&
                                  mkdir((tmpOf(place, program) + "/" + base + "-" + uid).c_str(), 0700) != 0)
                                  return 1;
                  return 0;
              }),
              0);

    std::vector<StartedProgram> started;
    ASSERT_TRUE(ns.RunInThread([&] {
        mivtest::AbstractNameSquatter fullQueues(lockNames[Queue::Full], SOCK_STREAM, Queue::Full);
        mivtest::AbstractNameSquatter openQueues(lockNames[Queue::Open], SOCK_STREAM, Queue::Open);
        ASSERT_EQ(fullQueues.Held(), static_cast<int>(lockNames[Queue::Full].size()));
        ASSERT_EQ(openQueues.Held(), static_cast<int>(lockNames[Queue::Open].size()));
        // All at once: on a lock that holds them, each waits on its own.
        for (std::size_t place = 0; place < std::size(places); ++place)
            for (std::size_t program = 0; program < std::size(programs); ++program) {
                const auto& run = programs[program];
                const std::string tmp = tmpOf(place, program);
                started.push_back(Start(run.name, run.args, tmp, tmp + "-run", run.input));
                EXPECT_GT(started.back().pid, 0) << run.name;
            }
        mivtest::WaitFor([&] {
            bool all = true;
            for (StartedProgram& p : started) {
                int status = 0;
                if (p.pid > 0 && waitpid(p.pid, &status, WNOHANG) == p.pid) {
                    p.pid = -1;
                    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                }
                all = all && p.pid < 0;
            }
            return all;
        });
        for (StartedProgram& p : started) {
            EXPECT_LT(p.pid, 0) << p.name << " in " << p.tmp << " still waits";
            if (p.pid < 0) continue;
            kill(p.pid, SIGKILL);
            waitpid(p.pid, nullptr, 0);
        }
    }));

    ASSERT_EQ(started.size(), std::size(places) * std::size(programs));
    std::size_t i = 0;
    for (const auto& place : places)
        for (const auto& program : programs) {
            const StartedProgram& p = started[i++];
            const std::string& tmp = p.tmp;
            SCOPED_TRACE(std::string(program.name) + ", " + place.what);
            EXPECT_EQ(p.status, 0);
            const std::string errors = ReadFile(p.err);
            std::map<std::string, std::string> used;  // <tempBase> -> the folder it said it used
            for (const std::string& base : bases) {
                const std::string preferred = tmp + "/" + base + "-" + uid;
                const std::string said = preferred + " is not a folder of this user; using " + preferred + ".";
                const std::size_t at = errors.find(said);
                if (at == std::string::npos) continue;
                used[base] = errors.substr(at + said.size() - preferred.size() - 1, preferred.size() + 7);
                EXPECT_EQ(errors.substr(at + said.size() + 6, 9), " instead\n") << errors;
            }
            if (place.namesTaken) {
                for (const std::string& base : program.uses) EXPECT_TRUE(used.count(base)) << base << ": " << errors;
            } else {
                EXPECT_TRUE(used.empty()) << errors;
            }
            if (std::string(program.name) != "folders") continue;
            // What the asking program found (its last line).
            std::string last;
            std::istringstream lines(ReadFile(p.out));
            for (std::string line; std::getline(lines, line);) last = line;
            std::map<std::string, std::string> answered;
            std::istringstream items(last);
            for (std::string item; items >> item;)
                if (const std::size_t eq = item.find('='); eq != std::string::npos)
                    answered[item.substr(0, eq)] = item.substr(eq + 1);
            const std::pair<const char*, std::string> kinds[] = {
                {"private", "mivory"}, {"objects", "vek-zur"}, {"named", "oxa-named"}, {"services", "oxa-services"}};
            for (const auto& [key, base] : kinds) {
                const std::string expected = place.namesTaken ? used[base] : tmp + "/" + base + "-" + uid;
                EXPECT_EQ(answered[key], expected) << key;
            }
            // The private folder stays after the program: the user's own, closed to others.
            struct stat st {};
            ASSERT_EQ(lstat(answered["private"].c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
}

// The folders of named objects, services and the connection service's objects, made by name
// (in the runtime folder, or in /tmp without one), are there while a program of the user uses
// them, also when another one of them ends or crashes, and gone when the last one has ended. A
// service that is still registered keeps the services' folder.
TEST_F(UserFolderTest, TheLastProgramOfTheUserTidiesTheFolders) {
    const std::string uid = std::to_string(geteuid());
    const struct {
        const char* variable;
        std::string named, services, objects;
    } places[] = {
        {"XDG_RUNTIME_DIR", "run/oxa-named", "run/oxa-services", "run/vek-zur"},
        {"TMPDIR", "run/oxa-named-" + uid, "run/oxa-services-" + uid, "run/vek-zur-" + uid},
    };
    const std::string run = folders.Root() + "/run";
    for (const auto& place : places) {
        SCOPED_TRACE(place.variable);
        ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
        setenv(place.variable, run.c_str(), 1);
        const std::string made[] = {folders.Root() + "/" + place.named, folders.Root() + "/" + place.services,
                                    folders.Root() + "/" + place.objects};
        auto use = [](UserProgram& p, const std::string& tag) {
            EXPECT_EQ(p.Ask("mutex M" + tag), "new");
            EXPECT_EQ(p.Ask("presence P" + tag), "held");
            EXPECT_EQ(p.Ask("window W" + tag), "ok");
            EXPECT_EQ(p.Ask("scope"), "ok");
        };
        {
            UserProgram a, b, c;
            use(a, "a");
            use(b, "b");
            use(c, "c");
            for (const std::string& f : made) EXPECT_TRUE(IsFolder(f)) << f;
            c.Crash();
            EXPECT_EQ(b.End(), 0);
            for (const std::string& f : made) EXPECT_TRUE(IsFolder(f)) << f;
            EXPECT_EQ(a.Ask("probe Pa"), "held");
            EXPECT_EQ(a.Ask("mutex Ma"), "existed");
            EXPECT_EQ(a.End(), 0);
            for (const std::string& f : made) EXPECT_FALSE(IsFolder(f)) << f;
        }
        {
            UserProgram d;
            use(d, "d");
            EXPECT_EQ(d.Ask("register kept"), "ok");
            EXPECT_EQ(d.End(), 0);
            EXPECT_FALSE(IsFolder(made[0]));
            EXPECT_FALSE(IsFolder(made[2]));
            ASSERT_TRUE(IsFolder(made[1]));
            struct stat st {};
            EXPECT_EQ(lstat((made[1] + "/kept.service").c_str(), &st), 0);
        }
        unsetenv(place.variable);
        mivtest::RemoveTree(run);
    }
}

}  // namespace
