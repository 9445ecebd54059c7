#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace pf {

// The system identity that the Windows version rules of the engine and the wizard run on (the
// "personality"). The real system is Linux; the rules still ask for a Windows platform, version,
// build, service pack and edition, so they get a personality: by default Windows XP Professional
// Service Pack 3 (NT family, version 5.1, workstation), the system the program was made for.
// Tests set other personalities to reach the other branches; for manual runs the environment
// variable OXA_OS_PERSONALITY sets one at start-up.
//
// OXA_OS_PERSONALITY format (fields separated by ':'):
//
//     platform:major.minor[.build][:service-pack text[:product type[:suite mask]]]
//
//   platform           1 Windows 9x family, 2 NT family
//   major.minor.build  decimal numbers; the build defaults to 0
//   service-pack text  taken as it is, blanks included, up to 127 characters; it cannot
//                      contain ':'. "Service Pack N" or "Service Pack N.M" also sets the
//                      service-pack numbers N and M; any other text leaves them 0
//   product type       1 workstation (default), 2 domain controller, 3 server
//   suite mask         decimal or 0x-hex; 0x0200 marks the personal (Home) edition
//
// or the single word "unknown": asking for the version fails.
//
// Examples:
//   "2:5.1.2600:Service Pack 3"           Windows XP Professional SP3 (the default)
//   "2:5.1.2600:Service Pack 2:1:0x0200"  Windows XP Home Edition SP2
//   "2:5.0.2195:Service Pack 4"           Windows 2000 SP4
//   "2:4.0.1381:Service Pack 6"           Windows NT 4.0
//   "1:4.10.2222: A "                     Windows 98 Second Edition (second character 'A')
//   "1:4.10.1998:"                        Windows 98 (First Edition)
//   "1:4.0.950:"                          Windows 95
//   "1:4.90.3000: "                       Windows ME
//
// As on those systems, a Windows 9x personality carries major and minor version in the high
// word of its build number (4.10.2222 gives 0x040A08AE), and only NT 5.0 and later have the
// extended version record (product type and suite mask). A value that does not parse is
// reported on stderr and the default is used.
struct OsPersonality {
    bool versionKnown = true;         // false: the version query fails
    std::uint32_t platformId = 2;     // 1 Windows 9x family, 2 NT family
    std::uint32_t majorVersion = 5;
    std::uint32_t minorVersion = 1;
    std::uint32_t buildNumber = 2600;
    std::string servicePack = "Service Pack 3";
    std::uint16_t servicePackMajor = 3;
    std::uint16_t servicePackMinor = 0;
    bool hasExtendedRecord = true;    // product type and suite mask can be read
    std::uint8_t productType = 1;     // 1 workstation, 2 domain controller, 3 server
    std::uint16_t suiteMask = 0;      // 0x0200 personal edition

    bool operator==(const OsPersonality&) const = default;
};

constexpr std::uint32_t kPlatformWindows9x = 1;
constexpr std::uint32_t kPlatformWindowsNT = 2;
constexpr std::uint8_t kProductWorkstation = 1;
constexpr std::uint8_t kProductDomainController = 2;
constexpr std::uint8_t kProductServer = 3;
constexpr std::uint16_t kSuitePersonal = 0x0200;

// The personality in force: the test's, else the environment's, else the default.
OsPersonality CurrentOsPersonality();

// Tests set the personality; a null pointer goes back to the environment's or the default.
void SetOsPersonalityForTest(const OsPersonality* personality);

// Reads a personality in the OXA_OS_PERSONALITY format; false (and *out untouched) when the
// text does not parse.
bool ParseOsPersonality(std::string_view text, OsPersonality* out);

// The real system's names, for showing to the user.
// The operating system's name from os-release (PRETTY_NAME, else NAME and VERSION), e.g.
// "Debian GNU/Linux 12 (bookworm)"; "Linux" when there is none.
std::string SystemProductName();
// Kernel name, release and machine from uname, e.g. "Linux 6.1.0-18-amd64 x86_64".
std::string KernelDescription();
// The kernel's release from uname, e.g. "6.1.0-18-amd64"; empty when uname fails.
std::string KernelRelease();

// The name that an os-release text gives (PRETTY_NAME, else NAME and VERSION, quotes and
// escapes resolved, control characters dropped, at most 255 bytes); empty when it gives none.
std::string OsReleaseName(std::string_view content);

}  // namespace pf
