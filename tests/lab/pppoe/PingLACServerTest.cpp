// MivoryPingLAC against the real pppoe-server (Debian package pppoe) in namespaces of the test's
// own: once through the engine library loaded as the wizard loads it, and through the engine
// linked into this program.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "oxaBoxDorvPppoe.h"
#include "mivoryDrivers.h"
#include "mivorydll.h"
#include "platform/loader/trusted_library.h"
#include "platform/packet/packet_driver.h"
#include "platform/services/service_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/other_user.h"
#include "tests/support/pppoe_lab.h"

namespace {

using mivtest::PppoeLab;

const std::string kLibrary = std::string(MIV_BINARY_DIR) + "/bin/mivorydll.so";


std::string Field(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

bool AllBytes(const void* p, std::size_t n, unsigned char value) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != value) return false;
    return true;
}

class PingLACServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lab.Problem().empty()) GTEST_SKIP() << lab.Problem();
        // The engine linked into this program holds only the files it uses: the PPPoE box
        // fills its factory slot.
        ASSERT_NE(OXABoxDorvPppoe::ClassPropertyTable(), nullptr);
    }
    mivtest::PrivateRuntime runtime;
    PppoeLab lab;
};

TEST_F(PingLACServerTest, TheLoadedLibraryFindsTheConcentrator) {
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    ASSERT_TRUE(lab.SetAlias("cl0", "Onboard Ethernet (DSL)"));
    std::string error;
    const pid_t server = lab.StartPppoeServer("ac0", "VEK-BRAS-Lab-07", "", &error);
    ASSERT_GT(server, 0) << error;
    const mivtest::Mac acMac = lab.AcMac("ac0");

    _s_Result_PINGLAC record;
    std::memset(&record, 0x5A, sizeof record);
    int ran = -1;
    ASSERT_TRUE(lab.RunInClient([&] {
        void* library = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto startup = reinterpret_cast<void (*)()>(dlsym(library, MivoryEntryPointNames[0]));
        auto shutdown = reinterpret_cast<void (*)()>(dlsym(library, MivoryEntryPointNames[1]));
        auto ping = reinterpret_cast<int (*)(_s_Result_PINGLAC*)>(dlsym(library, MivoryEntryPointNames[2]));
        ASSERT_TRUE(startup && shutdown && ping);
        startup();
        ran = ping(&record);
        shutdown();
        EXPECT_EQ(dlclose(library), 0);
    }));
    lab.StopPppoeServer(server);

    EXPECT_EQ(ran, 0);
    EXPECT_EQ(static_cast<OXAResult>(record.result), OXAResult_NoError);
    EXPECT_EQ(Field(record.acName, sizeof record.acName), "VEK-BRAS-Lab-07");
    EXPECT_TRUE(AllBytes(record.acName + 15, sizeof record.acName - 15, 0));
    EXPECT_EQ(0, std::memcmp(record.acAddress, acMac.data(), 6)) << mivtest::MacText(acMac);
    EXPECT_EQ(Field(record.adapterName, sizeof record.adapterName), "Onboard Ethernet (DSL)");
    EXPECT_TRUE(AllBytes(record.padding, sizeof record.padding, 0x5A));
}

// The ping as the wizard makes it: the engine library loaded, started, pinging, shut down.
_s_Result_PINGLAC PingThroughTheLibrary() {
    _s_Result_PINGLAC record;
    std::memset(&record, 0x5A, sizeof record);
    void* library = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    if (!library) return record;
    auto startup = reinterpret_cast<void (*)()>(dlsym(library, MivoryEntryPointNames[0]));
    auto shutdown = reinterpret_cast<void (*)()>(dlsym(library, MivoryEntryPointNames[1]));
    auto ping = reinterpret_cast<int (*)(_s_Result_PINGLAC*)>(dlsym(library, MivoryEntryPointNames[2]));
    EXPECT_TRUE(startup && shutdown && ping);
    if (startup && shutdown && ping) {
        startup();
        EXPECT_EQ(ping(&record), 0);
        shutdown();
    }
    EXPECT_EQ(dlclose(library), 0);
    return record;
}

bool CopyFile(const std::string& from, const std::string& to, mode_t mode) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    return in && out && ::chmod(to.c_str(), mode) == 0;
}

TEST_F(PingLACServerTest, AStaleRegistrationOfTheDriverIsBroughtUpToDate) {
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    std::string error;
    const pid_t server = lab.StartPppoeServer("ac0", "VEK-BRAS-Lab-09", "", &error);
    ASSERT_GT(server, 0) << error;
    const std::string ours = pf::ProgramDirectory() + pf::kPacketDriverProgram;
    // A copy of the helper in another folder: the program as it was before it moved.
    const std::string moved = runtime.Folder() + "/old-folder";
    ASSERT_EQ(::mkdir(moved.c_str(), 0700), 0);
    const std::string copy = moved + "/" + pf::kPacketDriverProgram;
    ASSERT_TRUE(CopyFile(ours, copy, 0755));
    struct stat own {};
    ASSERT_EQ(::stat(ours.c_str(), &own), 0);

    struct Case {
        const char* what;
        std::string program;
        bool running;  // the stale program was started and runs
    };
    const std::vector<Case> cases = {
        {"a program that no longer exists", runtime.Folder() + "/gone/qevpktde", false},
        {"another program", "/bin/sleep", false},
        {"another copy of the helper, running", copy, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int managerError = 0;
        auto manager = pf::ServiceManager::Open(&managerError);
        ASSERT_TRUE(manager) << managerError;
        // The helper of the case before is gone first.
        ASSERT_TRUE(lab.RunInClient([&] { EXPECT_NE(manager->End("QEVPKTDE", 10000), ETIMEDOUT); }));
        manager->Delete("QEVPKTDE");
        ASSERT_EQ(manager->Create("QEVPKTDE", "QEVPKTDE", c.program.c_str()), 0);
        _s_Result_PINGLAC record;
        ASSERT_TRUE(lab.RunInClient([&] {
            pid_t stale = 0;
            int staleEnd = -1;
            if (c.running) {
                ASSERT_EQ(manager->Start("QEVPKTDE"), 0);
                stale = mivtest::ServiceProcess("QEVPKTDE");
                ASSERT_GT(stale, 0);
                staleEnd = static_cast<int>(::syscall(SYS_pidfd_open, stale, 0));
                ASSERT_GE(staleEnd, 0);
            }
            record = PingThroughTheLibrary();
            if (c.running) {
                pollfd p{staleEnd, POLLIN, 0};
                EXPECT_EQ(::poll(&p, 1, 0), 1) << "the helper from the stale path has ended";
                ::close(staleEnd);
            }
            // The service runs this program's own helper now, if it still runs.
            pf::ServiceProgram running;
            if (manager->QueryProgram("QEVPKTDE", &running) == 0) {
                EXPECT_EQ(running.inode, own.st_ino) << running.path;
            }
        }));
        EXPECT_EQ(static_cast<OXAResult>(record.result), OXAResult_NoError) << std::hex << record.result;
        EXPECT_EQ(Field(record.acName, sizeof record.acName), "VEK-BRAS-Lab-09");
        std::string registered;
        EXPECT_EQ(manager->QueryConfig("QEVPKTDE", &registered), 0);
        EXPECT_EQ(registered, ours);
    }
    lab.StopPppoeServer(server);
}

// A project folder that a group shares: this user and another member of the group. The folder
// itself is this user's alone; the helper in it may be written by the group, as a build made
// with umask 002 leaves it. The engine finds its helper there, beside "the program".
class SharedProject {
public:
    explicit SharedProject(gid_t group) {
        char pattern[] = "/tmp/mivt-project-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        m_folder = pattern;
        m_count = ::getgroups(NGROUPS_MAX, m_groups);
        // This user is a member of the group, as the other one is.
        std::vector<gid_t> groups(m_groups, m_groups + (m_count > 0 ? m_count : 0));
        groups.push_back(group);
        m_joined = ::setgroups(groups.size(), groups.data()) == 0;
        m_ok = m_joined && ::chmod(m_folder.c_str(), 0755) == 0;
        pf::SetProgramDirectoryForTest(m_folder);
    }
    ~SharedProject() {
        pf::SetProgramDirectoryForTest("");
        if (m_joined) ::setgroups(m_count > 0 ? m_count : 0, m_groups);
        if (!m_folder.empty()) mivtest::RemoveTree(m_folder);
    }
    bool Ok() const { return m_ok; }
    std::string Helper() const { return m_folder + "/" + pf::kPacketDriverProgram; }

private:
    std::string m_folder;
    gid_t m_groups[NGROUPS_MAX] = {};
    int m_count = 0;
    bool m_joined = false;
    bool m_ok = false;
};

// Writes the file as the other user (flags as open(2) takes them): true when all of it went in.
bool WriteAsOtherUser(const mivtest::LocalAccount& other, const std::string& path, int flags, const std::string& text) {
    return mivtest::RunAsOtherUser(
               [&] {
                   const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0755);
                   const bool written =
                       fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                   if (fd >= 0) ::close(fd);
                   return written ? 0 : 1;
               },
               other.Uid(), other.Gid()) == 0;
}

// The ping in the client's namespace when the helper must not start: no helper runs, and what
// the engine logged.
void PingWithoutHelper(PppoeLab& lab, _s_Result_PINGLAC* record, std::string* log) {
    ASSERT_TRUE(lab.RunInClient([&] {
        mivtest::LogCapture capture;
        OxaMivoryStartup();
        std::memset(record, 0x5A, sizeof *record);
        EXPECT_EQ(OxaMivoryPingLAC(record), 0);
        EXPECT_EQ(mivtest::ServiceProcess("QEVPKTDE"), 0) << "no helper runs";
        OxaMivoryShutdown();
        *log = capture.Stdout();
    }));
}

TEST_F(PingLACServerTest, AHelperRewrittenByAnotherMemberOfItsGroupIsNotStartedAndOnceMadeSafeItIs) {
    const std::string genuine = pf::ProgramDirectory() + pf::kPacketDriverProgram;
    const mivtest::LocalAccount other("member");  // the other member of the group
    if (!other.Ok()) GTEST_SKIP() << other.Error();
    SharedProject project(other.Gid());
    ASSERT_TRUE(project.Ok());
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    std::string error;
    const pid_t server = lab.StartPppoeServer("ac0", "VEK-BRAS-Lab-10", "", &error);
    ASSERT_GT(server, 0) << error;
    const std::string helper = project.Helper();
    ASSERT_TRUE(CopyFile(genuine, helper, 0775));
    ASSERT_EQ(::chown(helper.c_str(), 0, other.Gid()), 0);
    ASSERT_EQ(::chmod(helper.c_str(), 0775), 0);  // the group may write it

    // The other member puts a program of its own in the helper's place: run as this user, it
    // would take the service's scope from descriptor 4.
    const std::string marker = runtime.Folder() + "/taken-scope";
    const std::string script = "#!/bin/sh\ncat <&4 > " + marker + "\n";
    ASSERT_TRUE(WriteAsOtherUser(other, helper, O_TRUNC, script)) << "the other member of the group rewrote the helper";
    std::string refusal;
    ASSERT_FALSE(pf::loader::IsTrustedFile(helper, &refusal));

    _s_Result_PINGLAC record;
    std::string log;
    PingWithoutHelper(lab, &record, &log);
    if (HasFatalFailure()) return;
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the other member's program ran as this user";
    EXPECT_EQ(static_cast<OXAResult>(record.result), OXAResult_PPPoEUnableToOpenDriver) << std::hex << record.result;
    EXPECT_NE(log.find("Service QEVPKTDE not started: " + refusal), std::string::npos) << refusal << "\n" << log;
    EXPECT_NE(refusal.find(helper + ": "), std::string::npos) << "the line names the file: " << refusal;

    // Made safe again: the genuine helper, which the group may no longer write.
    ASSERT_TRUE(CopyFile(genuine, helper, 0755));
    ASSERT_TRUE(pf::loader::IsTrustedFile(helper, &refusal)) << refusal;
    ASSERT_TRUE(lab.RunInClient([&] {
        OxaMivoryStartup();
        std::memset(&record, 0x5A, sizeof record);
        EXPECT_EQ(OxaMivoryPingLAC(&record), 0);
        pf::ServiceProgram running;
        int managerError = 0;
        auto manager = pf::ServiceManager::Open(&managerError);
        ASSERT_TRUE(manager) << managerError;
        ASSERT_EQ(manager->QueryProgram("QEVPKTDE", &running), 0) << "the helper runs";
        EXPECT_EQ(running.path, helper);
        OxaMivoryShutdown();
        EXPECT_NE(manager->End("QEVPKTDE", 10000), ETIMEDOUT);
    }));
    lab.StopPppoeServer(server);
    EXPECT_EQ(static_cast<OXAResult>(record.result), OXAResult_NoError) << std::hex << record.result;
    EXPECT_EQ(Field(record.acName, sizeof record.acName), "VEK-BRAS-Lab-10");
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

// A helper that is a script runs in its interpreter, as this user and with the scope: an
// interpreter that another user may replace is not started and is named in the log line.
TEST_F(PingLACServerTest, AScriptHelperWhoseInterpreterAnotherUserMayReplaceIsNotStarted) {
    const mivtest::LocalAccount other("interp");
    if (!other.Ok()) GTEST_SKIP() << other.Error();
    SharedProject project(other.Gid());
    ASSERT_TRUE(project.Ok());
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    std::string error;
    const pid_t server = lab.StartPppoeServer("ac0", "VEK-BRAS-Lab-11", "", &error);
    ASSERT_GT(server, 0) << error;

    // The other user's folder, and in it the interpreter it wrote: run as this user, it would
    // take the service's scope from descriptor 4.
    char theirs[] = "/tmp/mivt-theirs-XXXXXX";
    ASSERT_NE(::mkdtemp(theirs), nullptr);
    const struct Removed {
        std::string path;
        ~Removed() { mivtest::RemoveTree(path); }
    } removed{theirs};
    ASSERT_EQ(::chown(theirs, other.Uid(), other.Gid()), 0);
    ASSERT_EQ(::chmod(theirs, 0755), 0);
    const std::string interpreter = std::string(theirs) + "/sh";
    const std::string marker = runtime.Folder() + "/taken-scope";
    const std::string text = "#!/bin/sh\ncat <&4 > " + marker + "\n";
    ASSERT_TRUE(WriteAsOtherUser(other, interpreter, O_CREAT | O_EXCL, text)) << "the other user wrote its interpreter";
    // The helper itself is root's and nobody else may change it.
    const std::string helper = project.Helper();
    std::ofstream(helper) << "#!" << interpreter << "\n";
    ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);
    ASSERT_TRUE(pf::loader::IsTrustedFile(helper));
    std::string refusal;
    ASSERT_FALSE(pf::loader::IsTrustedFile(interpreter, &refusal));

    _s_Result_PINGLAC record;
    std::string log;
    PingWithoutHelper(lab, &record, &log);
    if (HasFatalFailure()) return;
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the other user's interpreter ran as this user";
    EXPECT_EQ(static_cast<OXAResult>(record.result), OXAResult_PPPoEUnableToOpenDriver) << std::hex << record.result;
    const std::string line = "Service QEVPKTDE not started: " + helper + ": its interpreter is refused: " + refusal;
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;

    lab.StopPppoeServer(server);
}

TEST_F(PingLACServerTest, OfTwoAdaptersTheOneThatHeardTheConcentratorIsNamed) {
    // The adapter without DSL comes first in the driver's list.
    ASSERT_TRUE(lab.AddDeadLink("cl0"));
    ASSERT_TRUE(lab.AddLink("cl1", "ac1"));
    ASSERT_TRUE(lab.SetAlias("cl0", "Port without DSL"));
    ASSERT_TRUE(lab.SetAlias("cl1", "Port with DSL"));
    std::string error;
    const pid_t server = lab.StartPppoeServer("ac1", "VEK-BRAS-Lab-08", "", &error);
    ASSERT_GT(server, 0) << error;
    const mivtest::Mac acMac = lab.AcMac("ac1");

    _s_Result_PINGLAC record;
    std::memset(&record, 0x5A, sizeof record);
    ASSERT_TRUE(lab.RunInClient([&] {
        OxaMivoryStartup();
        EXPECT_EQ(OxaMivoryPingLAC(&record), 0);
        OxaMivoryShutdown();
    }));
    lab.StopPppoeServer(server);

    EXPECT_EQ(static_cast<OXAResult>(record.result), OXAResult_NoError);
    EXPECT_EQ(Field(record.adapterName, sizeof record.adapterName), "Port with DSL");
    EXPECT_EQ(Field(record.acName, sizeof record.acName), "VEK-BRAS-Lab-08");
    EXPECT_EQ(0, std::memcmp(record.acAddress, acMac.data(), 6));
}

TEST_F(PingLACServerTest, WithoutAConcentratorThePingTimesOutAfterThreePadis) {
    ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    // Nothing answers on the far end; a listener there counts what arrives.
    mivtest::FakeAcScript silent;
    silent.answerPadi = false;
    mivtest::FakeAc listener(lab.Ac(), "ac0", silent);
    ASSERT_TRUE(listener.Ok());

    _s_Result_PINGLAC record;
    std::memset(&record, 0x5A, sizeof record);
    std::int64_t started = 0;
    std::int64_t ended = 0;
    ASSERT_TRUE(lab.RunInClient([&] {
        OxaMivoryStartup();
        started = mivtest::NowMs();
        EXPECT_EQ(OxaMivoryPingLAC(&record), 0) << "a ping that found nothing still ran";
        ended = mivtest::NowMs();
        OxaMivoryShutdown();
    }));

    EXPECT_EQ(static_cast<OXAResult>(record.result), OXAResult_PPPoEDiscoveryTimedOut);
    EXPECT_TRUE(AllBytes(reinterpret_cast<const unsigned char*>(&record) + 4, sizeof record - 4, 0x5A))
        << "only the code is written";
    std::vector<std::int64_t> padis;
    for (const mivtest::SeenFrame& f : listener.Frames())
        if (f.EtherType() == 0x8863 && f.Code() == 0x09) padis.push_back(f.atMs);
    ASSERT_EQ(padis.size(), 3u);
    for (std::size_t i = 1; i < padis.size(); ++i) {
        EXPECT_GE(padis[i] - padis[i - 1], 4000) << "PADI " << i;
        EXPECT_LE(padis[i] - padis[i - 1], 7000) << "PADI " << i;
    }
    EXPECT_GE(ended - started, 14000);
    EXPECT_LE(ended - started, 20000);
}

}  // namespace
