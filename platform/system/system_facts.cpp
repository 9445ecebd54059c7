/*
 * Gathers facts about the machine from the text files of /proc, sysfs, the dpkg database and the
 * PCI name list: memory, processors, modems, file versions and device names. The public readers
 * copy the current root folders, load a file through ReadSystemFile and hand its text to a parser
 * that opens no files itself. Texts meant for display pass through CleanSystemText. Parsers work
 * on views into the loaded text, so that text must outlive the parse, while their results own
 * their strings. A missing or unreadable source gives an empty or zero result, or a fallback, and
 * not an error.
 */
#include "platform/system/system_facts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include "platform/ras/ras_settings.h"

namespace pf {
namespace {

// Guards g_rootsForTest, which can be replaced while another thread asks for the roots.
std::mutex g_rootsLock;
std::optional<SystemFactsRoots> g_rootsForTest;

// The result is a view into the same storage, so it lives no longer than the text passed in.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Succeeds only when the whole trimmed text is one number: from_chars takes no sign here and
// reports overflow. On "12ab" the result is false, yet *out already holds 12; with no digits or an
// overflow *out keeps its old value. The "0x" prefix is dropped by hand because from_chars does
// not accept it.
template <typename T>
bool ParseUnsigned(std::string_view text, T* out, int base = 10) {
    text = Trim(text);
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
    return error == std::errc() && end == text.data() + text.size();
}

// A decimal number as the kernel prints it ("2596.122"), in the "C" form whatever the user's
// locale: the toolkit sets that one in the wizard's process, and a German one reads "," as the
// decimal mark.
bool ParseDecimal(std::string_view text, double* out) {
    text = Trim(text);
    if (text.empty()) return false;
    // from_chars also reads "inf" and "nan", so a caller must check the range of what it gets.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return error == std::errc() && end == text.data() + text.size();
}

// The lines of a text, one at a time.
template <typename F>
void ForEachLine(std::string_view text, F&& f) {
    // Lines come without their line break, and a break at the very end adds no empty last line.
    // The callback cannot stop the walk; callers that are done early set a flag and ignore the
    // rest.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        f(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// The entries of a folder (no "." and ".."), sorted by name; empty when it cannot be read.
std::vector<std::string> FolderEntries(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order, so sorting keeps the results the same from run to run. The order
    // is by bytes: "ttyUSB10" comes before "ttyUSB2".
    std::sort(names.begin(), names.end());
    return names;
}

std::string RealPath(const std::string& path) {
    // With a null buffer realpath allocates the result itself, so it has to be freed here. A path
    // that does not exist, or a dangling link, gives an empty string.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return {};
    std::string result = resolved;
    std::free(resolved);
    return result;
}

std::string BaseName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ParentFolder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string FileText(const std::string& path) {
    std::string content;
    // Text beyond 64 KiB is cut off. An unreadable file and an empty one look the same to the
    // caller.
    if (!ReadSystemFile(path, &content, 64 * 1024)) return {};
    return CleanSystemText(content);
}

// The name of the driver bound to a device folder ("cdc_acm"), empty when none is.
std::string DriverOf(const std::string& deviceFolder) {
    // In sysfs "driver" is a link to the driver's own folder, so the last part of its target is
    // the driver's name.
    const std::string driver = RealPath(deviceFolder + "/driver");
    return driver.empty() ? std::string() : BaseName(driver);
}

// The file gives kHz, rounded here to the nearest MHz: 2599500 becomes 2600. The result -1 stands
// for unknown and makes FromBlock turn to the "cpu MHz" field.
std::int32_t CpufreqMaxMHz(const std::string& sys, unsigned processor) {
    std::string text;
    if (!ReadSystemFile(sys + "/devices/system/cpu/cpu" + std::to_string(processor) + "/cpufreq/cpuinfo_max_freq",
                        &text, 64))
        return -1;
    std::uint64_t kHz = 0;
    if (!ParseUnsigned(text, &kHz) || kHz == 0) return -1;
    const std::uint64_t mhz = (kHz + 500) / 1000;
    return mhz > static_cast<std::uint64_t>(INT32_MAX) ? -1 : static_cast<std::int32_t>(mhz);
}

// Null for a code not listed lets the caller show the kernel's own text for it instead.
const char* ArmImplementer(unsigned code) {
    switch (code) {
        case 0x41: return "ARM";
        case 0x42: return "Broadcom";
        case 0x43: return "Cavium";
        case 0x46: return "Fujitsu";
        case 0x48: return "HiSilicon";
        case 0x4E: return "NVIDIA";
        case 0x50: return "APM";
        case 0x51: return "Qualcomm";
        case 0x53: return "Samsung";
        case 0x56: return "Marvell";
        case 0x61: return "Apple";
        case 0x69: return "Intel";
        case 0xC0: return "Ampere";
        default: return nullptr;
    }
}

// One processor's lines as key and value views into the cpuinfo text, valid only while that text
// lives. Get returns the first match and gives an empty view for a missing key as well as for an
// empty value; Has tells the two apart.
struct CpuBlock {
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    std::string_view Get(std::string_view key) const {
        for (const auto& [k, v] : fields)
            if (k == key) return v;
        return {};
    }
    bool Has(std::string_view key) const {
        for (const auto& [k, v] : fields)
            if (k == key) return true;
        return false;
    }
};

// Turns one block into facts, choosing the naming scheme by the keys present: "cpu family" for
// x86, "CPU implementer" for ARM, otherwise a plain model text. The index is used as the processor
// number when the block's own one cannot be read. The frequency callback may be empty; when it
// gives a negative speed, the block's "cpu MHz" decides.
ProcessorFacts FromBlock(const CpuBlock& block, unsigned index,
                         const std::function<std::int32_t(unsigned)>& maxFrequencyMHz) {
    ProcessorFacts cpu;
    unsigned number = index;
    ParseUnsigned(block.Get("processor"), &number);
    if (maxFrequencyMHz) cpu.speedMHz = maxFrequencyMHz(number);
    if (cpu.speedMHz < 0) {
        double value = -1;
        // The range test comes before the cast, since converting a double outside the integer's
        // range is undefined. It also turns away "nan", for which every comparison is false, and
        // "inf". A text of "2596.122" gives 2596.
        if (ParseDecimal(block.Get("cpu MHz"), &value) && value >= 0 && value < 2147483647.0)
            cpu.speedMHz = static_cast<std::int32_t>(std::lround(value));
        else
            cpu.speedMHz = -1;
    }

    const std::string vendor = CleanSystemText(block.Get("vendor_id"));
    if (block.Has("cpu family")) {
        // As Windows names x86 processors: architecture, family, model and stepping in decimal.
        const std::string_view flags = block.Get("flags");
        // The blanks added at both ends let "lm" match as a whole word even when it is the first
        // or last flag; "lahf_lm" does not match.
        const bool longMode = (" " + std::string(flags) + " ").find(" lm ") != std::string::npos;
        const char* arch = !longMode ? "x86" : vendor == "GenuineIntel" ? "Intel64" : "AMD64";
        cpu.identifier = CleanSystemText(std::string(arch) + " Family " + std::string(Trim(block.Get("cpu family"))) +
                                         " Model " + std::string(Trim(block.Get("model"))) + " Stepping " +
                                         std::string(Trim(block.Get("stepping"))));
        cpu.vendorIdentifier = vendor;
    } else if (block.Has("CPU implementer")) {
        unsigned implementer = 0;
        std::string_view part = Trim(block.Get("CPU part"));
        // The kernel prints the part as "0xd08"; without its prefix and in capitals it becomes
        // "D08". With architecture 8 and revision 3 the identifier is then "ARMv8 Family 8 Model
        // D08 Revision 3".
        if (part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) part.remove_prefix(2);
        std::string partText(part);
        for (char& c : partText)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        const std::string arch(Trim(block.Get("CPU architecture")));
        cpu.identifier = CleanSystemText("ARMv" + arch + " Family " + arch + " Model " + partText + " Revision " +
                                         std::string(Trim(block.Get("CPU revision"))));
        const char* name = ParseUnsigned(block.Get("CPU implementer"), &implementer, 16) ? ArmImplementer(implementer)
                                                                                          : nullptr;
        cpu.vendorIdentifier = name ? name : CleanSystemText(block.Get("CPU implementer"));
    } else {
        for (const char* key : {"model name", "cpu model", "cpu"}) {
            // The first key that is present wins, even when its text is empty; later ones are not
            // tried then.
            if (block.Has(key)) {
                cpu.identifier = CleanSystemText(block.Get(key));
                break;
            }
        }
        cpu.vendorIdentifier = vendor;
    }
    return cpu;
}

// Appends the modems found among the tty devices, in name order. A ttyACM port counts whatever its
// driver, while a ttyUSB port must have one of the drivers listed below. Ports with no device
// folder behind them are left out.
void AddTtyModems(const std::string& sys, std::vector<ModemFacts>* modems) {
    const std::string classFolder = sys + "/class/tty";
    for (const std::string& name : FolderEntries(classFolder)) {
        const bool acm = name.rfind("ttyACM", 0) == 0;
        const bool usbSerial = name.rfind("ttyUSB", 0) == 0;
        if (!acm && !usbSerial) continue;
        const std::string device = RealPath(classFolder + "/" + name + "/device");
        if (device.empty()) continue;
        const std::string driver = DriverOf(device);
        // USB serial ports are modems only when a mobile-broadband modem's driver serves them.
        if (usbSerial && driver != "option1" && driver != "option" && driver != "qcserial" && driver != "sierra")
            continue;

        ModemFacts modem;
        modem.attachedTo = "/dev/" + CleanSystemText(name);
        // The USB device above the port names the product.
        std::string folder = device;
        // Looks in the device folder and at most three folders above it, and the nearest one with
        // a product text wins. The length test ends the climb once the path is as short as the
        // sysfs root.
        for (int up = 0; up < 4 && folder.size() > sys.size(); ++up, folder = ParentFolder(folder)) {
            const std::string product = FileText(folder + "/product");
            if (product.empty()) continue;
            const std::string maker = FileText(folder + "/manufacturer");
            modem.friendlyName = CleanSystemText(maker.empty() ? product : maker + " " + product);
            break;
        }
        // With no product text the driver and port stand in, as in "cdc_acm (ttyACM0)", or the
        // port name alone when no driver is bound.
        if (modem.friendlyName.empty())
            modem.friendlyName = CleanSystemText(driver.empty() ? name : driver + " (" + name + ")");
        // A modem dial opens its port at this speed.
        modem.maximumPortSpeed = ras::kModemPortSpeed;
        modems->push_back(std::move(modem));
    }
}

// The folder name is fixed at compile time for the program's own architecture. The x32 case must
// come first, because that target defines __x86_64__ too. Null means that no such folder is known,
// and CapiLibraryCandidates then leaves that path out.
const char* LibraryTriplet() {
#if defined(__x86_64__) && defined(__ILP32__)
    return "x86_64-linux-gnux32";
#elif defined(__x86_64__)
    return "x86_64-linux-gnu";
#elif defined(__aarch64__)
    return "aarch64-linux-gnu";
#elif defined(__i386__)
    return "i386-linux-gnu";
#elif defined(__arm__)
    return "arm-linux-gnueabihf";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64-linux-gnu";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return "powerpc64le-linux-gnu";
#elif defined(__s390x__)
    return "s390x-linux-gnu";
#else
    return nullptr;
#endif
}

// Checks only the first four characters; more text may follow. Without this test ParseUnsigned
// would also accept "0x1f" or a shorter number padded with blanks as an id. The cast is needed
// because isxdigit is undefined for negative values.
bool IsHex4(std::string_view text) {
    if (text.size() < 4) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

}  // namespace

SystemFactsRoots CurrentSystemFactsRoots() {
    std::lock_guard<std::mutex> lock(g_rootsLock);
    // The caller gets a copy made under the lock, so it works with one consistent set even if the
    // roots are replaced meanwhile.
    return g_rootsForTest ? *g_rootsForTest : SystemFactsRoots{};
}

// The struct is copied, so the caller's one need not live on. Null brings back the default roots.
void SetSystemFactsRootsForTest(const SystemFactsRoots* roots) {
    std::lock_guard<std::mutex> lock(g_rootsLock);
    if (roots)
        g_rootsForTest = *roots;
    else
        g_rootsForTest.reset();
}

bool ReadSystemFile(const std::string& path, std::string* content, std::size_t limit) {
    content->clear();
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Both matter because the kind of file is known
    // only after the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    // The kind is asked of the open descriptor and not of the path, so the file checked is the
    // file read.
    struct stat st {};
    // Only plain files (sysfs and /proc attributes are such); never a device or a pipe.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    char buffer[4096];
    // Reads until end of file or the limit and does not use the size from fstat, since /proc files
    // commonly report 0. A file longer than the limit is cut there and still counts as read.
    while (content->size() < limit) {
        const std::size_t want = std::min(sizeof buffer, limit - content->size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n > 0) {
            content->append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes mean the end of the file. After a real error the result is false, but content
        // keeps what came before it.
        ok = n == 0;
        break;
    }
    ::close(fd);
    return ok;
}

std::string CleanSystemText(std::string_view text, std::size_t maxBytes) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            // A line break or tab inside a text becomes a blank; other control bytes go.
            if (c == '\n' || c == '\t' || c == '\r') out.push_back(' ');
            continue;
        }
        out.push_back(c);
    }
    const std::string_view trimmed = Trim(out);
    std::string result(trimmed);
    if (result.size() > maxBytes) {
        // The cut must not split a UTF-8 character, so it moves back over continuation bytes to
        // the byte that starts one. With maxBytes 4, a three-letter ASCII text followed by a
        // two-byte letter is cut to 3 bytes. Trimming came earlier, so a cut text can end in a
        // blank.
        std::size_t cut = maxBytes;
        while (cut > 0 && (static_cast<unsigned char>(result[cut]) & 0xC0) == 0x80) --cut;
        result.resize(cut);
    }
    return result;
}

std::uint64_t MemTotalBytes(std::string_view meminfo) {
    std::uint64_t bytes = 0;
    ForEachLine(meminfo, [&](std::string_view line) {
        // The first line with a usable amount wins; once bytes is set, later lines are ignored.
        if (bytes || line.rfind("MemTotal:", 0) != 0) return;
        std::string_view value = Trim(line.substr(9));
        std::uint64_t scale = 1;
        if (value.size() > 2 && value.substr(value.size() - 2) == "kB") {
            value = Trim(value.substr(0, value.size() - 2));
            scale = 1024;
        }
        std::uint64_t amount = 0;
        // The division tests for overflow before multiplying; an amount too large leaves 0, which
        // means unknown. "16384 kB" gives 16384 * 1024 = 16777216.
        if (ParseUnsigned(value, &amount) && amount <= UINT64_MAX / scale) bytes = amount * scale;
    });
    return bytes;
}

std::uint64_t TotalPhysicalMemory() {
    const SystemFactsRoots roots = CurrentSystemFactsRoots();
    std::string meminfo;
    if (ReadSystemFile(roots.proc + "/meminfo", &meminfo, 1u << 20)) {
        if (const std::uint64_t bytes = MemTotalBytes(meminfo)) return bytes;
    }
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return 0;
    // sysinfo counts memory in units of mem_unit bytes. The cast comes first so that the product
    // is 64 bits wide even where totalram is 32, and a unit of 0 counts as 1.
    return static_cast<std::uint64_t>(info.totalram) * (info.mem_unit ? info.mem_unit : 1);
}

std::vector<ProcessorFacts> ParseCpuInfo(std::string_view cpuinfo,
                                         const std::function<std::int32_t(unsigned)>& maxFrequencyMHz) {
    std::vector<ProcessorFacts> processors;
    CpuBlock block;
    // Closes the current block. One without a "processor" key, such as general lines about the
    // board or the empty block between two blank lines, yields nothing and is dropped. The fields
    // are cleared either way, so nothing leaks into the next processor.
    const auto finish = [&] {
        if (block.Has("processor")) processors.push_back(FromBlock(block, static_cast<unsigned>(processors.size()),
                                                                   maxFrequencyMHz));
        block.fields.clear();
    };
    ForEachLine(cpuinfo, [&](std::string_view line) {
        if (Trim(line).empty()) {
            finish();
            return;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        // A block that repeats its first key is the next processor's (kernels that print no
        // blank line between blocks).
        const std::string_view key = Trim(line.substr(0, colon));
        // The finished block has to be closed before the new key is stored, or the key would be
        // cleared with it.
        if (key == "processor" && block.Has("processor")) finish();
        block.fields.emplace_back(key, Trim(line.substr(colon + 1)));
    });
    // The last block may end with the text and not with a blank line, so it is closed here.
    finish();
    return processors;
}

std::vector<ProcessorFacts> Processors() {
    const SystemFactsRoots roots = CurrentSystemFactsRoots();
    std::string cpuinfo;
    if (!ReadSystemFile(roots.proc + "/cpuinfo", &cpuinfo)) return {};
    // The lambda borrows roots by reference, which holds because ParseCpuInfo calls it only before
    // returning.
    return ParseCpuInfo(cpuinfo, [&](unsigned n) { return CpufreqMaxMHz(roots.sys, n); });
}

std::vector<ModemFacts> ParseCapiControllers(std::string_view text) {
    std::vector<ModemFacts> modems;
    ForEachLine(text, [&](std::string_view line) {
        // "<number> <driver> <state> <name> <driver information>"
        std::vector<std::string_view> fields;
        std::string_view rest = line;
        // Only the first four columns are split off; the driver information behind them may hold
        // blanks and is not used. The state column is read over, so a controller is listed
        // whatever its state.
        while (fields.size() < 4) {
            rest = Trim(rest);
            if (rest.empty()) break;
            const std::size_t end = rest.find_first_of(" \t");
            fields.push_back(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        }
        unsigned number = 0;
        // Lines that are too short or do not start with a number are skipped. A line "1 drv
        // running box ..." gives "ISDN-Controller box (drv)" at "CAPI 1".
        if (fields.size() < 4 || !ParseUnsigned(fields[0], &number)) return;
        ModemFacts modem;
        modem.friendlyName = CleanSystemText("ISDN-Controller " + std::string(fields[3]) + " (" + std::string(fields[1]) + ")");
        modem.attachedTo = "CAPI " + std::to_string(number);
        modems.push_back(std::move(modem));
    });
    return modems;
}

std::vector<ModemFacts> Modems() {
    const SystemFactsRoots roots = CurrentSystemFactsRoots();
    std::vector<ModemFacts> modems;
    AddTtyModems(roots.sys, &modems);
    std::string controllers;
    // Without this file the list simply holds the tty modems, which come first in any case.
    if (ReadSystemFile(roots.proc + "/capi/controller", &controllers, 64 * 1024)) {
        for (ModemFacts& m : ParseCapiControllers(controllers)) modems.push_back(std::move(m));
    }
    return modems;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a plain file counts, while a dangling link, a folder or a
    // device does not.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Takes what follows the last ".so.": "libcapi20.so.3.0.4" gives "3.0.4", and a bare
// "libcapi20.so" gives nothing. Anything but digits and dots, or a dot at either end, also gives
// an empty result.
std::string LibraryVersionFromName(std::string_view fileName) {
    const std::size_t so = fileName.rfind(".so.");
    if (so == std::string_view::npos) return {};
    const std::string_view version = fileName.substr(so + 4);
    if (version.empty() || version.front() == '.' || version.back() == '.' || version.size() > 64) return {};
    for (const char c : version)
        if (!(c >= '0' && c <= '9') && c != '.') return {};
    return std::string(version);
}

namespace {

// The value of a field in one stanza of a dpkg status text ("Field: value"), empty when none.
std::string_view StanzaField(std::string_view stanza, std::string_view field) {
    std::string_view value;
    ForEachLine(stanza, [&](std::string_view line) {
        // The colon test keeps "Package" from matching a longer field name that starts with it,
        // and the size test makes that look-up valid. The first field with a value wins.
        if (!value.empty() || line.size() <= field.size() || line.substr(0, field.size()) != field ||
            line[field.size()] != ':')
            return;
        value = Trim(line.substr(field.size() + 1));
    });
    return value;
}

// The other name of a path on a system whose /lib, /lib64, /bin and /sbin are links into /usr.
std::string MergedUsrAlias(const std::string& path) {
    // Rewrites the text in either direction without looking at the disk: "/lib/a" becomes
    // "/usr/lib/a", and "/usr/lib/a" becomes "/lib/a". Other paths have no alias and give an empty
    // string.
    for (const char* top : {"/lib/", "/lib64/", "/lib32/", "/libx32/", "/bin/", "/sbin/"}) {
        const std::string head = top;
        if (path.rfind(head, 0) == 0) return "/usr" + path;
        if (path.rfind("/usr" + head, 0) == 0) return path.substr(4);
    }
    return {};
}

}  // namespace

std::string PackageMaintainerName(std::string_view status, std::string_view package) {
    std::string_view name = package;
    std::string_view architecture;
    // The package may carry an architecture, as in "libcapi20-3:amd64". Then only a stanza of that
    // architecture or of "all" fits; without one, any architecture does.
    if (const std::size_t colon = package.find(':'); colon != std::string_view::npos) {
        name = package.substr(0, colon);
        architecture = package.substr(colon + 1);
    }
    if (name.empty()) return {};
    std::string found;
    // Stanzas are separated by a blank line. A fitting stanza without a maintainer leaves found
    // empty, so the search goes on.
    while (!status.empty() && found.empty()) {
        std::size_t end = status.find("\n\n");
        const std::string_view stanza = status.substr(0, end);
        status = end == std::string_view::npos ? std::string_view() : status.substr(end + 2);
        if (StanzaField(stanza, "Package") != name) continue;
        const std::string_view arch = StanzaField(stanza, "Architecture");
        if (!architecture.empty() && arch != architecture && arch != "all") continue;
        std::string_view maintainer = StanzaField(stanza, "Maintainer");
        // "Name <address>": the name.
        if (const std::size_t mail = maintainer.find('<'); mail != std::string_view::npos && mail > 0)
            maintainer = Trim(maintainer.substr(0, mail));
        found = CleanSystemText(maintainer);
    }
    return found;
}

std::string PackageOwning(const std::string& path) {
    if (path.empty()) return {};
    // The package list may name the file by another path than the caller's, so the resolved path
    // and the /usr aliases of both are looked for as well.
    std::vector<std::string> names = {path};
    const std::string real = RealPath(path);
    if (!real.empty() && real != path) names.push_back(real);
    // The count is fixed before the loop adds to the list. Otherwise each alias would get an alias
    // of its own, which is the path it came from, and the loop would not end.
    for (std::size_t i = 0, n = names.size(); i < n; ++i)
        if (std::string alias = MergedUsrAlias(names[i]); !alias.empty()) names.push_back(std::move(alias));

    const std::string info = CurrentSystemFactsRoots().dpkg + "/info";
    static constexpr std::string_view kList = ".list";
    std::string content;
    for (const std::string& entry : FolderEntries(info)) {
        if (entry.size() <= kList.size() || entry.compare(entry.size() - kList.size(), kList.size(), kList) != 0)
            continue;
        if (!ReadSystemFile(info + "/" + entry, &content, 64u << 20)) continue;
        // With a line break in front, the first line can be found by the same "\n" plus path
        // search as the others.
        content.insert(content.begin(), '\n');
        for (const std::string& name : names) {
            const std::string line = "\n" + name;
            for (std::size_t at = content.find(line); at != std::string::npos; at = content.find(line, at + 1)) {
                const std::size_t after = at + line.size();
                // The match must end at a line end: "/usr/lib/libcapi20.so.3" is also the start of
                // "/usr/lib/libcapi20.so.3.0.4", which is another file. The name returned is the
                // list file's name without ".list" and can include ":amd64", which
                // PackageMaintainerName understands.
                if (after == content.size() || content[after] == '\n') return entry.substr(0, entry.size() - kList.size());
            }
        }
    }
    return {};
}

FileVersionFacts FileVersion(const std::string& path) {
    FileVersionFacts facts;
    // Links are resolved first because the full version usually stands only in the name of the
    // real file: "libcapi20.so.3" may lead to "libcapi20.so.3.0.4".
    const std::string real = RealPath(path);
    facts.fileVersion = LibraryVersionFromName(BaseName(real.empty() ? path : real));
    // A library names no maker of its own; the package that brought it names its maintainer.
    if (const std::string package = PackageOwning(path); !package.empty()) {
        std::string status;
        if (ReadSystemFile(CurrentSystemFactsRoots().dpkg + "/status", &status, 256u << 20))
            facts.company = PackageMaintainerName(status, package);
    }

    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
        // The mask tells which times the file system really supplied. Without a birth time the
        // last modification time takes its place.
        const bool born = (sx.stx_mask & STATX_BTIME) != 0;
        const std::time_t when = static_cast<std::time_t>(born ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec);
        std::tm local{};
        if (::localtime_r(&when, &local)) {
            char text[64];
            // tm_mon counts from 0 and tm_year from 1900, so a month of 0 prints as 01 and a year
            // of 100 as 2000.
            std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                          local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
            facts.created = text;
        }
    }
    return facts;
}

// Lists the paths from the architecture's own folder to the local one, without checking that they
// exist.
std::vector<std::string> CapiLibraryCandidates() {
    std::vector<std::string> paths;
    if (const char* triplet = LibraryTriplet()) paths.push_back(std::string("/usr/lib/") + triplet + "/libcapi20.so.3");
    paths.push_back("/usr/lib/libcapi20.so.3");
    paths.push_back("/usr/local/lib/libcapi20.so.3");
    return paths;
}

std::vector<std::string> WanDriverCandidates() { return {ras::PppdProgram()}; }

// Relies on the layout of the list: a vendor line starts at the margin, its devices follow with
// one tab, and their subsystems with two. A known vendor with an unknown device gives the vendor's
// name alone; an unknown vendor gives an empty string.
std::string PciIdsName(std::string_view pciIds, std::uint16_t vendor, std::uint16_t device) {
    std::string vendorName;
    bool inVendor = false;
    std::string found;
    bool done = false;
    ForEachLine(pciIds, [&](std::string_view line) {
        if (done || line.empty() || line.front() == '#') return;
        if (line.front() != '\t') {
            // Reaching the next line at the margin ends the search, so an equal device id under
            // another vendor cannot match.
            if (inVendor) {
                done = true;  // the vendor's device lines are over
                return;
            }
            // The class list at the end of the file is not a vendor list.
            if (line.rfind("C ", 0) == 0) {
                done = true;
                return;
            }
            std::uint16_t id = 0;
            if (IsHex4(line) && ParseUnsigned(line.substr(0, 4), &id, 16) && id == vendor) {
                inVendor = true;
                vendorName = CleanSystemText(line.substr(4));
            }
            return;
        }
        // Device lines count only below the wanted vendor, and lines with two tabs are passed over
        // because their ids are not device ids.
        if (!inVendor || (line.size() > 1 && line[1] == '\t')) return;
        const std::string_view rest = line.substr(1);
        std::uint16_t id = 0;
        if (IsHex4(rest) && ParseUnsigned(rest.substr(0, 4), &id, 16) && id == device) {
            found = CleanSystemText(rest.substr(4));
            done = true;
        }
    });
    if (vendorName.empty()) return {};
    return found.empty() ? vendorName : CleanSystemText(vendorName + " " + found);
}

std::string PciDeviceName(std::uint16_t vendor, std::uint16_t device) {
    const SystemFactsRoots roots = CurrentSystemFactsRoots();
    for (const std::string& path : roots.pciIds) {
        std::string content;
        // The first file that can be read decides, even when it does not know the device; later
        // ones serve only when earlier ones are unreadable.
        if (ReadSystemFile(path, &content, 16u << 20)) return PciIdsName(content, vendor, device);
    }
    return {};
}

}  // namespace pf
