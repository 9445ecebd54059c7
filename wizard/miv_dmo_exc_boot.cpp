/*
 * Gathers a description of the local PC into a boot result and decides whether the wizard may go
 * on. TMivBootSystem forwards each query to the platform layer, and TMivExecBoot calls it through
 * a reference, so a derived system can replace any answer. Execute first copies the facts,
 * converting the text it takes from the system to code page 1252, then sets the two caller-owned
 * flags, and last judges version and rights. A refusal shows only in the result's Status and
 * titles, not in the return value.
 */
#include "wizard/miv_dmo_exc_boot.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/text/cp1252.h"
#include "wizard/miv_cla_dat_boot.h"
#include "wizard/miv_pas_helper_connected.h"

using namespace pf::cp1252_literals;

pf::OsPersonality TMivBootSystem::WindowsVersion() { return pf::CurrentOsPersonality(); }
std::string TMivBootSystem::ProductName() { return pf::SystemProductName(); }
std::string TMivBootSystem::KernelRelease() { return pf::KernelRelease(); }
std::uint64_t TMivBootSystem::TotalPhysicalMemory() { return pf::TotalPhysicalMemory(); }
std::vector<pf::ProcessorFacts> TMivBootSystem::Processors() { return pf::Processors(); }
std::vector<pf::ModemFacts> TMivBootSystem::Modems() { return pf::Modems(); }
std::vector<std::string> TMivBootSystem::CapiLibraryPaths() { return pf::CapiLibraryCandidates(); }
// The WAN miniport is the same here whichever Windows the rules believe in.
std::vector<std::string> TMivBootSystem::WanDriverPaths(std::uint32_t) { return pf::WanDriverCandidates(); }
bool TMivBootSystem::FileExists(const std::string& path) { return pf::FileExists(path); }
pf::FileVersionFacts TMivBootSystem::FileVersion(const std::string& path) { return pf::FileVersion(path); }

// The global qualifier matters: inside the class the bare name finds this member, which takes four
// arguments and not five. The null stands for the error text, which nobody reads here.
bool TMivBootSystem::IsConnectedToNet(const std::string& host, std::uint16_t port, std::uint16_t timeoutMs,
                                      std::uint8_t addressClass) {
    return ::IsConnectedToNet(host, port, timeoutMs, addressClass, nullptr);
}

// Without the leading :: this would call itself without end instead of the free function.
bool TMivBootSystem::IsAdministrator() { return ::IsAdministrator(); }

// Only the standing is overwritten for root; the other facts, such as the user name, stay as the
// platform reported them. With InSession, DialupGroupSentence then gives no advice to root.
pf::GroupStandingFacts TMivBootSystem::DialupGroupStanding() {
    pf::GroupStandingFacts facts = pf::StandingInGroup(pf::kDialupGroup);
    // Root runs the helper and pppd without the group: for root it is never what is missing.
    if (::geteuid() == 0) facts.standing = pf::GroupStanding::InSession;
    return facts;
}

// Built on the first call and shared by every executor that is constructed without a system of its
// own.
TMivBootSystem& TMivBootSystem::Real() {
    static TMivBootSystem system;
    return system;
}

std::string DialupGroupSentence(const pf::GroupStandingFacts& facts) {
    const std::string user = pf::Cp1252FromUtf8(facts.userName);
    switch (facts.standing) {
        case pf::GroupStanding::MemberNotInSession:
            return "Der Benutzer " + user +
                   " ist in der Gruppe dip, diese Sitzung noch nicht: bitte ab- und wieder anmelden (oder "
                   "'newgrp dip') und das Programm erneut starten.";
        // The user name goes in twice, the second time inside the command to be typed.
        case pf::GroupStanding::NotMember:
            return "Der Benutzer " + user + " ist nicht in der Gruppe dip: ein Administrator nimmt ihn mit 'sudo adduser " +
                   user + " dip' auf; dann neu anmelden, das Programm erneut starten.";
        case pf::GroupStanding::InSession:
        case pf::GroupStanding::Unknown: break;
    }
    return {};
}

std::string TMivExecBoot::ProbeAddress() {
    const char* setting = std::getenv("MIV_PROBE_ADDRESS");
    if (!setting || !*setting) return kDefaultProbeAddress;
    in_addr address{};
    if (::inet_pton(AF_INET, setting, &address) == 1) return setting;
    std::fprintf(stderr, "MIV_PROBE_ADDRESS=\"%.64s\" is not a dotted IPv4 address; using %s\n", setting,
                 kDefaultProbeAddress);
    return kDefaultProbeAddress;
}

// Both flags and the system are held by reference and must outlive the executor. The flags keep
// their old values until Execute writes them.
TMivExecBoot::TMivExecBoot(bool& wanDriverFound, bool& networkReachable, TMivBootSystem& system)
    : m_wanDriverFound(wanDriverFound), m_networkReachable(networkReachable), m_system(system) {}

std::unique_ptr<TMivCapiFile> TMivExecBoot::MakeCapiFile(const std::string& path) {
    // The version is asked for with the path as given; only the copies stored in the record are
    // converted to code page 1252.
    const pf::FileVersionFacts version = m_system.FileVersion(path);
    auto file = std::make_unique<TMivCapiFile>();
    const std::size_t slash = path.rfind('/');
    // "/usr/lib/libx.so" gives "libx.so"; a path without a slash is taken whole.
    file->FileName = pf::Cp1252FromUtf8(slash == std::string::npos ? path : path.substr(slash + 1));
    file->Path = pf::Cp1252FromUtf8(path);
    file->Company = pf::Cp1252FromUtf8(version.company);
    file->FileVersion = pf::Cp1252FromUtf8(version.fileVersion);
    file->Created = pf::Cp1252FromUtf8(version.created);
    return file;
}

// Asks for the version itself instead of taking it from Execute. An unknown version counts as
// lacking rights; 5.0 and the 5.1 workstation without the personal suite bit depend on
// IsAdministrator; other known versions, 5.2 for example, pass without asking.
bool TMivExecBoot::HasRequiredRights() {
    const pf::OsPersonality os = m_system.WindowsVersion();
    if (!os.versionKnown) return false;
    if (os.majorVersion == 5 && os.minorVersion == 0) return m_system.IsAdministrator();
    // Windows XP Professional; the Home Edition lets every user run the program.
    if (os.majorVersion == 5 && os.minorVersion == 1 && os.hasExtendedRecord && os.productType == pf::kProductWorkstation &&
        (os.suiteMask & pf::kSuitePersonal) == 0)
        return m_system.IsAdministrator();
    return true;
}

// Processors, modems and CAPI files are appended without clearing the lists, so a result used
// twice would hold them twice.
bool TMivExecBoot::Execute(TMivDataBoot* result) {
    if (!result) return false;

    // Windows.
    const pf::OsPersonality os = m_system.WindowsVersion();
    result->OsName = pf::Cp1252FromUtf8(m_system.ProductName());
    if (os.versionKnown) {
        result->PlatformId = static_cast<std::int32_t>(os.platformId);
        result->MajorVersion = static_cast<std::int32_t>(os.majorVersion);
        result->MinorVersion = static_cast<std::int32_t>(os.minorVersion);
        result->ServicePackMajor = os.servicePackMajor;
        result->ServicePackMinor = os.servicePackMinor;
        // Windows 9x keeps its version in the build number's high word; the build is the low one.
        result->BuildNumber = static_cast<std::int32_t>(os.platformId == pf::kPlatformWindows9x ? os.buildNumber & 0xFFFF
                                                                                                 : os.buildNumber);
    } else {
        // Platform 0 is neither of the two known platforms, so the version check below ends in its
        // last branch and reports an unknown system.
        result->PlatformId = result->MajorVersion = result->MinorVersion = 0;
        result->ServicePackMajor = result->ServicePackMinor = result->BuildNumber = 0;
    }

    // What the report shows: the real system, which has no service pack.
    result->ShowsRealSystem = true;
    result->SystemServicePack.clear();
    result->SystemBuild = pf::Cp1252FromUtf8(m_system.KernelRelease());

    // Memory, all of it.
    result->MemorySize = m_system.TotalPhysicalMemory();

    for (const pf::ProcessorFacts& facts : m_system.Processors()) {
        auto cpu = std::make_unique<TMivProcessor>();
        cpu->SpeedMHz = facts.speedMHz;
        cpu->Identifier = pf::Cp1252FromUtf8(facts.identifier);
        cpu->VendorIdentifier = pf::Cp1252FromUtf8(facts.vendorIdentifier);
        result->Processors.push_back(std::move(cpu));
    }

    for (const pf::ModemFacts& facts : m_system.Modems()) {
        auto modem = std::make_unique<TMivModem>();
        modem->FriendlyName = pf::Cp1252FromUtf8(facts.friendlyName);
        modem->Port = pf::Cp1252FromUtf8(facts.attachedTo);
        modem->InitString = pf::Cp1252FromUtf8(facts.userInit);
        modem->MaxPortSpeed = std::to_string(facts.maximumPortSpeed);
        result->Modems.push_back(std::move(modem));
    }

    // Candidates that do not exist are skipped, and the records keep the order of the candidate
    // list.
    for (const std::string& path : m_system.CapiLibraryPaths())
        if (m_system.FileExists(path)) result->CapiFiles.push_back(MakeCapiFile(path));

    m_networkReachable = m_system.IsConnectedToNet(ProbeAddress(), kProbePort, kProbeTimeoutMs, kProbeAddressClass);

    // Collected locally and stored once, so the caller's flag is also reset to false when the
    // version is unknown or no candidate exists.
    bool driverFound = false;
    if (os.versionKnown && (os.platformId == pf::kPlatformWindowsNT || os.platformId == pf::kPlatformWindows9x)) {
        for (const std::string& path : m_system.WanDriverPaths(os.platformId)) {
            if (m_system.FileExists(path)) {
                driverFound = true;
                break;
            }
        }
    }
    m_wanDriverFound = driverFound;

    // Success is set before the checks, which can only turn it into a failure. Set after them, it
    // would wipe out a refusal.
    result->Status = TMivDataCustom::kSuccessful;

    const std::int32_t platform = result->PlatformId, major = result->MajorVersion, minor = result->MinorVersion;
    if (platform == static_cast<std::int32_t>(pf::kPlatformWindowsNT)) {
        // NT 4.0 is refused here, while 5.0 passes on to the rights check.
        if (major <= 4) {
            result->AddInfoTitle("Windows NT wird nicht unterstützt"_cp);
            result->Status = TMivDataCustom::kFailed;
        }
    } else if (platform == static_cast<std::int32_t>(pf::kPlatformWindows9x)) {
        // The second character tells the editions of 4.10 apart: " A " passes, while an empty text
        // or " B" is refused. The size is tested first so that index 1 is never read from a
        // shorter text.
        const std::string& servicePack = os.servicePack;
        if (major == 4 && minor == 0) {
            result->AddInfoTitle("Windows 95 wird nicht unterstützt"_cp);
            result->Status = TMivDataCustom::kFailed;
        } else if (major == 4 && minor == 10 && (servicePack.size() < 2 || servicePack[1] != 'A')) {
            result->AddInfoTitle("Windows 98 First Edition wird nicht unterstützt"_cp);
            result->Status = TMivDataCustom::kFailed;
        }
    } else {
        result->AddInfoTitle("Unbekannte Betriebssystemversion : Platform " + std::to_string(platform) + "  - Version " +
                             std::to_string(major) + "." + std::to_string(minor));
        result->Status = TMivDataCustom::kFailed;
    }

    // Runs even after a version refusal, so one result can carry both reasons. An unknown version
    // fails both checks.
    if (!HasRequiredRights()) {
        result->AddInfoTitle("Unter " + result->OsName +
                             " kann das Programm nur von einem Benutzer mit Administratorrechten ausgeführt werden"_cp);
        // Here the rights come with the group dip, which a session may lack although its user
        // is a member: the way to them, beneath.
        const std::string group = DialupGroupSentence(m_system.DialupGroupStanding());
        // An empty sentence means there is no advice on the group, and no blank title is added.
        if (!group.empty()) result->AddInfoTitle(group);
        result->Status = TMivDataCustom::kFailed;
    }
    return true;
}
