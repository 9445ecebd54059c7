// Memory, processors, modems and file versions as the boot check reads them, on fixture trees
// and on this machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "platform/system/system_facts.h"
#include "tests/support/session_locale.h"
#include "tests/support/sysfs_fixture.h"
#include "tests/support/temp_folders.h"

namespace {

// Points the readers at a fixture tree for one scope.
struct FixtureRoots {
    // Only sys, proc and pciIds are replaced; the dpkg folder keeps its default. The destructor
    // clears the override instead of restoring an earlier one, so these objects must not be
    // nested, and each has to end before the fixture's folder goes.
    explicit FixtureRoots(const mivtest::SysfsFixture& fixture, std::vector<std::string> pciIds = {}) {
        pf::SystemFactsRoots roots;
        roots.sys = fixture.Sys();
        roots.proc = fixture.Proc();
        roots.pciIds = std::move(pciIds);
        pf::SetSystemFactsRootsForTest(&roots);
    }
    ~FixtureRoots() { pf::SetSystemFactsRootsForTest(nullptr); }
};

// Stands for a machine without cpufreq: -1 means no rated speed, which leaves the parser with the
// "cpu MHz" line.
std::int32_t NoFrequency(unsigned) { return -1; }

TEST(SystemFacts, ProcessorsAsWindowsNamesThem) {
    struct Case {
        const char* name;
        const char* cpuinfo;
        std::int32_t speed;
        const char* identifier;
        const char* vendor;
    };
    // The "lm" flag decides between the 64-bit names and "x86": the third row has the same vendor
    // as the second but lacks the flag. Clock values are rounded, so 2596.538 gives 2597, and a
    // missing or unreadable clock gives -1. On ARM the part 0xd0c appears as model D0C and the
    // implementer 0x41 as vendor "ARM".
    const Case cases[] = {
        {"amd64", "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 17\nmodel name\t: AMD EPYC\n"
                  "stepping\t: 1\ncpu MHz\t\t: 2596.538\nflags\t\t: fpu lm sse\n",
         2597, "AMD64 Family 25 Model 17 Stepping 1", "AuthenticAMD"},
        {"intel64", "processor : 0\nvendor_id : GenuineIntel\ncpu family : 6\nmodel : 158\nstepping : 10\n"
                    "cpu MHz : 3600.000\nflags : fpu vme lm\n",
         3600, "Intel64 Family 6 Model 158 Stepping 10", "GenuineIntel"},
        {"32-bit", "processor : 0\nvendor_id : GenuineIntel\ncpu family : 6\nmodel : 8\nstepping : 3\nflags : fpu vme\n",
         -1, "x86 Family 6 Model 8 Stepping 3", "GenuineIntel"},
        {"arm64", "processor\t: 0\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x1\n"
                  "CPU part\t: 0xd0c\nCPU revision\t: 1\n\nHardware\t: Some board\n",
         -1, "ARMv8 Family 8 Model D0C Revision 1", "ARM"},
        {"other", "processor : 0\ncpu model : R4400\ncpu MHz : bogus\n", -1, "R4400", ""},
    };
    for (const Case& c : cases) {
        const auto cpus = pf::ParseCpuInfo(c.cpuinfo, NoFrequency);
        // The arm64 text ends with a separate "Hardware" block, which must not count as a second
        // processor.
        ASSERT_EQ(cpus.size(), 1u) << c.name;
        EXPECT_EQ(cpus[0].speedMHz, c.speed) << c.name;
        EXPECT_EQ(cpus[0].identifier, c.identifier) << c.name;
        EXPECT_EQ(cpus[0].vendorIdentifier, c.vendor) << c.name;
    }
}

TEST(SystemFacts, OneProcessorPerBlockWithTheRatedSpeedFirst) {
    // No blank line between the blocks, as some kernels print them.
    const char* cpuinfo =
        "processor : 0\nvendor_id : AuthenticAMD\ncpu family : 25\nmodel : 1\nstepping : 1\ncpu MHz : 1500.0\n"
        "processor : 1\nvendor_id : AuthenticAMD\ncpu family : 25\nmodel : 1\nstepping : 1\ncpu MHz : 1500.0\n\n\n";
    // Only processor 1 has a rated speed, so it reports 3500 while processor 0 falls back to its
    // current 1500. The number passed in is the processor's own, which is how each one gets its
    // own speed.
    const auto cpus = pf::ParseCpuInfo(cpuinfo, [](unsigned n) { return n == 1 ? 3500 : -1; });
    ASSERT_EQ(cpus.size(), 2u);
    EXPECT_EQ(cpus[0].speedMHz, 1500);
    EXPECT_EQ(cpus[1].speedMHz, 3500);
    EXPECT_TRUE(pf::ParseCpuInfo("", NoFrequency).empty());
    // Text without a "processor" line yields an empty list, not one processor with blank fields.
    EXPECT_TRUE(pf::ParseCpuInfo("Hardware : board\n", NoFrequency).empty());

    mivtest::TempFolders folders("miv-cpu", {}, false);
    const mivtest::SysfsFixture fixture(folders.Root());
    ASSERT_TRUE(fixture.WriteFile("proc/cpuinfo", cpuinfo));
    // cpufreq counts in kHz: 3500000 becomes 3500 MHz. Processor 0 gets no such file, so the tree
    // gives the same two speeds as the function passed in above.
    ASSERT_TRUE(fixture.WriteFile("sys/devices/system/cpu/cpu1/cpufreq/cpuinfo_max_freq", "3500000\n"));
    const FixtureRoots roots(fixture);
    const auto fromTree = pf::Processors();
    ASSERT_EQ(fromTree.size(), 2u);
    EXPECT_EQ(fromTree[0].speedMHz, 1500);
    EXPECT_EQ(fromTree[1].speedMHz, 3500);
}

// The kernel prints its numbers in the "C" form: a German session, whose decimal mark is ",",
// reads the clock of a processor without cpufreq (a virtual machine) as a C session does.
TEST(SystemFacts, TheClockWithoutCpufreqReadsAlikeInEveryLocale) {
    if (!mivtest::HasLocale(mivtest::kGermanLocale)) {
        // On the build server a missing locale is a failure, since a skip there would quietly drop
        // this check. Elsewhere the test is merely skipped.
        if (std::getenv("CI")) FAIL() << "the locale de_DE.UTF-8 is missing (scripts/install-deps makes it)";
        GTEST_SKIP() << "the locale de_DE.UTF-8 is missing (scripts/install-deps makes it)";
    }
    mivtest::TempFolders folders("miv-cpu-locale", {}, false);
    const mivtest::SysfsFixture fixture(folders.Root());
    ASSERT_TRUE(fixture.WriteFile("proc/cpuinfo", "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 23\n"
                                                  "model\t\t: 49\nstepping\t: 0\ncpu MHz\t\t: 2596.122\n"));
    const FixtureRoots roots(fixture);
    for (const char* locale : {"C.UTF-8", mivtest::kGermanLocale}) {
        // Lives for one pass of the loop, so Processors() runs while this locale is in force.
        // Number functions such as strtod follow the locale's decimal mark; both passes must still
        // turn 2596.122 into 2596.
        const mivtest::SessionLocale session(locale);
        ASSERT_TRUE(session.Ok()) << locale;
        const auto cpus = pf::Processors();
        ASSERT_EQ(cpus.size(), 1u) << locale;
        EXPECT_EQ(cpus[0].speedMHz, 2596) << locale;
    }
}

TEST(SystemFacts, MemoryIsNotCutTo32Bits) {
    // 67108864 kB times 1024 is 68719476736 bytes, or 64 GiB, which needs more than 32 bits.
    EXPECT_EQ(pf::MemTotalBytes("MemTotal:       67108864 kB\nMemFree: 1 kB\n"), 68719476736ull);
    EXPECT_EQ(pf::MemTotalBytes("MemFree: 1 kB\n"), 0u);
    // Twenty nines don't fit into 64 bits. Such a number reads as 0, the same answer as for a
    // missing line or one without digits.
    EXPECT_EQ(pf::MemTotalBytes("MemTotal: 99999999999999999999 kB\n"), 0u);
    EXPECT_EQ(pf::MemTotalBytes("MemTotal: x kB\n"), 0u);

    mivtest::TempFolders folders("miv-mem", {}, false);
    const mivtest::SysfsFixture fixture(folders.Root());
    ASSERT_TRUE(fixture.WriteFile("proc/meminfo", "MemTotal:       25165824 kB\n"));
    {
        // The inner block ends the override, so the second TotalPhysicalMemory call below reads
        // the real machine.
        const FixtureRoots roots(fixture);
        EXPECT_EQ(pf::TotalPhysicalMemory(), 25769803776ull);
    }

    // This machine's, as the kernel counts it.
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    // sysinfo counts memory in units of mem_unit bytes. The cast comes before the multiplication
    // so that the product is computed in 64 bits even where unsigned long has 32.
    EXPECT_EQ(pf::TotalPhysicalMemory(), static_cast<std::uint64_t>(info.totalram) * info.mem_unit);
}

TEST(SystemFacts, ModemsAreUsbModemsAndIsdnControllers) {
    mivtest::TempFolders folders("miv-modem", {}, false);
    const mivtest::SysfsFixture f(folders.Root());
    // The tree copies the way sysfs nests a device: the USB device holds the product files, its
    // interface folder holds the driver link, and the tty folder lies below that. From a port's
    // "device" link a reader can reach both the driver and the names.
    const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1";
    // A CDC ACM modem with its product names.
    ASSERT_TRUE(f.WriteFile(usb + "/1-2/product", "USB Modem 56k\n") && f.WriteFile(usb + "/1-2/manufacturer", "Acme\n"));
    ASSERT_TRUE(f.MakeFolder(usb + "/1-2/1-2:1.0/tty/ttyACM0") && f.MakeFolder("sys/bus/usb/drivers/cdc_acm"));
    // A relative link counts from the folder that contains it. Six steps up from the interface
    // folder reach sys, and from there the path goes down to the driver.
    ASSERT_TRUE(f.Link(usb + "/1-2/1-2:1.0/driver", "../../../../../../bus/usb/drivers/cdc_acm"));
    ASSERT_TRUE(f.Link(usb + "/1-2/1-2:1.0/tty/ttyACM0/device", "../../../1-2:1.0"));
    ASSERT_TRUE(f.Link("sys/class/tty/ttyACM0", "../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM0"));
    // A USB serial converter is no modem; a mobile-broadband modem's port is, even without names.
    for (const auto& [port, driver] : {std::pair{"ttyUSB0", "ftdi_sio"}, std::pair{"ttyUSB1", "option1"}}) {
        // A usb-serial port has a folder of its own between the interface and tty, so the driver
        // link needs seven steps up here instead of six.
        const std::string folder = usb + "/1-3/1-3:1.0/" + port;
        ASSERT_TRUE(f.MakeFolder(folder + "/tty/" + port) && f.MakeFolder(std::string("sys/bus/usb-serial/drivers/") + driver));
        ASSERT_TRUE(f.Link(folder + "/driver", std::string("../../../../../../../bus/usb-serial/drivers/") + driver));
        ASSERT_TRUE(f.Link(folder + "/tty/" + port + "/device", std::string("../../../") + port));
        ASSERT_TRUE(f.Link(std::string("sys/class/tty/") + port,
                           "../../devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/" + std::string(port) + "/tty/" + port));
    }
    // A built-in serial port: it has neither a driver nor a device link, so it must not be listed
    // as a modem.
    ASSERT_TRUE(f.MakeFolder("sys/devices/platform/serial8250/tty/ttyS0"));
    ASSERT_TRUE(f.Link("sys/class/tty/ttyS0", "../../devices/platform/serial8250/tty/ttyS0"));
    // Just the first line gives a modem. The second isn't a controller entry, and the third
    // controller is only "detected", not running.
    ASSERT_TRUE(f.WriteFile("proc/capi/controller", "1 fcpci        running  fcpci-1          fcpci 0x300 11 r1\n"
                                                    "garbage line\n2 b1pci detected\n"));

    const FixtureRoots roots(f);
    const auto modems = pf::Modems();
    ASSERT_EQ(modems.size(), 3u);
    // Manufacturer and product are joined. The modem at ttyUSB1 has no such files, so it is named
    // by its driver and port instead.
    EXPECT_EQ(modems[0].friendlyName, "Acme USB Modem 56k");
    EXPECT_EQ(modems[0].attachedTo, "/dev/ttyACM0");
    EXPECT_EQ(modems[1].friendlyName, "option1 (ttyUSB1)");
    EXPECT_EQ(modems[1].attachedTo, "/dev/ttyUSB1");
    // The ISDN entry takes its name from the column "fcpci-1", and the controller number at the
    // start of the line becomes "CAPI 1".
    EXPECT_EQ(modems[2].friendlyName, "ISDN-Controller fcpci-1 (fcpci)");
    EXPECT_EQ(modems[2].attachedTo, "CAPI 1");
    for (const auto& m : modems) EXPECT_EQ(m.userInit, "");  // none is kept here: no row in the report
    // A modem dial opens a serial modem's port at the dial-up's speed; an ISDN controller has none.
    EXPECT_EQ(modems[0].maximumPortSpeed, 115200u);
    EXPECT_EQ(modems[1].maximumPortSpeed, 115200u);
    EXPECT_EQ(modems[2].maximumPortSpeed, 0u);
}

TEST(SystemFacts, FileVersionsFromTheNameBehindTheLink) {
    struct Case {
        const char* name;
        const char* version;
    };
    // The version is whatever follows the last ".so.", so "a.so.1.so.2" gives 2. It must be made
    // of digits and dots and end in a digit: "3." and "3a" count as no version.
    for (const Case& c : {Case{"libcapi20.so.3.0.6", "3.0.6"}, Case{"libcapi20.so.3", "3"}, Case{"libcapi20.so", ""},
                          Case{"libx.so.3.", ""}, Case{"libx.so.3a", ""}, Case{"pppd", ""}, Case{"a.so.1.so.2", "2"}})
        EXPECT_EQ(pf::LibraryVersionFromName(c.name), c.version) << c.name;

    mivtest::TempFolders folders("miv-files", {}, false);
    const mivtest::SysfsFixture f(folders.Root());
    ASSERT_TRUE(f.WriteFile("lib/libcapi20.so.3.0.6", "ELF"));
    ASSERT_TRUE(f.Link("lib/libcapi20.so.3", "libcapi20.so.3.0.6"));
    ASSERT_TRUE(f.Link("lib/broken.so.1", "missing"));
    const std::string link = folders.Root() + "/lib/libcapi20.so.3";
    // A link counts when it leads to a file. A folder, a link to nothing and an empty path do not.
    EXPECT_TRUE(pf::FileExists(link));
    EXPECT_FALSE(pf::FileExists(folders.Root() + "/lib"));
    EXPECT_FALSE(pf::FileExists(folders.Root() + "/lib/broken.so.1"));
    EXPECT_FALSE(pf::FileExists(""));

    pf::SystemFactsRoots noPackages;
    // Points at a folder that doesn't exist, so the packages installed on this machine can't
    // supply a company.
    noPackages.dpkg = folders.Root() + "/no-dpkg";
    pf::SetSystemFactsRootsForTest(&noPackages);
    const pf::FileVersionFacts facts = pf::FileVersion(link);
    // Reset by hand, as no scope object is used here. An ASSERT placed between setting and
    // clearing would return early and leave the override in place for later tests.
    pf::SetSystemFactsRootsForTest(nullptr);
    // The link's own name ends in ".so.3" and would give just 3; the full 3.0.6 shows that the
    // link was followed first.
    EXPECT_EQ(facts.fileVersion, "3.0.6");
    EXPECT_EQ(facts.company, "") << "no package installed it";
    // Only the shape dd.mm.yyyy hh:mm:ss is checked, because the time itself changes with each
    // run.
    EXPECT_TRUE(std::regex_match(facts.created, std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)"))) << facts.created;
}

TEST(SystemFacts, TheMakerOfALibraryIsTheMaintainerOfThePackageThatInstalledIt) {
    mivtest::TempFolders folders("miv-dpkg", {}, false);
    const mivtest::SysfsFixture f(folders.Root());
    const std::string root = folders.Root();
    ASSERT_TRUE(f.WriteFile("usr/lib/libcapi20.so.3.0.6", "ELF"));
    ASSERT_TRUE(f.Link("usr/lib/libcapi20.so.3", "libcapi20.so.3.0.6"));
    ASSERT_TRUE(f.WriteFile("usr/lib/libother.so.1", "ELF"));
    ASSERT_TRUE(f.WriteFile("usr/lib/libloose.so.1", "ELF"));
    // dpkg lists the link for one package and only the file behind it for another.
    ASSERT_TRUE(f.WriteFile("dpkg/info/libcapi20-3:amd64.list",
                            "/.\n" + root + "/usr\n" + root + "/usr/lib/libcapi20.so.3\n" + root + "/usr/lib/libcapi20.so.3.0.6\n"));
    // The longer path ending in ".bak" comes first: a search for the path as a mere part of the
    // text would match there, so whole lines have to be compared.
    ASSERT_TRUE(f.WriteFile("dpkg/info/other.list", root + "/usr/lib/libother.so.1.bak\n" + root + "/usr/lib/libother.so.1"));
    // Names libloose in a file of another kind, to prove that only the .list files decide who owns
    // a file.
    ASSERT_TRUE(f.WriteFile("dpkg/info/other.md5sums", root + "/usr/lib/libloose.so.1\n"));
    // The same package appears for two architectures, and the ":amd64" in the list file's name has
    // to select the second entry. The indented "Maintainer:" line continues the description and
    // must not be taken for the field.
    ASSERT_TRUE(f.WriteFile("dpkg/status",
                            "Package: libcapi20-3\nStatus: install ok installed\nMaintainer: Jemand Anderes <i386@example.org>\n"
                            "Architecture: i386\n\n"
                            "Package: libcapi20-3\nStatus: install ok installed\nMaintainer: Rolf Leggewie <foss@example.org>\n"
                            "Architecture: amd64\nDescription: ISDN utilities\n Maintainer: not this one\n\n"
                            "Package: other\nArchitecture: all\nMaintainer: Debian VoIP Team\n"));
    pf::SystemFactsRoots roots;
    roots.dpkg = root + "/dpkg";
    pf::SetSystemFactsRootsForTest(&roots);
    struct Case {
        const char* file;
        const char* package;
        const char* company;
    };
    const Case cases[] = {
        {"/usr/lib/libcapi20.so.3", "libcapi20-3:amd64", "Rolf Leggewie"},
        {"/usr/lib/libcapi20.so.3.0.6", "libcapi20-3:amd64", "Rolf Leggewie"},
        {"/usr/lib/libother.so.1", "other", "Debian VoIP Team"},  // the last line, without its line end
        {"/usr/lib/libloose.so.1", "", ""},                       // only a .list says who installed a file
    };
    // Only EXPECT checks are used from here on, so a failing row can't leave the test before the
    // roots are cleared below.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(pf::PackageOwning(root + c.file), c.package);
        EXPECT_EQ(pf::FileVersion(root + c.file).company, c.company);
    }
    pf::SetSystemFactsRootsForTest(nullptr);
}

TEST(SystemFacts, MaintainersOfADpkgStatus) {
    // The entries cover the traps of the format: a name that is the start of another ("a" and
    // "ab"), architecture "all", a tab and double spaces inside a name, an entry without a
    // maintainer, and a last line without its line end.
    const char* status = "Package: a\nMaintainer: Anna A <a@example.org>\nArchitecture: amd64\n\n"
                         "Package: ab\nMaintainer: Not A\n\n"
                         "Package: b\nArchitecture: all\nMaintainer:  Bernd\tB  \n\n"
                         "Package: c\nArchitecture: arm64\n\n"
                         "Package: d\nMaintainer: <only@example.org>";
    // A package without a suffix matches whatever the architecture; with one, the architecture has
    // to be equal or "all", so "a:i386" finds nothing while "b:amd64" does. When no name stands
    // before the address, the address itself is returned with its brackets.
    const std::pair<const char*, const char*> cases[] = {
        {"a", "Anna A"}, {"a:amd64", "Anna A"}, {"a:i386", ""}, {"b:amd64", "Bernd B"}, {"c", ""},
        {"d", "<only@example.org>"}, {"ab", "Not A"}, {"missing", ""}, {"", ""}, {":amd64", ""},
    };
    for (const auto& [package, name] : cases) EXPECT_EQ(pf::PackageMaintainerName(status, package), name) << package;
}

TEST(SystemFacts, ThisMachinesFacts) {
    const auto cpus = pf::Processors();
    ASSERT_FALSE(cpus.empty());
    std::ifstream in("/proc/cpuinfo");
    std::size_t blocks = 0;
    // Counts the blocks independently of the parser: the comparison is true for a line that begins
    // with "processor" and adds 1.
    for (std::string line; std::getline(in, line);) blocks += line.rfind("processor", 0) == 0;
    EXPECT_EQ(cpus.size(), blocks);
    for (const auto& cpu : cpus) EXPECT_FALSE(cpu.identifier.empty());

    // The CAPI library of Debian's libcapi20-3, when it is installed.
    const auto capi = pf::CapiLibraryCandidates();
    ASSERT_FALSE(capi.empty());
    // The library need not be installed, so its version and maker are checked only when the first
    // candidate exists.
    if (pf::FileExists(capi[0])) {
        const pf::FileVersionFacts facts = pf::FileVersion(capi[0]);
        EXPECT_FALSE(facts.fileVersion.empty()) << capi[0];
        // dpkg installed it: its maintainer stands for the maker.
        if (!pf::PackageOwning(capi[0]).empty()) { EXPECT_FALSE(facts.company.empty()) << capi[0]; }
    }

    const auto wan = pf::WanDriverCandidates();
    // Only the form is checked, one absolute path; the driver itself may be missing on this
    // machine.
    ASSERT_EQ(wan.size(), 1u);
    EXPECT_EQ(wan[0].front(), '/');
}

TEST(SystemFacts, PciNames) {
    // Indentation carries the meaning: vendors start in the first column, devices after one tab,
    // subsystems after two. The class lines at the end have the same shape, so "00" under "C 02"
    // must not pass for a device.
    const char* ids =
        "# comment\n"
        "8086  Intel Corporation\n"
        "\t100e  82540EM Gigabit Ethernet Controller\n"
        "\t\t8086 001e  PRO/1000 MT Desktop Adapter\n"
        "\t100f  82545EM Gigabit Ethernet Controller (Copper)\n"
        "10ec  Realtek Semiconductor Co., Ltd.\n"
        "\t8168  RTL8111/8168 PCI Express Gigabit Ethernet controller\n"
        "C 02  Network controller\n"
        "\t00  Ethernet controller\n";
    EXPECT_EQ(pf::PciIdsName(ids, 0x8086, 0x100e), "Intel Corporation 82540EM Gigabit Ethernet Controller");
    EXPECT_EQ(pf::PciIdsName(ids, 0x10ec, 0x8168), "Realtek Semiconductor Co., Ltd. RTL8111/8168 PCI Express Gigabit Ethernet controller");
    EXPECT_EQ(pf::PciIdsName(ids, 0x8086, 0x001e), "Intel Corporation");  // a subsystem line is no device
    // 100e exists, but under vendor 8086. The search has to stop at the next vendor line and
    // return the vendor's name alone.
    EXPECT_EQ(pf::PciIdsName(ids, 0x10ec, 0x100e), "Realtek Semiconductor Co., Ltd.");
    // An unknown vendor gives an empty name; building a substitute from the numbers is left to the
    // caller, as in the adapter list's "PCI 1d6a:07b1".
    EXPECT_EQ(pf::PciIdsName(ids, 0x1234, 0x0000), "");
    EXPECT_EQ(pf::PciIdsName("", 0x8086, 0x100e), "");

    // A default record holds the places where the system keeps its own pci.ids, so the last check
    // can use the real database.
    const pf::SystemFactsRoots system;
    bool installed = false;
    for (const auto& path : system.pciIds) installed = installed || access(path.c_str(), R_OK) == 0;
    // Skipping only here keeps the checks on the literal text above running on machines without
    // the database.
    if (!installed) GTEST_SKIP() << "no pci.ids here";
    EXPECT_EQ(pf::PciDeviceName(0x8086, 0x100e), "Intel Corporation 82540EM Gigabit Ethernet Controller");
}

TEST(SystemFacts, TextsAreCleanedAndCut) {
    // A run of blanks, tabs or line ends becomes one space and vanishes at either end, while other
    // control bytes are removed without leaving a space.
    EXPECT_EQ(pf::CleanSystemText("  a\tb\nc\x01\x7f  \n"), "a b c");
    // Not cut inside the two bytes of an umlaut.
    EXPECT_EQ(pf::CleanSystemText("ab\xC3\xBC", 3), "ab");
    EXPECT_EQ(pf::CleanSystemText("ab\xC3\xBC", 4), "ab\xC3\xBC");
}

}  // namespace
