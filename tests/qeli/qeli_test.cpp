#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/messages/message_queue.h"
#include "platform/messages/window_messages.h"
#include "platform/named/named_event.h"
#include "platform/named/named_objects.h"
#include "tests/support/name_squatter.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_folders.h"
#include "tests/support/thread_accounts.h"
#include "tests/support/trusted_files.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const std::string kBin = std::string(MIV_BINARY_DIR) + "/bin";
const std::string kStandins = std::string(MIV_BINARY_DIR) + "/standins";
constexpr std::uint32_t kWmClose = 0x0010;

std::string QeliPath() {
    char resolved[PATH_MAX];
    return realpath((kBin + "/qeli").c_str(), resolved) ? std::string(resolved) : kBin + "/qeli";
}

struct Delivery {
    std::string text;
    std::uintptr_t code = 0;
    std::intptr_t flag = 0;
    bool operator==(const Delivery&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Delivery& d) {
    return out << "{\"" << d.text << "\", " << d.code << ", " << d.flag << "}";
}

// The parental-controls product: its main window of class "VEK_QEL_WINDOW" on a thread of its
// own, recording what the stub sends. With Hold, it keeps a stub waiting in its delivery until
// Release.
class FakeProduct {
public:
    FakeProduct() : m_message(pf::win::RegisterWindowMessage("VEK_QEL_MESSAGE")) {
        m_thread = std::thread([this] { Run(); });
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return m_up; });
    }
    ~FakeProduct() {
        Release();
        if (auto window = pf::win::FindWindow("VEK_QEL_WINDOW")) {
            pf::win::Message close;
            close.message = kWmClose;
            pf::win::SendMessage(*window, close);
        }
        m_thread.join();
    }
    std::vector<Delivery> Deliveries() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_deliveries;
    }
    void Hold() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hold = true;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hold = false;
        m_changed.notify_all();
    }
    // Waits until a stub is in its delivery (its text has come).
    void WaitForText() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return m_textSeen; });
    }
    std::uint32_t Message() const { return m_message; }

private:
    void Run() {
        bool done = false;
        auto window = pf::win::Window::Create("VEK_QEL_WINDOW", [&](const pf::win::Message& m) -> std::intptr_t {
            std::unique_lock<std::mutex> lock(m_lock);
            if (m.message == kWmClose) {
                done = true;
            } else if (m.message == pf::win::kWmSetText) {
                m_text = m.text;
                m_textSeen = true;
                m_changed.notify_all();
                m_changed.wait(lock, [this] { return !m_hold; });
            } else if (m.message == m_message) {
                m_deliveries.push_back({m_text, m.wParam, m.lParam});
            }
            return 1;
        });
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_up = true;
            m_changed.notify_all();
        }
        if (!window) return;
        while (!done) {
            window->WaitForMessage(0xFFFFFFFF);
            pf::PumpThreadMessages(true);
        }
    }

    const std::uint32_t m_message;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_up = false;
    bool m_hold = false;
    bool m_textSeen = false;
    std::string m_text;
    std::vector<Delivery> m_deliveries;
    std::thread m_thread;
};

// Who runs the stub: this process's user, or (root only) another uid and gid.
struct Identity {
    uid_t uid;
    gid_t gid;
};

// Starts the stub with the arguments and, added to this process's environment, the variables.
pid_t StartQeli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                const Identity* as = nullptr) {
    const std::string path = QeliPath();
    std::vector<std::string> argvStore{path};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!env.count(entry.substr(0, entry.find('=')))) envStore.push_back(entry);
    }
    for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (!as) return posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : 0;
    pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(as->gid, as->gid, as->gid) != 0 ||
            setresuid(as->uid, as->uid, as->uid) != 0)
            _exit(90);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(91);
    }
    return pid > 0 ? pid : 0;
}

// The stub's exit status (0 to 255), or -1 when it did not end normally.
int Wait(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int RunQeli(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
            const Identity* as = nullptr) {
    return Wait(StartQeli(args, env, as));
}

// The stand-ins of the product's library in folders of the test's own: the build's may belong to
// another user, whose library the stub does not load.
std::string CopyStandin(const std::string& into, const std::string& name) {
    const std::string folder = into + "/" + name;
    fs::create_directories(folder);
    fs::copy_file(kStandins + "/" + name + "/Wendrip.dll", folder + "/Wendrip.dll");
    return folder;
}

// A home of a user's own for a run of the stub: the product's library (the stand-in Wendrip.dll
// that records its calls), the folders for what the stub makes (its named objects), all the
// user's, and the environment that points the stub at them.
struct UsersHome {
    std::string wendrip;  // the library's folder
    std::string library;
    std::string record;
    std::map<std::string, std::string> env;
};

bool MakeUsersHome(const std::string& folder, const Identity& user, UsersHome* home) {
    home->wendrip = CopyStandin(folder, "wendrip");
    home->library = home->wendrip + "/Wendrip.dll";
    home->record = folder + "/wendrip-calls.txt";
    home->env = {{"LD_LIBRARY_PATH", home->wendrip}, {"WENDRIP_RECORD", home->record}, {"WENDRIP_RESULT", "42"}};
    for (const char* variable : {"OXA_NAMED_DIR", "OXA_SERVICES_DIR", "XDG_RUNTIME_DIR", "TMPDIR", "MIV_PRIVATE_DIR"}) {
        const std::string own = folder + "/" + variable;
        fs::create_directories(own);
        if (chmod(own.c_str(), 0700) != 0) return false;
        home->env[variable] = own;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (lchown(entry.path().c_str(), user.uid, user.gid) != 0) return false;
    return chown(folder.c_str(), user.uid, user.gid) == 0;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Qeli, CommandTable) {
    const std::string own = QeliPath();
    const std::string longPath = "/" + std::string(299, 'p');
    const struct {
        std::vector<std::string> args;
        std::vector<Delivery> expected;
    } table[] = {
        {{}, {{"", 2, 0}}},
        {{"login"}, {{own, 2, 0}}},
        {{"LoGiN", "/opt/product/a"}, {{"/opt/product/a", 2, 0}}},
        {{"blocked", "/opt/b"}, {{"/opt/b", 1, 0}}},
        {{"install", "/opt/c"}, {{"/opt/c", 4, 0}}},
        {{"forceinstall", "/opt/d"}, {{"/opt/d", 4, 1}}},
        {{"repair", "/opt/e"}, {{"/opt/e", 5, 0}}},
        {{"REMOVE"}, {{own, 3, 1}}},
        {{"uninstall", "/opt/f"}, {}},
        {{"install", longPath}, {{longPath.substr(0, 259), 4, 0}}},
    };
    for (const auto& row : table) {
        std::string name;
        for (const auto& a : row.args) name += "[" + a.substr(0, 20) + "]";
        SCOPED_TRACE(name);
        FakeProduct product;
        EXPECT_EQ(RunQeli(row.args), 0);
        EXPECT_EQ(product.Deliveries(), row.expected);
    }
}

TEST(Qeli, WithoutTheProductNothingIsSent) {
    EXPECT_EQ(RunQeli({"install", "/opt/x"}), 0);
    EXPECT_EQ(RunQeli({}), 0);
}

// The event named third is set when the stub is done, whatever became of the command.
TEST(Qeli, NamedEventIsSetAtTheEnd) {
    const struct {
        std::vector<std::string> args;
        bool withProduct;
    } cases[] = {
        {{"uninstall", "/opt/x", "QelDone"}, true},
        {{"install", "/opt/x", "QelDone"}, false},
        {{"repair", "/opt/x", "QelDone"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto event = pf::NamedEvent::CreateOrOpen("QelDone", true, false);
        ASSERT_TRUE(event);
        std::unique_ptr<FakeProduct> product;
        if (c.withProduct) product = std::make_unique<FakeProduct>();
        EXPECT_EQ(RunQeli(c.args), 0);
        EXPECT_TRUE(event->IsSet());
    }
    // An event that nobody holds cannot be set; the command runs all the same.
    FakeProduct product;
    EXPECT_EQ(RunQeli({"repair", "/opt/y", "NobodysEvent"}), 0);
    EXPECT_EQ(product.Deliveries(), (std::vector<Delivery>{{"/opt/y", 5, 0}}));
}

// A stub whose mutex exists drops its command; the mutexes are "Local\" ones from NT 5 on.
TEST(Qeli, CommandOfAKindBeingDeliveredIsDropped) {
    const std::string nt4 = "2:4.0.1381:Service Pack 6";
    const struct {
        const char* mutex;
        std::vector<std::string> args;
        std::string personality;
        bool delivered;
    } cases[] = {
        {"Local\\QelAuth Install Mutex", {"install", "/a"}, "", false},
        {"Local\\QelAuth Install Mutex", {"forceinstall", "/a"}, "", false},
        {"Local\\QelAuth Install Mutex", {"repair", "/a"}, "", true},
        {"Local\\QelAuth Install Mutex", {"login", "/a"}, "", true},
        {"Local\\QelAuth Login Mutex", {}, "", false},
        {"Local\\QelAuth Login Mutex", {"login", "/a"}, "", false},
        {"Local\\QelAuth Blocked Mutex", {"blocked", "/a"}, "", false},
        {"Local\\QelAuth Install Mutex", {"install", "/a"}, nt4, true},
        {"QelAuth Install Mutex", {"install", "/a"}, nt4, false},
        {"QelAuth Install Mutex", {"install", "/a"}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mutex) + " " + (c.args.empty() ? "" : c.args[0]) + " " + c.personality);
        bool existed = true;
        auto held = pf::NamedMutex::CreateOrOpen(c.mutex, &existed);
        ASSERT_TRUE(held);
        ASSERT_FALSE(existed);
        FakeProduct product;
        std::map<std::string, std::string> env;
        if (!c.personality.empty()) env["OXA_OS_PERSONALITY"] = c.personality;
        EXPECT_EQ(RunQeli(c.args, env), 0);
        EXPECT_EQ(product.Deliveries().size(), c.delivered ? 1u : 0u);
    }
}

// Stubs started while one delivers an install deliver nothing; the first one delivers once.
TEST(Qeli, ParallelInstallDeliversOnce) {
    FakeProduct product;
    product.Hold();
    const pid_t first = StartQeli({"install", "/opt/first"});
    ASSERT_GT(first, 0);
    product.WaitForText();
    std::vector<pid_t> others;
    for (int i = 0; i < 6; ++i) others.push_back(StartQeli({i % 2 ? "install" : "forceinstall", "/opt/other"}));
    for (pid_t p : others) EXPECT_EQ(Wait(p), 0);
    product.Release();
    EXPECT_EQ(Wait(first), 0);
    EXPECT_EQ(product.Deliveries(), (std::vector<Delivery>{{"/opt/first", 4, 0}}));
    // Once it is done, the next install is delivered.
    EXPECT_EQ(RunQeli({"install", "/opt/next"}), 0);
    EXPECT_EQ(product.Deliveries().size(), 2u);
}

// Another local user may bind every name under which a window of the product could once be
// reached; the product's window is made all the same, and the stub delivers to it.
TEST(Qeli, DeliversWhileAnotherUserHoldsEveryGuessableWindowName) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    mivtest::AbstractNameSquatter squatter(mivtest::GuessableWindowNames("VEK_QEL_WINDOW"), SOCK_SEQPACKET);
    ASSERT_EQ(squatter.Held(), pf::win::kMaxWindowsPerClass);
    FakeProduct product;
    EXPECT_EQ(RunQeli({"install", "/opt/c"}), 0);
    EXPECT_EQ(product.Deliveries(), (std::vector<Delivery>{{"/opt/c", 4, 0}}));
}

// The stub's named objects end with it: without the product it leaves no folder of them
// behind; while the product uses the folder, the stub leaves it and the product's window alone.
TEST(Qeli, LeavesTheNamedObjectsFolderToWhoStillUsesIt) {
    mivtest::SavedEnvironment saved({"OXA_NAMED_DIR"});
    mivtest::TempFolders folders("qeli-run", {{"XDG_RUNTIME_DIR", "run"}}, true);
    unsetenv("OXA_NAMED_DIR");
    const std::string named = folders.Path("run") + "/oxa-named";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"install", "/opt/x"}, {}, {"blocked", "/opt/b"}}) {
        EXPECT_EQ(RunQeli(args), 0);
        EXPECT_FALSE(fs::exists(named)) << (args.empty() ? "" : args[0]);
    }
    FakeProduct product;
    ASSERT_TRUE(fs::exists(named));
    EXPECT_EQ(RunQeli({"install", "/opt/x"}), 0);
    EXPECT_TRUE(fs::exists(named));
    EXPECT_TRUE(pf::win::FindWindow("VEK_QEL_WINDOW"));
    EXPECT_EQ(RunQeli({"repair", "/opt/y"}), 0);
    EXPECT_EQ(product.Deliveries(), (std::vector<Delivery>{{"/opt/x", 4, 0}, {"/opt/y", 5, 0}}));
}

// "remove" with a path calls the product's library directly: its answer is the exit code.
TEST(Qeli, RemoveWithAPathCallsTheProductsLibrary) {
    mivtest::TempFolders folders("qeli", {}, true);
    const std::string record = folders.Root() + "/wendrip-calls.txt";
    const std::string longPath = "/" + std::string(299, 'r');
    const std::string wendrip = CopyStandin(folders.Root(), "wendrip");
    const std::string noRemove = CopyStandin(folders.Root(), "wendrip-noremove");
    const std::string open = folders.Root() + "/open";
    fs::create_directories(open);
    fs::copy_file(kStandins + "/wendrip/Wendrip.dll", open + "/Wendrip.dll");
    chmod(open.c_str(), 0777);
    const struct {
        const char* what;
        std::string libraryFolder;  // "" for none
        std::string result;
        int exitCode;
        bool called;
    } cases[] = {
        {"no library", "", "", 254, false},
        {"no export Remove", noRemove, "", 253, false},
        {"Remove's answer", wendrip, "42", 42, true},
        {"Remove's answer, low 8 bits", wendrip, "-1", 255, true},
        {"a library others may change", open, "42", 254, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(record.c_str());
        FakeProduct product;
        std::map<std::string, std::string> env{{"WENDRIP_RECORD", record}, {"WENDRIP_RESULT", c.result}};
        env["LD_LIBRARY_PATH"] = c.libraryFolder;
        EXPECT_EQ(RunQeli({"remove", longPath}, env), c.exitCode);
        EXPECT_EQ(ReadAll(record), c.called ? "Remove " + longPath + "\n" : "") << "the uncut path";
        EXPECT_TRUE(product.Deliveries().empty());
    }
    // While an install is being delivered, the removal does nothing.
    bool existed = true;
    auto held = pf::NamedMutex::CreateOrOpen("Local\\QelAuth Install Mutex", &existed);
    ASSERT_TRUE(held);
    std::remove(record.c_str());
    EXPECT_EQ(RunQeli({"remove", "/opt/x"}, {{"LD_LIBRARY_PATH", wendrip}, {"WENDRIP_RECORD", record}}), 0);
    EXPECT_EQ(ReadAll(record), "");
}

// A user whose group another user shares (here the group nogroup, the primary group of nobody):
// a product's library that the group may write is not loaded, one that only the user may write
// is. Run as such a user, with the system's own account files.
TEST(Qeli, ARemovalLibraryThatAnotherMemberOfItsGroupMayChangeIsNotLoaded) {
    constexpr Identity kMember{61997, 65534};  // a spare uid with no account
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    if (!mivtest::BuildTreeReachable(kMember.uid, kMember.gid, &why)) GTEST_SKIP() << why;
    const struct passwd* nobody = getpwuid(65534);
    if (!nobody || nobody->pw_gid != kMember.gid) GTEST_SKIP() << "no user nobody of the group nogroup";
    mivtest::TempFolders folders("qeli-group", {}, true);
    ASSERT_EQ(chmod(folders.Root().c_str(), 0755), 0);
    UsersHome home;
    ASSERT_TRUE(MakeUsersHome(folders.Root() + "/member", kMember, &home));
    for (const bool groupMayWrite : {false, true}) {
        SCOPED_TRACE(groupMayWrite ? "the group may write it" : "only the user may write it");
        std::remove(home.record.c_str());
        ASSERT_EQ(chmod(home.library.c_str(), groupMayWrite ? 0775 : 0755), 0);
        EXPECT_EQ(RunQeli({"remove", "/opt/x"}, home.env, &kMember), groupMayWrite ? 254 : 42);
        EXPECT_EQ(ReadAll(home.record), groupMayWrite ? "" : "Remove /opt/x\n");
    }
}


// The product's library in a folder of the user, and the library itself, that a group may
// write, on the roads by which another user takes that group: a member that only /etc/gshadow
// lists takes it with sg and no password; an account that only the name service knows (a record
// of systemd's user database, which nss-systemd gives) has it as primary group. Each rewrites
// the library, and nothing of theirs is loaded; the user's private group alone leaves the
// library the user's. The accounts live in a namespace of the test's own. Only root may read
// /etc/gshadow, so that door is tried on root's own group.
TEST(Qeli, ARemovalLibraryThatAGroupMayWriteIsLoadedOnlyWhenTheGroupIsTheUsersAlone) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    enum class Door { None, GshadowMember, UserRecord };
    const struct {
        const char* what;
        bool root;  // whose library: root's or an ordinary user's
        Door door;
        int exitCode;
    } cases[] = {
        {"an ordinary user's private group alone", false, Door::None, 42},
        {"an account of the user database whose primary group is the user's", false, Door::UserRecord, 254},
        {"root's private group alone", true, Door::None, 42},
        {"a member of root's group that only /etc/gshadow lists, by sg", true, Door::GshadowMember, 254},
    };
    mivtest::TempFolders folders("qeli-private", {}, true);
    ASSERT_EQ(chmod(folders.Root().c_str(), 0755), 0);
    const std::string attackersLibrary = kStandins + "/wendrip-noremove/Wendrip.dll";  // 253 when loaded
    const std::string tag = std::to_string(getpid());
    // Numbers that no account or group of the machine has, for the user and the other user.
    const uid_t userId = mivtest::ThreadAccounts::FreeId(62100);
    const uid_t strangerId = mivtest::ThreadAccounts::FreeId(userId + 1);
    if (!mivtest::BuildTreeReachable(userId, userId, &why)) GTEST_SKIP() << why;
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string homeFolder = folders.Root() + "/" + std::to_string(row++);
        std::thread([&] {
            mivtest::ThreadAccounts accounts;
            ASSERT_TRUE(accounts.Ok()) << accounts.Error();
            Identity user{0, 0};
            std::string group = "root";
            if (!c.root) {
                user = {userId, userId};
                group = "mivq" + tag;
                const std::string n = std::to_string(userId);
                ASSERT_TRUE(accounts.Add("passwd", group + ":x:" + n + ":" + n + "::/:/bin/sh\n"));
                ASSERT_TRUE(accounts.Add("group", group + ":x:" + n + ":\n"));
                ASSERT_TRUE(accounts.Add("gshadow", group + ":!::\n"));
            }
            UsersHome home;
            ASSERT_TRUE(MakeUsersHome(homeFolder, user, &home));
            const std::string& library = home.library;
            ASSERT_EQ(chmod(homeFolder.c_str(), 0755), 0);
            ASSERT_EQ(chmod(home.wendrip.c_str(), 0775), 0);
            ASSERT_EQ(chmod(library.c_str(), 0775), 0);

            // The other user rewrites the library as the system lets them.
            const std::string stranger = "mivs" + tag;
            const std::string copy = "/bin/cp " + attackersLibrary + " " + library;
            int rewritten = -1;
            switch (c.door) {
            case Door::None:
                break;
            case Door::GshadowMember: {
                const std::string n = std::to_string(strangerId);
                ASSERT_TRUE(accounts.Add("passwd", stranger + ":x:" + n + ":" + n + "::/:/bin/sh\n"));
                ASSERT_TRUE(accounts.Add("group", stranger + ":x:" + n + ":\n"));
                ASSERT_TRUE(accounts.Replace("gshadow", group, group + ":*::" + stranger));
                rewritten = mivtest::RunAsOtherUser(
                    [&] {
                        setsid();  // no terminal to ask a password on
                        execl("/usr/bin/sg", "sg", group.c_str(), "-c", copy.c_str(), static_cast<char*>(nullptr));
                        return 127;
                    },
                    strangerId, strangerId);
                break;
            }
            case Door::UserRecord: {
                ASSERT_TRUE(accounts.AddUserRecord(stranger, strangerId, user.gid));
                const passwd* known = getpwnam(stranger.c_str());
                ASSERT_NE(known, nullptr) << "nss-systemd does not give the record";
                ASSERT_EQ(known->pw_gid, user.gid);
                const gid_t primary = known->pw_gid;
                rewritten = mivtest::RunAsOtherUser([&] { return std::system(copy.c_str()) == 0 ? 0 : 1; },
                                                    strangerId, primary);
                break;
            }
            }
            if (c.door != Door::None) {
                ASSERT_EQ(rewritten, 0) << "the other user could not rewrite the library";
                ASSERT_EQ(ReadAll(library), ReadAll(attackersLibrary));
            }
            EXPECT_EQ(RunQeli({"remove", "/opt/x"}, home.env, c.root ? nullptr : &user), c.exitCode);
            EXPECT_EQ(ReadAll(home.record), c.exitCode == 42 ? "Remove /opt/x\n" : "");
        }).join();
    }
}

}  // namespace
