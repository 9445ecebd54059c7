#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/system/group_standing.h"
#include "platform/system/os_version.h"
#include "platform/system/system_facts.h"
#include "wizard/miv_cla_bas_capifile.h"

class TMivDataBoot;

// What the boot check reads of the local PC: the system-information components of the
// executor. Each call reads the system again. The real one answers from the platform; tests
// override what they need.
class TMivBootSystem {
public:
    virtual ~TMivBootSystem() = default;

    // The Windows version the version rules run on (the personality); versionKnown false when
    // the version query fails.
    virtual pf::OsPersonality WindowsVersion();
    // The running system's full product name (UTF-8).
    virtual std::string ProductName();
    // The running kernel's release (UTF-8), the real system's build.
    virtual std::string KernelRelease();
    virtual std::uint64_t TotalPhysicalMemory();
    virtual std::vector<pf::ProcessorFacts> Processors();
    virtual std::vector<pf::ModemFacts> Modems();
    // The ISDN CAPI libraries to look for, in order.
    virtual std::vector<std::string> CapiLibraryPaths();
    // The WAN miniport driver's files on a platform (1 or 2), in order.
    virtual std::vector<std::string> WanDriverPaths(std::uint32_t platformId);
    virtual bool FileExists(const std::string& path);
    virtual pf::FileVersionFacts FileVersion(const std::string& path);
    // The network probe of miv_pas_helper_connected, without an error text.
    virtual bool IsConnectedToNet(const std::string& host, std::uint16_t port, std::uint16_t timeoutMs,
                                  std::uint8_t addressClass);
    virtual bool IsAdministrator();
    // How this session and its user stand to the group dip, whose members hold the rights the
    // program needs here; root, who needs no group for them, stands in it.
    virtual pf::GroupStandingFacts DialupGroupStanding();

    // The system's own components.
    static TMivBootSystem& Real();
};

// The boot check (TASK_BOOT): describes the local PC in the boot result, records whether the
// WAN miniport's driver is installed and whether the PC already reaches a network, and refuses
// unsupported Windows versions and, where Windows requires them, users without administrator
// rights. The two findings go to the flags it is given (the global data module's WanDriverFound
// and NetworkReachable). Main thread only; one run per executor.
// Why a session is refused the rights on this system, beneath the administrator sentence: the
// user is in the group dip but this session is not yet, or the user is not in it at all, and
// what to do (code page 1252, the sentences of scripts/run-wizard). Empty when the session holds
// the group or its standing is unknown.
std::string DialupGroupSentence(const pf::GroupStandingFacts& facts);

class TMivExecBoot {
public:
    // The network probe: port, time-out and address class (the first two fields of the address
    // are kept, the others drawn at random).
    static constexpr std::uint16_t kProbePort = 80;
    static constexpr std::uint16_t kProbeTimeoutMs = 1000;
    static constexpr std::uint8_t kProbeAddressClass = 3;
    // The address the probe starts from: MIV_PROBE_ADDRESS when it holds a dotted IPv4 address,
    // else kDefaultProbeAddress (in the benchmarking network 198.18.0.0/15, which belongs to no
    // one: reaching towards it only shows that the PC has a route out).
    static constexpr char kDefaultProbeAddress[] = "198.18.0.1";
    static std::string ProbeAddress();

    TMivExecBoot(bool& wanDriverFound, bool& networkReachable, TMivBootSystem& system = TMivBootSystem::Real());

    // Fills the result and sets its Status: 1, or 2 for a refused PC, whose reasons are
    // information items with German sentences as titles. True whenever a result was given.
    bool Execute(TMivDataBoot* result);

    // A CAPI file record for an existing file.
    std::unique_ptr<TMivCapiFile> MakeCapiFile(const std::string& path);

private:
    bool HasRequiredRights();

    bool& m_wanDriverFound;
    bool& m_networkReachable;
    TMivBootSystem& m_system;
};
