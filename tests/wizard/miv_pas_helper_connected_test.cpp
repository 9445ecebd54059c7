// The network probe in network namespaces of the test's own, and the administrator test.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sys/capability.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/services/service_manager.h"
#include "tests/support/netns.h"
#include "tests/support/temp_folders.h"
#include "wizard/miv_pas_helper_connected.h"

namespace {

std::int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

TEST(ProbeAddress, KeepsTheFieldsBeforeTheClass) {
    struct Case {
        std::uint8_t cls;
        const char* address;
    };
    for (const Case& c : {Case{1, "7.254.1.100"}, Case{2, "10.7.254.1"}, Case{3, "10.1.7.254"}, Case{4, "10.1.2.7"}}) {
        const int draws[] = {7, 254, 1, 100};
        int next = 0;
        EXPECT_EQ(MakeProbeAddress("10.1.2.3", c.cls, [&] { return draws[next++]; }), c.address) << int(c.cls);
    }
    // The program's generator gives fields from 1 to 254.
    std::srand(12345);
    const std::regex shape(R"(10\.1\.(\d+)\.(\d+))");
    for (int i = 0; i < 2000; ++i) {
        const std::string address = MakeProbeAddress("10.1.2.3", 3);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(address, m, shape)) << address;
        for (int field : {std::stoi(m[1]), std::stoi(m[2])}) {
            EXPECT_GE(field, 1);
            EXPECT_LE(field, 254);
        }
    }
}

class Probe : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
        ASSERT_TRUE(ns.Ok()) << ns.Error();
    }

    // Runs a probe on a thread inside the namespace.
    bool Run(const std::string& host, std::uint8_t cls, std::string* error, std::int64_t* elapsed = nullptr,
             std::uint16_t timeout = 1000, bool listen = false) {
        bool answer = false;
        EXPECT_TRUE(ns.RunInThread([&] {
            int listener = -1;
            if (listen) {
                listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const int on = 1;
                setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
                sockaddr_in any{};
                any.sin_family = AF_INET;
                any.sin_port = htons(80);
                ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
                ASSERT_EQ(::listen(listener, 4), 0);
            }
            const std::int64_t start = NowMs();
            answer = IsConnectedToNet(host, 80, timeout, cls, error);
            if (elapsed) *elapsed = NowMs() - start;
            if (listener >= 0) close(listener);
        }));
        return answer;
    }

    mivtest::NetNamespace ns;
};

TEST_F(Probe, NoNetworkIsUnreachable) {
    std::string error = "old text";
    EXPECT_FALSE(Run("10.1.2.3", 3, &error));
    EXPECT_EQ(error, "Connect - Error no.10051");
}

TEST_F(Probe, ADestinationThatDoesNotAnswerIsReachableAfterTheTimeOut) {
    // The service's network lies behind a link on which nobody answers.
    ASSERT_TRUE(ns.AddDummy("mivprobe0", "10.2.0.1/16"));
    std::string error;
    std::int64_t elapsed = 0;
    EXPECT_TRUE(Run("10.2.3.4", 3, &error, &elapsed));
    EXPECT_EQ(error, "Connect - Error no.10004");
    EXPECT_GE(elapsed, 1000);
    // A short time-out ends the attempt as early.
    EXPECT_TRUE(Run("10.2.3.4", 3, &error, &elapsed, 50));
    EXPECT_EQ(error, "Connect - Error no.10004");
    EXPECT_GE(elapsed, 50);
}

TEST_F(Probe, RefusedCountsAsReachableAndAnAnswerIsReachable) {
    // Every address of the /16 is this namespace's own.
    ASSERT_TRUE(ns.Ip({"route", "add", "local", "10.3.0.0/16", "dev", "lo"}));
    std::string error;
    EXPECT_TRUE(Run("10.3.2.1", 3, &error));
    EXPECT_EQ(error, "Connect - Error no.10061");

    error = "old text";
    EXPECT_TRUE(Run("10.3.2.1", 3, &error, nullptr, 1000, true));
    EXPECT_EQ(error, "");
    // Classes outside 1 to 4 take the host as it is.
    for (const std::uint8_t cls : {0, 5}) {
        EXPECT_TRUE(Run("10.3.200.200", cls, &error, nullptr, 1000, true)) << int(cls);
        EXPECT_EQ(error, "");
    }
    // Without an error text.
    EXPECT_TRUE(Run("10.3.2.1", 3, nullptr));
}

TEST_F(Probe, OnlyDottedAddressesAreTried) {
    std::string error;
    for (const char* host : {"10.3", "probe.example", "", "10.3.2.1.9"}) {
        EXPECT_FALSE(Run(host, 0, &error)) << host;
        EXPECT_EQ(error, "Connect - Error no.10049") << host;
    }
    // A class that keeps a field the host lacks.
    EXPECT_FALSE(Run("10.3", 4, &error));
    EXPECT_EQ(error, "Connect - Error no.10049");
}

// While the tests run, a probe in the machine's own namespace is refused before it sends.
TEST(ProbeGuard, NoProbeLeavesTheMachine) {
    const char* old = std::getenv("MIV_NETNS_GUARD");
    const std::string saved = old ? old : "";
    setenv("MIV_NETNS_GUARD", "1", 1);
    std::string error;
    EXPECT_FALSE(IsConnectedToNet("127.0.0.1", 9, 100, 0, &error));
    EXPECT_EQ(error, "Socket - Error no.10013");
    if (old)
        setenv("MIV_NETNS_GUARD", saved.c_str(), 1);
    else
        unsetenv("MIV_NETNS_GUARD");
}

// The thread's effective capabilities, and a way to drop some.
bool Effective(int cap) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return data[cap / 32].effective & (1u << (cap % 32));
}

bool DropEffective(int cap) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[cap / 32].effective &= ~(1u << (cap % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

// A program folder of the test's own, with or without a packet driver helper whose file
// capability gives CAP_NET_RAW.
class AdministratorTest : public testing::Test {
protected:
    void SetUp() override {
        if (!Effective(CAP_NET_RAW) || !Effective(CAP_NET_ADMIN)) GTEST_SKIP() << "runs with the engine's capabilities";
        folder = folders.Root() + "/program/";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        pf::SetProgramDirectoryForTest(folder);
    }
    void TearDown() override { pf::SetProgramDirectoryForTest(""); }

    // The helper as a small executable file; with the right as its file capability when granted.
    bool PlaceHelper(bool granted, mode_t mode = 0755) {
        const std::string path = folder + "qevpktde";
        std::ofstream(path) << "#!/bin/sh\n";
        if (chmod(path.c_str(), mode) != 0) return false;
        if (!granted) return true;
        cap_t caps = cap_from_text("cap_net_raw+ep");
        const bool set = caps && cap_set_file(path.c_str(), caps) == 0;
        if (caps) cap_free(caps);
        return set;
    }

    // IsAdministrator in a child process that dropped both rights, as root.
    static int WithoutRights() {
        const pid_t child = fork();
        if (child < 0) return -1;
        if (child == 0) {
            const bool ok = DropEffective(CAP_NET_RAW) && DropEffective(CAP_NET_ADMIN);
            _exit(!ok ? 2 : IsAdministrator() ? 1 : 0);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    mivtest::TempFolders folders{"miv-admin", {}, false};
    std::string folder;
};

TEST_F(AdministratorTest, TheEngineCapabilitiesAreTheRights) {
    EXPECT_TRUE(IsAdministrator());

    // Capabilities belong to threads: a thread that dropped one has no rights, the others keep theirs.
    for (const int cap : {CAP_NET_RAW, CAP_NET_ADMIN}) {
        bool answer = true;
        std::thread([&] {
            ASSERT_TRUE(DropEffective(cap));
            answer = IsAdministrator();
        }).join();
        EXPECT_FALSE(answer) << cap;
    }
    EXPECT_TRUE(IsAdministrator());

    // A whole process whose capabilities were dropped, as root, beside no helper.
    EXPECT_EQ(WithoutRights(), 0);
}

// An ordinary user's PC as scripts/run-wizard sets it up: the right is the helper's.
TEST_F(AdministratorTest, AHelperHoldingTheRightToRawFramesStandsForTheUsersOwnRights) {
    ASSERT_TRUE(PlaceHelper(false));
    EXPECT_EQ(WithoutRights(), 0) << "a helper without the right";
    ASSERT_TRUE(PlaceHelper(true, 0644));
    EXPECT_EQ(WithoutRights(), 0) << "a helper the user may not run";
    ASSERT_TRUE(PlaceHelper(true));
    EXPECT_EQ(WithoutRights(), 1);
}

}  // namespace
