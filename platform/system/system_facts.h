#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What the wizard's local check reads about the PC, in the shape the Windows system-information
// components gave it: memory, processors, modems (serial modems and ISDN controllers), the
// version records of files, and the files that stand for the ISDN CAPI library and the WAN
// miniport's driver. Read from /proc and sysfs, under roots that tests point at fixture trees.
// Texts are UTF-8 as the system gives them, without control characters.
namespace pf {

struct SystemFactsRoots {
    std::string sys = "/sys";
    std::string proc = "/proc";
    // The PCI id database, the first that exists of these (Debian package pci.ids).
    std::vector<std::string> pciIds = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};
    // dpkg's database of installed packages: info/<package>.list and status.
    std::string dpkg = "/var/lib/dpkg";
};

// The roots in force: the test's, else the system's.
SystemFactsRoots CurrentSystemFactsRoots();
// Tests point the readers at fixture trees; a null pointer goes back to the system's.
void SetSystemFactsRootsForTest(const SystemFactsRoots* roots);

// Total physical memory in bytes: MemTotal of <proc>/meminfo, else sysinfo(2). 0 when unknown.
std::uint64_t TotalPhysicalMemory();
// MemTotal of a meminfo text in bytes; 0 when it has none.
std::uint64_t MemTotalBytes(std::string_view meminfo);

struct ProcessorFacts {
    std::int32_t speedMHz = -1;     // the rated clock speed; -1 when the system does not say
    std::string identifier;         // "AMD64 Family 25 Model 17 Stepping 1", "ARM Family 8 Model D0C Revision 1"
    std::string vendorIdentifier;   // "AuthenticAMD", "GenuineIntel", "ARM"
};

// The processors of <proc>/cpuinfo, one per logical processor in its order; the speed is the
// highest cpufreq frequency under <sys>, else the block's "cpu MHz" rounded.
std::vector<ProcessorFacts> Processors();
// The processors of a cpuinfo text; maxFrequencyMHz(n) gives processor n's rated speed, or -1.
std::vector<ProcessorFacts> ParseCpuInfo(std::string_view cpuinfo,
                                         const std::function<std::int32_t(unsigned processor)>& maxFrequencyMHz);

struct ModemFacts {
    std::string friendlyName;
    std::string attachedTo;            // the device it is reached through: "/dev/ttyACM0", "CAPI 1"
    std::string userInit;              // the user's extra initialisation string; none is kept here
    std::uint32_t maximumPortSpeed = 0;  // the speed dials open its port at; 0: not known (ISDN)
};

// Modems: USB modems (CDC ACM, and the serial ports of mobile-broadband modems) under
// <sys>/class/tty, then the ISDN controllers of <proc>/capi/controller.
std::vector<ModemFacts> Modems();
// The ISDN controllers of a /proc/capi/controller text.
std::vector<ModemFacts> ParseCapiControllers(std::string_view text);

struct FileVersionFacts {
    std::string company;      // an ELF file names none: the maintainer of the package that installed it, else empty
    std::string fileVersion;  // the version in the name behind the link: libcapi20.so.3 -> "3.0.6"
    std::string created;      // when the file was made (else last written), "dd.mm.yyyy hh:mm:ss", local time
};

// True for a regular file (a link to one included).
bool FileExists(const std::string& path);
FileVersionFacts FileVersion(const std::string& path);
// The version part of a shared library's file name ("libcapi20.so.3.0.6" -> "3.0.6"); empty when
// the name carries none.
std::string LibraryVersionFromName(std::string_view fileName);

// The Debian package that installed a file, as dpkg names it ("libcapi20-3:amd64", or without
// the architecture), from the lists of installed files under <dpkg>/info; the file's own path,
// the path behind its links and its other name on a merged /usr are looked for. Empty when no
// package lists it.
std::string PackageOwning(const std::string& path);
// The maintainer's name (without the mail address) of a package in a dpkg status text; the
// package may carry ":architecture". Empty when the text does not list it. At most 255 bytes,
// no control characters.
std::string PackageMaintainerName(std::string_view status, std::string_view package);

// The ISDN CAPI 2.0 libraries the boot check looks for, in order.
std::vector<std::string> CapiLibraryCandidates();
// The files that make up the WAN miniport's driver here: the dial-up client the WAN adapter runs.
std::vector<std::string> WanDriverCandidates();

// "Vendor Device" for a PCI id pair from a pci.ids text, or just the vendor when the device is
// not listed; empty when the vendor is not listed either.
std::string PciIdsName(std::string_view pciIds, std::uint16_t vendor, std::uint16_t device);
// The same from the system's database (the roots' pciIds).
std::string PciDeviceName(std::uint16_t vendor, std::uint16_t device);

// Reads a small file of sysfs or /proc (at most 4 MiB); false when it cannot be read.
bool ReadSystemFile(const std::string& path, std::string* content, std::size_t limit = 4u << 20);
// A text without control characters and surrounding blanks, at most maxBytes long, not cut
// inside a UTF-8 sequence.
std::string CleanSystemText(std::string_view text, std::size_t maxBytes = 255);

}  // namespace pf
