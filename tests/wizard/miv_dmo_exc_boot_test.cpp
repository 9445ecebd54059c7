// The boot check: its version and rights sentences on the Windows families the rules name, the
// records it copies, its file look-ups, and a run on this machine's real facts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/capability.h>
#include <sys/stat.h>

#include <algorithm>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/system/os_version.h"
#include "platform/system/system_facts.h"
#include "platform/text/cp1252.h"
#include "platform/services/service_manager.h"
#include "tests/support/netns.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_folders.h"
#include "wizard/miv_cla_bas_format.h"
#include "wizard/miv_cla_dat_boot.h"
#include "wizard/miv_dmo_exc_boot.h"

using namespace pf::cp1252_literals;

namespace {

// Reads a text such as 2:5.1.2600:Service Pack 3, that is platform, version with build, and
// service pack text, with further fields in some cases. It uses EXPECT because the ASSERT macros
// cannot be used in a function that returns a value. A text that fails to parse is therefore
// reported, and the test goes on.
pf::OsPersonality Personality(const char* text) {
    pf::OsPersonality p;
    EXPECT_TRUE(pf::ParseOsPersonality(text, &p)) << text;
    return p;
}

// A PC whose facts the test sets.
class FakePc : public TMivBootSystem {
public:
    // Left alone, this is a default OsPersonality, which the tests on the real machine use as
    // Windows XP Professional.
    pf::OsPersonality version;
    std::string product = "Testsystem";
    std::string kernel = "6.1.0-18-amd64";
    bool administrator = true;
    bool reachable = false;
    std::uint64_t memory = 0;
    std::vector<pf::ProcessorFacts> processors;
    std::vector<pf::ModemFacts> modems;
    std::vector<std::string> capi, wan;
    std::set<std::string> files;
    // What the check asked for.
    std::vector<std::string> looked;
    // The arguments of the latest probe; another probe on the same PC overwrites them.
    std::string probeHost;
    std::uint16_t probePort = 0, probeTimeout = 0;
    std::uint8_t probeClass = 0;
    // Counted because some systems must not be asked for the rights at all, which the sentences
    // alone would not show.
    int versionQueries = 0, rightsQueries = 0;

    pf::OsPersonality WindowsVersion() override {
        ++versionQueries;
        return version;
    }
    std::string ProductName() override { return product; }
    std::string KernelRelease() override { return kernel; }
    std::uint64_t TotalPhysicalMemory() override { return memory; }
    std::vector<pf::ProcessorFacts> Processors() override { return processors; }
    std::vector<pf::ModemFacts> Modems() override { return modems; }
    std::vector<std::string> CapiLibraryPaths() override { return capi; }
    // Puts the platform before each name, so 2 and WanQev4.sys give 2:WanQev4.sys. The recorded
    // look-ups thus show which platform the check asked for.
    std::vector<std::string> WanDriverPaths(std::uint32_t platform) override {
        std::vector<std::string> paths;
        for (const std::string& name : wan) paths.push_back(std::to_string(platform) + ":" + name);
        return paths;
    }
    // Records the path before answering, so looked holds found and missing files alike, in the
    // order asked. CAPI libraries are looked up here too, which is why the WAN driver tests leave
    // capi empty.
    bool FileExists(const std::string& path) override {
        looked.push_back(path);
        return files.count(path) != 0;
    }
    // Appends the path's last character to the date, so a test can see that the path arrived: a
    // name ending in .dll adds an l. The path must not be empty, or substr throws.
    pf::FileVersionFacts FileVersion(const std::string& path) override {
        return {"AVM Berlin", "3.11.07", "11.02.2003 10:00:00 " + path.substr(path.size() - 1)};
    }
    bool IsConnectedToNet(const std::string& host, std::uint16_t port, std::uint16_t timeout, std::uint8_t cls) override {
        probeHost = host, probePort = port, probeTimeout = timeout, probeClass = cls;
        return reachable;
    }
    bool IsAdministrator() override {
        ++rightsQueries;
        return administrator;
    }
    // By default the session has the group, so a test about other matters sees no second sentence
    // beneath the one about the rights.
    pf::GroupStandingFacts dialupGroup{pf::GroupStanding::InSession, "anna"};
    pf::GroupStandingFacts DialupGroupStanding() override { return dialupGroup; }
};

// What goes into one run and what comes out. The check writes the two flags by reference, so they
// can be preset to show whether it set them. Use a new BootRun for each run, as Execute appends to
// titles.
struct BootRun {
    TMivDataBoot result;
    bool returned = false;
    bool wanDriverFound = true;
    bool networkReachable = true;
    std::vector<std::string> titles;
};

// Runs the check on the given PC and gathers the titles of its entries in order. It also demands
// for every test that no entry carries further lines.
void Execute(TMivBootSystem& pc, BootRun* run) {
    TMivExecBoot boot(run->wanDriverFound, run->networkReachable, pc);
    run->returned = boot.Execute(&run->result);
    for (const auto& info : run->result.Infos) {
        run->titles.push_back(info->Title);
        EXPECT_TRUE(info->Lines.empty());
    }
}

TEST(BootCheck, VersionAndRightsSentences) {
    // These sentences are in code page 1252, like the titles of the check, so the ü is one byte
    // and a plain UTF-8 literal would not match.
    const std::string admin = "Unter Testsystem kann das Programm nur von einem Benutzer mit Administratorrechten ausgeführt werden"_cp;
    const std::string nt = "Windows NT wird nicht unterstützt"_cp;
    const std::string win95 = "Windows 95 wird nicht unterstützt"_cp;
    const std::string win98 = "Windows 98 First Edition wird nicht unterstützt"_cp;
    struct Case {
        const char* system;
        const char* personality;
        bool administrator;
        std::vector<std::string> titles;
        // Separate from administrator: this says whether the check may ask for the rights at all,
        // whatever the answer would be.
        bool rightsAsked;
    };
    // The version decides whether the rights are asked: platform 1 with version 5.0 is asked,
    // while XP Home, the server editions and Vista are not. An unsupported system gets its own
    // sentence and no question, as NT 4.0 shows for a user without rights. An unknown version gets
    // the sentence of the rights as well, without a question and even for an administrator.
    const Case cases[] = {
        {"Windows 95", "1:4.0.950:", false, {win95}, false},
        {"Windows 95 OSR2", "1:4.0.1111: B", true, {win95}, false},
        {"Windows 98 without text", "1:4.10.1998:", false, {win98}, false},
        {"Windows 98 one character", "1:4.10.1998:A", false, {win98}, false},
        {"Windows 98 with B", "1:4.10.1998: B ", false, {win98}, false},
        {"Windows 98 SE", "1:4.10.2222: A ", false, {}, false},
        {"Windows ME", "1:4.90.3000: ", false, {}, false},
        {"Windows NT 3.51", "2:3.51.1057:Service Pack 5", true, {nt}, false},
        {"Windows NT 4.0 user", "2:4.0.1381:Service Pack 6", false, {nt}, false},
        {"Windows 2000 administrator", "2:5.0.2195:Service Pack 4", true, {}, true},
        {"Windows 2000 user", "2:5.0.2195:Service Pack 4", false, {admin}, true},
        {"Windows XP Professional administrator", "2:5.1.2600:Service Pack 3", true, {}, true},
        {"Windows XP Professional user", "2:5.1.2600:Service Pack 3", false, {admin}, true},
        {"Windows XP Home user", "2:5.1.2600:Service Pack 2:1:0x0200", false, {}, false},
        {"Windows XP server edition user", "2:5.1.2600::3", false, {}, false},
        {"Windows Server 2003 user", "2:5.2.3790:Service Pack 1:3", false, {}, false},
        {"Windows Vista user", "2:6.0.6000:", false, {}, false},
        {"Windows 98 at version 5.0", "1:5.0.1000:", false, {admin}, true},
        {"version unknown", "unknown", true, {"Unbekannte Betriebssystemversion : Platform 0  - Version 0.0", admin}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system);
        FakePc pc;
        pc.version = Personality(c.personality);
        pc.administrator = c.administrator;
        BootRun run;
        Execute(pc, &run);
        EXPECT_TRUE(run.returned);
        EXPECT_EQ(run.titles, c.titles);
        // Status 1 stands for a run without entries, 2 for a run with at least one.
        EXPECT_EQ(run.result.Status, c.titles.empty() ? 1 : 2);
        EXPECT_EQ(pc.rightsQueries, c.rightsAsked ? 1 : 0);
    }

    // A platform the rules do not know, refused also for missing rights.
    FakePc pc;
    pc.version = Personality("2:5.0.2195:");
    // Only the platform changes; the version stays 5.0. Both rules therefore apply, and the
    // sentence about the platform comes before the one about the rights.
    pc.version.platformId = 3;
    pc.administrator = false;
    BootRun run;
    Execute(pc, &run);
    EXPECT_EQ(run.titles, (std::vector<std::string>{"Unbekannte Betriebssystemversion : Platform 3  - Version 5.0", admin}));
    EXPECT_EQ(run.result.Status, 2);
}

TEST(BootCheck, WithoutAResultNothingRuns) {
    FakePc pc;
    bool wan = true, net = true;
    TMivExecBoot boot(wan, net, pc);
    EXPECT_FALSE(boot.Execute(nullptr));
    // The missing result is noticed before the PC is asked anything, and the two flags keep the
    // values they came with.
    EXPECT_EQ(pc.versionQueries, 0);
    EXPECT_TRUE(wan && net);
}

TEST(BootCheck, CopiesThePcsFacts) {
    FakePc pc;
    pc.version = Personality("1:4.10.2222: A ");
    // The bytes C3 B6 are ö in UTF-8. In code page 1252 it is the single byte F6, which the
    // expected name below holds.
    pc.product = "Debian GNU/Linux 12 (bookw\xC3\xB6rm)";
    // 6 times 2^30 is 6442450944 bytes, shown as 6442 MBytes when divided by a million. Cut to 32
    // bits, 2147483648 bytes would remain, which is 2147.
    pc.memory = 6ull << 30;
    // The speed of -1 must reach the record unchanged, not be dropped or turned into 0.
    pc.processors = {{-1, "AMD64 Family 25 Model 17 Stepping 1", "AuthenticAMD"}, {2400, "x86 Family 6", "GenuineIntel"}};
    pc.modems = {{"Acme USB Modem", "/dev/ttyACM0", "ATX3", 115200}, {"ISDN-Controller fcpci-1 (fcpci)", "CAPI 1", "", 0}};
    BootRun run;
    Execute(pc, &run);
    const TMivDataBoot& r = run.result;
    EXPECT_EQ(r.OsName, "Debian GNU/Linux 12 (bookw\xF6rm)");  // code page 1252
    EXPECT_EQ(r.PlatformId, 1);
    EXPECT_EQ(r.MajorVersion, 4);
    EXPECT_EQ(r.MinorVersion, 10);
    EXPECT_EQ(r.BuildNumber, 2222);  // the build without the version in its high word
    EXPECT_EQ(r.ServicePackMajor, 0);
    EXPECT_EQ(r.MemorySize, 6ull << 30);
    ASSERT_EQ(r.Processors.size(), 2u);
    EXPECT_EQ(r.Processors[0]->SpeedMHz, -1);
    EXPECT_EQ(r.Processors[0]->Identifier, "AMD64 Family 25 Model 17 Stepping 1");
    EXPECT_EQ(r.Processors[1]->VendorIdentifier, "GenuineIntel");
    ASSERT_EQ(r.Modems.size(), 2u);
    EXPECT_EQ(r.Modems[0]->FriendlyName, "Acme USB Modem");
    EXPECT_EQ(r.Modems[0]->Port, "/dev/ttyACM0");
    EXPECT_EQ(r.Modems[0]->InitString, "ATX3");
    // The record holds the speed as text, and a speed of 0 becomes the text 0, not an empty one.
    EXPECT_EQ(r.Modems[0]->MaxPortSpeed, "115200");
    EXPECT_EQ(r.Modems[1]->MaxPortSpeed, "0");

    // The report shows the memory whole: 6442 MBytes, not what 32 bits would leave.
    TMivDataBoot& section = run.result;
    // Has to be set before WriteText is called, so that the section is written as text.
    section.OutputKind = TMivDataCustom::kOutputText;
    TMivStrings lines;
    // Fixes the separator so that the expected 6.442 does not depend on the machine's locale. The
    // setting outlasts this call, so the locale's own is restored right after the text is written.
    SetThousandsSeparator(".");
    section.WriteText(lines);
    UseLocaleThousandsSeparator();
    bool memoryRow = false;
    for (const std::string& line : lines) memoryRow = memoryRow || line.find("6.442  MBytes") != std::string::npos;
    EXPECT_TRUE(memoryRow);
    // The rules ran on Windows 98 Second Edition; the report shows the real system: no service
    // pack, the kernel's release as the build.
    EXPECT_TRUE(r.ShowsRealSystem);
    EXPECT_EQ(r.SystemServicePack, "");
    EXPECT_EQ(r.SystemBuild, "6.1.0-18-amd64");
    for (const std::string& line : lines) EXPECT_EQ(line.find("ServicePack"), std::string::npos) << line;
    // The whole line is compared, padding included, so a change to the width of the report's
    // columns shows up here.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Build Nummer                             = 6.1.0-18-amd64"), lines.end());

    // A second PC for the service pack: the text Service Pack 3 gives major number 3, where the
    // text A of Windows 98 gave 0. The build arrives as the plain 2600.
    const pf::OsPersonality xp = Personality("2:5.1.2600:Service Pack 3");
    FakePc ntPc;
    ntPc.version = xp;
    BootRun ntRun;
    Execute(ntPc, &ntRun);
    EXPECT_EQ(ntRun.result.BuildNumber, 2600);
    EXPECT_EQ(ntRun.result.ServicePackMajor, 3);
}

TEST(BootCheck, CapiLibrariesInOrder) {
    FakePc pc;
    pc.version = Personality("2:5.0.2195:Service Pack 4");
    // The candidates in the order in which the check has to go through them. Those that files does
    // not hold get no record.
    pc.capi = {"/win/System/Capi.dll", "/win/System/Capi20.dll", "/win/system32/Capi2032.dll"};
    pc.files = {"/win/system32/Capi2032.dll"};
    BootRun run;
    Execute(pc, &run);
    ASSERT_EQ(run.result.CapiFiles.size(), 1u);
    const TMivCapiFile& file = *run.result.CapiFiles[0];
    EXPECT_EQ(file.FileName, "Capi2032.dll");
    EXPECT_EQ(file.Path, "/win/system32/Capi2032.dll");
    EXPECT_EQ(file.Company, "AVM Berlin");
    EXPECT_EQ(file.FileVersion, "3.11.07");
    EXPECT_EQ(file.Created, "11.02.2003 10:00:00 l");

    // The first and the third exist, so the gap in the middle must neither end the search nor
    // change the order.
    pc.files = {"/win/System/Capi.dll", "/win/system32/Capi2032.dll"};
    BootRun both;
    Execute(pc, &both);
    ASSERT_EQ(both.result.CapiFiles.size(), 2u);
    EXPECT_EQ(both.result.CapiFiles[0]->FileName, "Capi.dll");
    EXPECT_EQ(both.result.CapiFiles[1]->FileName, "Capi2032.dll");

    pc.files.clear();
    BootRun none;
    Execute(pc, &none);
    EXPECT_TRUE(none.result.CapiFiles.empty());
}

TEST(BootCheck, WanDriverOfThePlatform) {
    struct Case {
        const char* personality;
        // In the form that WanDriverPaths of the fake returns: the platform, a colon and the name.
        std::set<std::string> files;
        bool found;
        std::vector<std::string> looked;
    };
    // The search ends at the first file found, so looked grows with the position of the hit: two
    // names for the second, all three for the last or for none. For an unknown system no path is
    // looked at, although a matching file is there.
    const Case cases[] = {
        // Windows 2000 with only the second of the three names: found, the third not looked at.
        {"2:5.0.2195:", {"2:WanQev4n.sys"}, true, {"2:WanQev4.sys", "2:WanQev4n.sys"}},
        {"2:5.1.2600:", {}, false, {"2:WanQev4.sys", "2:WanQev4n.sys", "2:WanQev.sys"}},
        {"1:4.90.3000: ", {"1:WanQev.sys"}, true, {"1:WanQev4.sys", "1:WanQev4n.sys", "1:WanQev.sys"}},
        {"unknown", {"2:WanQev4.sys"}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.personality);
        FakePc pc;
        pc.version = Personality(c.personality);
        pc.wan = {"WanQev4.sys", "WanQev4n.sys", "WanQev.sys"};
        pc.files = c.files;
        BootRun run;
        // Starts as the opposite of the expected value, so a check that leaves the flag alone
        // fails the test.
        run.wanDriverFound = !c.found;
        Execute(pc, &run);
        EXPECT_EQ(run.wanDriverFound, c.found);
        // Compares the exact order of the look-ups as well as their number.
        EXPECT_EQ(pc.looked, c.looked);
    }
    FakePc other;
    other.version = Personality("2:5.0.2195:");
    // The driver exists under platform 3, so the empty list of look-ups shows that the platform
    // itself ends the search and not a missing file.
    other.version.platformId = 3;
    other.wan = {"WanQev4.sys"};
    other.files = {"3:WanQev4.sys"};
    BootRun run;
    Execute(other, &run);
    EXPECT_FALSE(run.wanDriverFound);
    EXPECT_TRUE(other.looked.empty());
}

// Sets an environment variable for one scope.
struct ScopedEnv {
    // Keeps the old value as a copy, because the pointer from getenv need not stay valid once the
    // variable changes. A null value removes the variable for the scope.
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old, m_had = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // The flag tells a variable that was not set from one that was set to an empty text: the first
    // is removed again, the second gets its empty value back.
    ~ScopedEnv() {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }
    // Only the pointer is kept, so the name must outlive the object. The string literals passed
    // here do.
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

TEST(BootCheck, TheProbeAndItsAddressSetting) {
    {
        // The machine running the test may have the variable set, which would hide the default
        // address.
        ScopedEnv unset("MIV_PROBE_ADDRESS", nullptr);
        FakePc pc;
        pc.version = Personality("2:5.1.2600:");
        pc.reachable = true;
        BootRun run;
        // Preset to false, so the true expected below has to come from the probe.
        run.networkReachable = false;
        Execute(pc, &run);
        EXPECT_TRUE(run.networkReachable);
        EXPECT_EQ(pc.probeHost, "198.18.0.1");
        EXPECT_EQ(pc.probePort, 80);
        EXPECT_EQ(pc.probeTimeout, 1000);
        EXPECT_EQ(pc.probeClass, 3);

        pc.reachable = false;
        // A new BootRun starts with networkReachable true, so this time the false has to come from
        // the probe.
        BootRun again;
        Execute(pc, &again);
        EXPECT_FALSE(again.networkReachable);
    }
    {
        ScopedEnv set("MIV_PROBE_ADDRESS", "10.20.30.40");
        EXPECT_EQ(TMivExecBoot::ProbeAddress(), "10.20.30.40");
    }
    // Among these are a name instead of an address, an address of three parts, a part above 255
    // and an address with text behind it. None of them is used in part; the default address takes
    // their place.
    for (const char* bad : {"host.example", "10.20.30", "10.20.30.400", "1.2.3.4; rm -rf", ""}) {
        ScopedEnv set("MIV_PROBE_ADDRESS", bad);
        EXPECT_EQ(TMivExecBoot::ProbeAddress(), "198.18.0.1") << bad;
    }
}

// Drops capabilities from the calling thread's effective set.
bool DropEffective(std::initializer_list<int> capabilities) {
    // The process number 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface spreads the capabilities over two words of 32 bits, so the kernel
    // fills and reads an array of two.
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // The word is the number divided by 32, the bit is the remainder: CAP_NET_RAW is 13, so bit 13
    // of word 0 is cleared. The permitted set stays as it was read.
    for (const int cap : capabilities) data[cap / 32].effective &= ~(1u << (cap % 32));
    // capset replaces the whole sets, which is why they are read first and only the chosen bits
    // are changed.
    return syscall(SYS_capset, &header, data) == 0;
}

bool HoldsEngineCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // Both numbers are below 32, so they lie in the first word.
    return (data[0].effective & (1u << CAP_NET_RAW)) && (data[0].effective & (1u << CAP_NET_ADMIN));
}

// The real components on this machine, with the probe in a namespace of the test's own.
TEST(BootCheck, RealFactsOfThisMachine) {
    std::string why;
    if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
    // The pass without dropped capabilities expects no refusal, which needs a process that starts
    // with them.
    if (!HoldsEngineCapabilities()) GTEST_SKIP() << "runs with the engine's capabilities";
    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    const pf::OsPersonality xp;  // Windows XP Professional: the rights are asked
    pf::SetOsPersonalityForTest(&xp);

    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "capabilities dropped" : "with the capabilities");
        BootRun run;
        ASSERT_TRUE(ns.RunInThread([&] {
            // Capabilities belong to the thread: dropping them here leaves the test's other threads alone.
            if (dropped) {
                ASSERT_TRUE(DropEffective({CAP_NET_RAW}));
            }
            // Runs inside the namespace's thread, so both the probe and the question about the
            // rights see what was prepared for this thread.
            Execute(TMivBootSystem::Real(), &run);
        }));
        const TMivDataBoot& r = run.result;
        EXPECT_EQ(r.OsName, pf::Cp1252FromUtf8(pf::SystemProductName()));
        EXPECT_EQ(r.PlatformId, 2);
        EXPECT_EQ(r.MajorVersion, 5);
        EXPECT_EQ(r.MinorVersion, 1);
        struct sysinfo info {};
        ASSERT_EQ(sysinfo(&info), 0);
        // The kernel counts totalram in units of mem_unit bytes. The cast comes before the
        // product, so the multiplication is done in 64 bits.
        EXPECT_EQ(r.MemorySize, static_cast<std::uint64_t>(info.totalram) * info.mem_unit);
        EXPECT_EQ(r.Processors.size(), pf::Processors().size());
        EXPECT_GE(r.Processors.size(), 1u);
        const std::string capi = pf::CapiLibraryCandidates()[0];
        // The library need not be installed, so its record is checked only where the file exists.
        // As the first candidate it must then be the first record.
        if (pf::FileExists(capi)) {
            ASSERT_FALSE(r.CapiFiles.empty());
            EXPECT_EQ(r.CapiFiles[0]->Path, capi);
            EXPECT_EQ(r.CapiFiles[0]->FileName, "libcapi20.so.3");
            EXPECT_FALSE(r.CapiFiles[0]->FileVersion.empty());
        }
        EXPECT_EQ(run.wanDriverFound, pf::FileExists(pf::WanDriverCandidates()[0]));
        EXPECT_FALSE(run.networkReachable);  // the namespace has no route anywhere
        if (dropped) {
            // The thread's user has not changed; the loss of CAP_NET_RAW alone brings the refusal.
            // Comparing the whole list also demands that no second sentence follows.
            EXPECT_EQ(run.titles, std::vector<std::string>{"Unter " + r.OsName +
                                                           " kann das Programm nur von einem Benutzer mit "
                                                           "Administratorrechten ausgeführt werden"_cp});
            EXPECT_EQ(r.Status, 2);
        } else {
            EXPECT_TRUE(run.titles.empty());
            EXPECT_EQ(r.Status, 1);
        }
    }
    pf::SetOsPersonalityForTest(nullptr);
}

}  // namespace

// --- the group dip beneath the rights sentence ---------------------------------------------------

namespace {

// Names the default product of FakePc, so it fits only cases that leave product alone.
const std::string kRightsSentence =
    "Unter Testsystem kann das Programm nur von einem Benutzer mit Administratorrechten ausgeführt werden"_cp;

// Takes the name in UTF-8 and converts the finished sentence as a whole, so a name with umlauts is
// converted together with the text around it.
std::string SessionSentence(const std::string& user) {
    return pf::Cp1252FromUtf8("Der Benutzer " + user +
                              " ist in der Gruppe dip, diese Sitzung noch nicht: bitte ab- und wieder anmelden "
                              "(oder 'newgrp dip') und das Programm erneut starten.");
}

// The name appears twice, once as the subject and once in the command to type. A caller that
// replaces the name has to replace both.
std::string NotMemberSentence(const std::string& user) {
    return pf::Cp1252FromUtf8("Der Benutzer " + user +
                              " ist nicht in der Gruppe dip: ein Administrator nimmt ihn mit 'sudo adduser " + user +
                              " dip' auf; dann neu anmelden, das Programm erneut starten.");
}

}  // namespace

// A refused user of a session that lacks the group dip learns why, beneath the sentence of the
// rights: a member whose session is older than the membership, or a user who is no member.
TEST(BootCheckDialupGroup, TheSessionsStandingIsSaidBeneathTheRightsSentence) {
    using pf::GroupStanding;
    struct Case {
        const char* name;
        const char* personality;
        bool administrator;
        GroupStanding standing;
        std::vector<std::string> titles;
    };
    // The second sentence needs two things: the rights were asked and refused, and the standing is
    // one of the two that can be put right. The last two cases have the standing NotMember but no
    // refusal, so they stay without any entry.
    const Case cases[] = {
        {"member, session without dip", "2:5.1.2600:Service Pack 3", false, GroupStanding::MemberNotInSession,
         {kRightsSentence, SessionSentence("anna")}},
        {"no member", "2:5.1.2600:Service Pack 3", false, GroupStanding::NotMember,
         {kRightsSentence, NotMemberSentence("anna")}},
        {"dip in the session, refused for another reason", "2:5.1.2600:Service Pack 3", false,
         GroupStanding::InSession, {kRightsSentence}},
        {"no group dip on the machine", "2:5.1.2600:Service Pack 3", false, GroupStanding::Unknown,
         {kRightsSentence}},
        {"rights held", "2:5.1.2600:Service Pack 3", true, GroupStanding::NotMember, {}},
        {"no rights asked", "2:5.1.2600:Service Pack 2:1:0x0200", false, GroupStanding::NotMember, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePc pc;
        pc.version = Personality(c.personality);
        pc.administrator = c.administrator;
        pc.dialupGroup = {c.standing, "anna"};
        BootRun run;
        Execute(pc, &run);
        EXPECT_EQ(run.titles, c.titles);
        EXPECT_EQ(run.result.Status, c.titles.empty() ? 1 : 2);
    }
}

TEST(BootCheckDialupGroup, AUsersNameOutsideTheCodePageIsKept) {
    FakePc pc;
    pc.version = Personality("2:5.1.2600:Service Pack 3");
    pc.administrator = false;
    // The account's name comes in UTF-8, the titles are in code page 1252: the ü is two bytes in
    // the one and a single byte in the other. A name left unconverted or converted twice would not
    // match.
    pc.dialupGroup = {pf::GroupStanding::NotMember, "jürgen"};
    BootRun run;
    Execute(pc, &run);
    ASSERT_EQ(run.titles.size(), 2u);
    EXPECT_EQ(run.titles[1], NotMemberSentence("jürgen"));
}

// The wizard and scripts/run-wizard say the same, each naming itself as what to start again.
TEST(BootCheckDialupGroup, TheSentencesAreThoseOfRunWizard) {
    std::ifstream in(std::string(MIV_SOURCE_DIR) + "/scripts/run-wizard");
    ASSERT_TRUE(in);
    const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // These two standings have a sentence; the cases above show that the other two add none.
    for (const pf::GroupStanding standing : {pf::GroupStanding::MemberNotInSession, pf::GroupStanding::NotMember}) {
        // Converted back to UTF-8, since the script is compared byte by byte with its umlauts.
        std::string sentence = pf::Cp1252ToUtf8(DialupGroupSentence({standing, "anna"}));
        ASSERT_FALSE(sentence.empty());
        // Replaces each occurrence, as the sentence for a user who is no member holds the name
        // twice. The loop ends because $user does not contain the text it searches for.
        for (std::size_t at; (at = sentence.find("anna")) != std::string::npos;) sentence.replace(at, 4, "$user");
        const std::string self = "das Programm erneut starten";
        const std::size_t at = sentence.find(self);
        ASSERT_NE(at, std::string::npos) << sentence;
        // The one place where the two wordings differ on purpose: the script tells the user to
        // start run-wizard again, not the program.
        sentence.replace(at, self.size(), "run-wizard erneut starten");
        // The sentence must be the whole quoted argument of fail. The double quotes let the shell
        // put the user's name in for $user.
        EXPECT_NE(script.find("fail \"" + sentence + "\""), std::string::npos) << sentence;
    }
}

// The real check on a PC set up as scripts/run-wizard sets it up (the packet driver's helper
// root's and dip's, mode 0750, with its right to raw frames), in child processes of users that
// the test makes: a member of dip whose session has it, the same member in a session without it,
// and a user who is no member.
TEST(BootCheckDialupGroup, RealSessionsOfUsersWithAndWithoutDip) {
    std::string why;
    if (!mivtest::CanRunAsOtherUser(&why)) GTEST_SKIP() << why;
    if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
    const group* dip = ::getgrnam(pf::kDialupGroup);
    if (!dip) GTEST_SKIP() << "no group dip here";
    // Copied at once, because getgrnam returns storage that a later group look-up may overwrite,
    // and accounts are created next.
    const gid_t dipGid = dip->gr_gid;
    // Both users have nogroup as their primary group, so the group dip can come to the member only
    // through the list of further groups.
    mivtest::LocalAccount member("bootdip", mivtest::AccountOptions().PrimaryGroup("nogroup").Groups({pf::kDialupGroup}));
    mivtest::LocalAccount stranger("bootnodip", mivtest::AccountOptions().PrimaryGroup("nogroup"));
    ASSERT_TRUE(member.Ok()) << member.Error();
    ASSERT_TRUE(stranger.Ok()) << stranger.Error();

    mivtest::TempFolders folders{"miv-boot-dip", {}, false};
    ASSERT_EQ(::chmod(folders.Root().c_str(), 0755), 0);  // the users pass through to the program
    const std::string program = folders.Root() + "/program/";
    ASSERT_EQ(::mkdir(program.c_str(), 0755), 0);
    const std::string helper = program + "qevpktde";
    // The stream is a temporary object and is closed at the end of this statement, so the content
    // is written before owner, mode and capability are set.
    std::ofstream(helper) << "#!/bin/sh\n";
    // The owner has to be set before the capability: on Linux a chown removes the capabilities of
    // a file, and the helper would be left without its right to raw frames.
    ASSERT_EQ(::chown(helper.c_str(), 0, dipGid), 0);
    ASSERT_EQ(::chmod(helper.c_str(), 0750), 0);
    cap_t raw = cap_from_text("cap_net_raw+ep");
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(cap_set_file(helper.c_str(), raw), 0);
    cap_free(raw);
    pf::SetProgramDirectoryForTest(program);
    const pf::OsPersonality xp;  // Windows XP Professional: the rights are asked
    pf::SetOsPersonalityForTest(&xp);
    // Undoes both settings when the test ends, also when an ASSERT returns early. It is declared
    // after xp and folders, so it runs before either of them is destroyed.
    struct Restore {
        ~Restore() {
            pf::SetOsPersonalityForTest(nullptr);
            pf::SetProgramDirectoryForTest("");
        }
    } restore;
    // The probe of the check reaches no further than the namespace.
    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok()) << ns.Error();

    // The check's titles in the child, one a line, through a pipe.
    const auto titlesOf = [&](const mivtest::LocalAccount& user, const std::vector<gid_t>& session) {
        std::vector<std::string> titles;
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return titles;
        // Starts at -1, so a child that was never run does not pass for one that ended with 0.
        int status = -1;
        EXPECT_TRUE(ns.RunInThread([&] {
            status = mivtest::RunAsOtherUser(
                [&] {
                    bool wan = false, reachable = false;
                    TMivDataBoot result;
                    TMivExecBoot boot(wan, reachable);
                    // The exit status tells the failures apart: 1 for a check that did not run, 2
                    // for titles that were not written whole.
                    if (!boot.Execute(&result)) return 1;
                    std::string text;
                    for (const auto& info : result.Infos) text += info->Title + "\n";
                    // The parent reads only after the child has ended, so the text has to fit into
                    // the pipe's buffer, which a title or two easily do.
                    return ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 2;
                },
                user.Uid(), user.Gid(), session);
        }));
        ::close(out[1]);
        std::string text;
        char buffer[4096];
        // read reports the end only when no write end is open any more. The parent therefore
        // closes its own out[1] before this loop, which would otherwise wait forever.
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
        EXPECT_EQ(status, 0);
        // Cuts the text at each newline. The child ends every title with one, so nothing is left
        // over after the last, and an empty text gives no titles.
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            titles.push_back(text.substr(start, end - start));
        return titles;
    };
    const std::string rights = "Unter " + pf::Cp1252FromUtf8(pf::SystemProductName()) +
                               " kann das Programm nur von einem Benutzer mit Administratorrechten ausgeführt werden"_cp;
    // The session's groups are passed in, apart from what the accounts list. With dip among them
    // the member may use the helper, and the check has nothing to say.
    EXPECT_EQ(titlesOf(member, {member.Gid(), dipGid}), std::vector<std::string>{}) << "after a new login";
    // The same account without dip in the session: it is still listed as a member, so the advice
    // is to log in again and not to be added to the group.
    EXPECT_EQ(titlesOf(member, {member.Gid()}), (std::vector<std::string>{rights, SessionSentence(member.Name())}))
        << "a session older than the membership";
    EXPECT_EQ(titlesOf(stranger, {stranger.Gid()}), (std::vector<std::string>{rights, NotMemberSentence(stranger.Name())}))
        << "no member";
}
