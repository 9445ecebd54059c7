/*
 * Exercises the registry store through its key handles: values, subkeys, names, limits, deletion,
 * parallel writers, recovery after a kill, access by another user and the choice of folder. The
 * fixture sets the environment variables to a fresh folder before it opens the machine root,
 * because that is where the store takes its folder from. Tests reach their keys from that root, or
 * from a further root handle. Tests with child processes start them through Fork and collect them
 * with ExitCode; a child reports by a small exit code, and the parent then examines what is in the
 * store.
 */
#include "platform/registry/registry_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folders.h"

namespace fs = std::filesystem;
using pf::registry::Key;
using pf::registry::Root;
using pf::registry::Status;

namespace {

// Each test gets its own machine and user stores in a fresh folder.
class RegistryStoreTest : public ::testing::Test {
protected:
    // Members are built before SetUp runs, so this sees the variables as they were before the
    // fixture changes them. A test that changes another variable should add its name here.
    mivtest::SavedEnvironment m_savedEnv{"MIV_REGISTRY_MACHINE_DIR", "MIV_REGISTRY_USER_DIR", "XDG_CONFIG_HOME"};
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/miv-registry-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        // These are only paths. The fixture creates neither folder; opening a store does.
        m_machine = m_folder / "machine";
        m_user = m_folder / "user";
        ::setenv("MIV_REGISTRY_MACHINE_DIR", m_machine.c_str(), 1);
        ::setenv("MIV_REGISTRY_USER_DIR", m_user.c_str(), 1);
        m_root = Key::RootKey(Root::LocalMachine);
        ASSERT_TRUE(m_root.IsOpen());
    }
    void TearDown() override {
        // The handle is closed before the files under it are removed.
        m_root.Close();
        // With an error code argument, remove_all reports a failure there instead of throwing out
        // of the teardown.
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    // Indexes run from 0 without gaps, so the first status other than Ok ends the list. An error
    // ends it the same way and shows up as a list that is too short.
    std::vector<std::string> SubkeyNames(const Key& key) {
        std::vector<std::string> names;
        std::string name;
        for (std::uint32_t i = 0; key.EnumSubkey(i, &name) == Status::Ok; ++i) names.push_back(name);
        return names;
    }
    std::vector<std::string> ValueNames(const Key& key) {
        std::vector<std::string> names;
        std::string name;
        // Null is accepted for outputs the caller does not want, here the type and the data.
        for (std::uint32_t i = 0; key.EnumValue(i, &name, nullptr, nullptr) == Status::Ok; ++i) names.push_back(name);
        return names;
    }
    // Every file below the test folder.
    std::vector<std::string> FilesBelow(const fs::path& folder) {
        // The iterator returns folders as well as files, so a folder created for a key name would
        // be noticed too.
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) files.push_back(entry.path().string());
        return files;
    }

    fs::path m_folder, m_machine, m_user;
    Key m_root;
};

// Covers the life of values in one key: exact bytes, lookup by name, rewriting, deletion and
// enumeration order.
TEST_F(RegistryStoreTest, ValuesKeepTheirTypeBytesAndPlace) {
    Key key;
    ASSERT_EQ(m_root.Create("Software\\Vendor\\Product", &key), Status::Ok);
    // The explicit length keeps the final NUL in the string; built from the literal alone, it
    // would end after three characters.
    ASSERT_EQ(key.SetValue("Name", pf::registry::kTypeString, std::string("abc\0", 4)), Status::Ok);
    ASSERT_EQ(key.SetValue("Count", pf::registry::kTypeDword, std::string("\x05\x00\x00\x00", 4)), Status::Ok);
    // The empty name is a valid value name, and empty data is stored as a value and not treated as
    // missing.
    ASSERT_EQ(key.SetValue("", pf::registry::kTypeBinary, ""), Status::Ok);
    ASSERT_EQ(key.SetValue("Blob", pf::registry::kTypeBinary, std::string("\x00\xFF\x00", 3)), Status::Ok);

    std::uint32_t type = 0;
    std::string data;
    ASSERT_EQ(key.QueryValue("COUNT", &type, &data), Status::Ok) << "names ignore ASCII case";
    EXPECT_EQ(type, pf::registry::kTypeDword);
    EXPECT_EQ(data, std::string("\x05\x00\x00\x00", 4));
    ASSERT_EQ(key.QueryValue("Blob", &type, &data), Status::Ok);
    EXPECT_EQ(data, std::string("\x00\xFF\x00", 3));
    ASSERT_EQ(key.QueryValue("", &type, &data), Status::Ok);
    EXPECT_EQ(data, "");
    EXPECT_EQ(key.QueryValue("Missing", &type, &data), Status::NotFound);

    // Rewriting keeps the value's index; deleting one keeps the others in order.
    ASSERT_EQ(key.SetValue("name", pf::registry::kTypeString, std::string("xyz\0", 4)), Status::Ok);
    // Writing "name" over "Name" keeps index 0 but takes over the new spelling.
    EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"name", "Count", "", "Blob"}));
    ASSERT_EQ(key.DeleteValue("Count"), Status::Ok);
    EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"name", "", "Blob"}));
    // Three values remain at indexes 0 to 2, so 3 is the first index past the end.
    EXPECT_EQ(key.EnumValue(3, nullptr, nullptr, nullptr), Status::NoMoreItems);
    EXPECT_EQ(key.DeleteValue("Count"), Status::NotFound);

    // The same key reached another way is the same key.
    Key again;
    ASSERT_EQ(m_root.Open("software\\VENDOR\\product", &again), Status::Ok);
    EXPECT_TRUE(again.SameKey(key));
}

// The names are chosen so that creation order differs from sorted order. A key that is deleted and
// created again goes to the end, unlike a rewritten value, which keeps its place.
TEST_F(RegistryStoreTest, SubkeysEnumerateInCreationOrder) {
    Key parent;
    ASSERT_EQ(m_root.Create("Order", &parent), Status::Ok);
    for (const char* name : {"zeta", "Alpha", "mid", "0"}) {
        Key child;
        ASSERT_EQ(parent.Create(name, &child), Status::Ok);
    }
    EXPECT_EQ(SubkeyNames(parent), (std::vector<std::string>{"zeta", "Alpha", "mid", "0"}));
    ASSERT_EQ(parent.DeleteSubkey("Alpha"), Status::Ok);
    Key child;
    ASSERT_EQ(parent.Create("ALPHA", &child), Status::Ok);
    EXPECT_EQ(SubkeyNames(parent), (std::vector<std::string>{"zeta", "mid", "0", "ALPHA"}));
    EXPECT_EQ(parent.SubkeyCount(), 4u);
}

TEST_F(RegistryStoreTest, NamesStayInsideTheStore) {
    // Taken after SetUp has opened the machine store, so the later comparison shows only what the
    // names themselves caused.
    const std::vector<std::string> before = FilesBelow(m_folder);
    // Names that would leave a folder if they were file names are only names here.
    const std::vector<std::string> hostile = {"..", "../../etc", "a/b", "/etc/passwd", ".hidden",
                                              "%2e%2e", "..\\..\\..\\outside", "C:", "*", std::string(255, 'x')};
    for (const std::string& path : hostile) {
        Key key;
        ASSERT_EQ(m_root.Create(path, &key), Status::Ok) << path;
        ASSERT_EQ(key.SetValue("../v", pf::registry::kTypeString, path), Status::Ok) << path;
        Key reopened;
        ASSERT_EQ(m_root.Open(path, &reopened), Status::Ok) << path;
        std::string data;
        ASSERT_EQ(reopened.QueryValue("../v", nullptr, &data), Status::Ok);
        EXPECT_EQ(data, path);
    }
    // "..\..\..\outside" is three levels of keys named "..", below the root.
    Key deep;
    ASSERT_EQ(m_root.Open("..\\..\\..", &deep), Status::Ok);
    EXPECT_EQ(SubkeyNames(deep), (std::vector<std::string>{"outside"}));
    EXPECT_EQ(FilesBelow(m_folder), before) << "no file appears for any name";
    EXPECT_FALSE(fs::exists("/tmp/outside"));

    // What cannot be a name is refused.
    Key key;
    // The refused paths are a NUL inside a name, an empty name in the middle, at the start and at
    // the end, and a name one character too long.
    const std::vector<std::string> refused = {std::string("a\0b", 3), "a\\\\b", "\\a", "a\\", std::string(256, 'y')};
    for (const std::string& path : refused) EXPECT_EQ(m_root.Create(path, &key), Status::InvalidName) << path;
    EXPECT_EQ(m_root.SetValue(std::string("v\0w", 3), pf::registry::kTypeDword, "1234"), Status::InvalidName);
    // A malformed name is reported as InvalidName even when reading, and not as a value that was
    // not found.
    EXPECT_EQ(m_root.QueryValue(std::string("v\0w", 3), nullptr, nullptr), Status::InvalidName);
    // NUL bytes in data are data.
    ASSERT_EQ(m_root.SetValue("bytes", pf::registry::kTypeBinary, std::string("\0\0", 2)), Status::Ok);
    std::string data;
    ASSERT_EQ(m_root.QueryValue("bytes", nullptr, &data), Status::Ok);
    EXPECT_EQ(data.size(), 2u);
}

// Both limits are inclusive: the exact maximum works and one more is refused.
TEST_F(RegistryStoreTest, LimitsOfSizeAndDepth) {
    EXPECT_EQ(m_root.SetValue("big", pf::registry::kTypeBinary, std::string(pf::registry::kMaxValueSize + 1, 'b')),
              Status::TooLarge);
    EXPECT_EQ(m_root.SetValue("big", pf::registry::kTypeBinary, std::string(pf::registry::kMaxValueSize, 'b')),
              Status::Ok);
    std::string path = "d";
    // The path starts with one level and the loop adds one less than the limit. A limit of 3 would
    // give "d\d\d".
    for (std::size_t i = 1; i < pf::registry::kMaxDepth; ++i) path += "\\d";
    Key deepest;
    ASSERT_EQ(m_root.Create(path, &deepest), Status::Ok);
    Key tooDeep;
    // The depth counts from the root and not from the handle, so even a single level below this
    // key is too deep.
    EXPECT_EQ(deepest.Create("one-more", &tooDeep), Status::InvalidName);
}

// The three handles are obtained by different routes, and those at or below the deleted key must
// all notice that it is gone.
TEST_F(RegistryStoreTest, DeletedKeysAreGoneForEveryHandle) {
    Key a, b, c;
    ASSERT_EQ(m_root.Create("A\\B\\C", &c), Status::Ok);
    ASSERT_EQ(m_root.Open("A", &a), Status::Ok);
    ASSERT_EQ(a.Open("B", &b), Status::Ok);
    ASSERT_EQ(c.SetValue("v", pf::registry::kTypeDword, "1234"), Status::Ok);
    // DeleteSubkey refuses a key that still has children, while DeleteTree removes B together with
    // C.
    EXPECT_EQ(a.DeleteSubkey("B"), Status::HasSubkeys);
    ASSERT_EQ(m_root.DeleteTree("A\\B"), Status::Ok);
    EXPECT_FALSE(b.Exists());
    EXPECT_FALSE(c.Exists());
    EXPECT_EQ(c.QueryValue("v", nullptr, nullptr), Status::NotFound);
    EXPECT_EQ(c.SetValue("v", pf::registry::kTypeDword, "1234"), Status::NotFound);
    Key under;
    // Creating below a deleted key does not bring that key back.
    EXPECT_EQ(b.Create("D", &under), Status::NotFound);
    EXPECT_EQ(b.EnumSubkey(0, nullptr), Status::NotFound);
    EXPECT_TRUE(a.Exists());
    EXPECT_EQ(a.SubkeyCount(), 0u);
}

TEST_F(RegistryStoreTest, MachineAndUserStoresAreSeparate) {
    Key user = Key::RootKey(Root::CurrentUser);
    ASSERT_TRUE(user.IsOpen());
    ASSERT_EQ(user.SetValue("where", pf::registry::kTypeString, "user"), Status::Ok);
    ASSERT_EQ(m_root.SetValue("where", pf::registry::kTypeString, "machine"), Status::Ok);
    std::string data;
    // A second root handle reads what the first one wrote, and the equal name in the machine store
    // does not interfere.
    ASSERT_EQ(Key::RootKey(Root::CurrentUser).QueryValue("where", nullptr, &data), Status::Ok);
    EXPECT_EQ(data, "user");
    EXPECT_TRUE(fs::exists(m_user / "user.db"));
    EXPECT_TRUE(fs::exists(m_machine / "machine.db"));
    EXPECT_EQ(fs::status(m_user / "user.db").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Runs body in a child process and returns its exit code.
template <class Body>
pid_t Fork(Body body) {
    // The parent gets the process id at once and the child keeps running; the exit code is
    // collected later with ExitCode. The child leaves through _exit, so it neither returns into
    // the test nor runs the parent's cleanup.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

// Waits for the child to end. Death by a signal is mapped to 100 plus its number, so SIGKILL (9)
// gives 109 and stays apart from the small codes the bodies return.
int ExitCode(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST_F(RegistryStoreTest, TwoProcessesWritingOneKeyLoseNothing) {
    Key shared;
    ASSERT_EQ(m_root.Create("Shared", &shared), Status::Ok);
    constexpr int kWrites = 200;
    std::vector<pid_t> children;
    for (char id : {'a', 'b'}) {
        children.push_back(Fork([id] {
            // The child opens its own connection to the same database.
            Key key;
            if (Key::RootKey(Root::LocalMachine).Open("Shared", &key) != Status::Ok) return 1;
            for (int i = 0; i < kWrites; ++i) {
                const std::string name = std::string(1, id) + std::to_string(i);
                if (key.SetValue(name, pf::registry::kTypeString, name + "-data") != Status::Ok) return 2;
                // Both rewrite the same value with a block of their own letter.
                if (key.SetValue("last", pf::registry::kTypeBinary, std::string(4096, id)) != Status::Ok) return 3;
                Key sub;
                // The remainder gives seven names, 0 to 6. From the eighth pass on the key is
                // already there, so Create must also succeed on an existing key.
                if (key.Create(std::string("sub-") + id + "\\" + std::to_string(i % 7), &sub) != Status::Ok) return 4;
            }
            return 0;
        }));
    }
    for (pid_t pid : children) EXPECT_EQ(ExitCode(pid), 0);

    // Each child adds 200 names of its own and both share "last", which makes 401.
    EXPECT_EQ(shared.ValueCount(), 2u * kWrites + 1);
    for (char id : {'a', 'b'}) {
        for (int i = 0; i < kWrites; ++i) {
            const std::string name = std::string(1, id) + std::to_string(i);
            std::string data;
            ASSERT_EQ(shared.QueryValue(name, nullptr, &data), Status::Ok) << name;
            EXPECT_EQ(data, name + "-data");
        }
        Key sub;
        ASSERT_EQ(shared.Open(std::string("sub-") + id, &sub), Status::Ok);
        EXPECT_EQ(sub.SubkeyCount(), 7u);
    }
    std::string last;
    ASSERT_EQ(shared.QueryValue("last", nullptr, &last), Status::Ok);
    ASSERT_EQ(last.size(), 4096u);
    // Either writer may have been last, but its block must be whole: a mixture of both letters
    // would mean that two writes had been interleaved.
    EXPECT_TRUE(last == std::string(4096, 'a') || last == std::string(4096, 'b'));
    std::string report;
    EXPECT_TRUE(pf::registry::CheckStoreIntegrity(Root::LocalMachine, &report)) << report;
}

// Starts a writer, kills it at a varying moment and then reads through the handle that was open
// all along. Rounds stop after four interrupted writes or thirty attempts.
TEST_F(RegistryStoreTest, AStoreKilledWhileWritingReopensIntact) {
    ASSERT_EQ(m_root.SetValue("payload", pf::registry::kTypeBinary, std::string(256 * 1024, 'A')), Status::Ok);
    std::mt19937 random(12345);
    int interrupted = 0;
    // Kill the writer until it was caught inside a transaction a few times (its journal is
    // then left behind for the next opener to roll back).
    for (int round = 0; round < 30 && interrupted < 4; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        // The child sends its byte only after opening the root, so the delay before the kill is
        // spent on writing and not on starting up. The loop has no end, since the parent always
        // stops it.
        const pid_t pid = Fork([&] {
            ::close(ready[0]);
            Key root = Key::RootKey(Root::LocalMachine);
            if (::write(ready[1], "r", 1) != 1) return 1;
            for (int i = 0;; ++i) {
                // Large values, so that the kill lands in the middle of writing one.
                const char fill = static_cast<char>('B' + i % 20);
                // The letters run from B to U and each size is at least 256 KiB, so each version
                // is recognisable by a single repeated letter.
                root.SetValue("payload", pf::registry::kTypeBinary, std::string(256 * 1024 + i % 5000, fill));
                Key key;
                root.Create("keys\\k" + std::to_string(i), &key);
            }
        });
        ::close(ready[1]);
        char byte = 0;
        // The parent has closed its own writing end by now, so a child that dies early makes this
        // read return 0 instead of waiting forever.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 80));
        ::kill(pid, SIGKILL);
        // Waiting here makes sure the writer is really gone before its files are examined.
        ExitCode(pid);
        // This has to come before the query below, because reading the store can roll the journal
        // back and remove it.
        if (fs::exists(m_machine / "machine.db-journal")) ++interrupted;

        std::string data;
        ASSERT_EQ(m_root.QueryValue("payload", nullptr, &data), Status::Ok) << "round " << round;
        // This also guarantees that data[0] exists for the next check.
        ASSERT_GE(data.size(), 256u * 1024);
        EXPECT_EQ(data.find_first_not_of(data[0]), std::string::npos) << "a value is old or new, never mixed";
        std::string report;
        ASSERT_TRUE(pf::registry::CheckStoreIntegrity(Root::LocalMachine, &report)) << report;
        // The store takes writes again.
        ASSERT_EQ(m_root.SetValue("after", pf::registry::kTypeDword, "1234"), Status::Ok);
    }
    // Without at least one interrupted write the test would have shown nothing about recovery.
    EXPECT_GE(interrupted, 1) << "no kill landed inside a write";
}

TEST_F(RegistryStoreTest, OtherUsersReadTheMachineStoreButDoNotWriteIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
    ASSERT_EQ(m_root.SetValue("shared", pf::registry::kTypeString, "for all"), Status::Ok);
    // mkdtemp makes the folder with mode 0700, which would stop the other user before reaching the
    // store.
    ASSERT_EQ(::chmod(m_folder.c_str(), 0755), 0);
    const pid_t pid = Fork([] {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 1;
        Key root = Key::RootKey(Root::LocalMachine);
        if (!root.IsOpen()) return 2;
        std::string data;
        if (root.QueryValue("shared", nullptr, &data) != Status::Ok || data != "for all") return 3;
        if (root.SetValue("mine", pf::registry::kTypeString, "x") != Status::ReadOnly) return 4;
        Key key;
        if (root.Create("New", &key) != Status::ReadOnly) return 5;
        return 0;
    });
    EXPECT_EQ(ExitCode(pid), 0);
    // Checked again as the owner: the refused write must have left no trace.
    EXPECT_EQ(m_root.QueryValue("mine", nullptr, nullptr), Status::NotFound);
}

TEST_F(RegistryStoreTest, HandlesMayBeSharedBetweenThreads) {
    Key key;
    ASSERT_EQ(m_root.Create("Threads", &key), Status::Ok);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread works on its own copy of the handle, and all copies refer to the same key.
        // The thread number in the names keeps the writes apart, so 4 times 50 gives the 200
        // values counted at the end.
        threads.emplace_back([key, t] {
            for (int i = 0; i < 50; ++i) {
                const std::string name = std::to_string(t) + "-" + std::to_string(i);
                EXPECT_EQ(key.SetValue(name, pf::registry::kTypeString, name), Status::Ok);
                std::string data;
                EXPECT_EQ(key.QueryValue(name, nullptr, &data), Status::Ok);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(key.ValueCount(), 200u);
}

// The variables are read on each call, so a change takes effect at once. A folder from the store's
// own variable is used as it stands, while mivory/registry is appended to XDG_CONFIG_HOME.
TEST_F(RegistryStoreTest, TheEnvironmentChoosesTheFolder) {
    EXPECT_EQ(pf::registry::StoreFolder(Root::LocalMachine), m_machine.string());
    ::unsetenv("MIV_REGISTRY_MACHINE_DIR");
    EXPECT_EQ(pf::registry::StoreFolder(Root::LocalMachine), "/var/lib/mivory/registry");
    ::setenv("MIV_REGISTRY_MACHINE_DIR", m_machine.c_str(), 1);
    ::unsetenv("MIV_REGISTRY_USER_DIR");
    ::setenv("XDG_CONFIG_HOME", "/home/someone/.cfg", 1);
    EXPECT_EQ(pf::registry::StoreFolder(Root::CurrentUser), "/home/someone/.cfg/mivory/registry");
}

}  // namespace
