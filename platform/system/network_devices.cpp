/*
 * Turns what sysfs says about network hardware into a registry tree laid out like that of Windows.
 * ListNetworkDevices first collects the Ethernet interfaces, identifying the PCI or USB device
 * behind each one by walking up its resolved folder, then adds the PCI network controllers that
 * none of them sits in. NetworkDevicesRegistry writes that list in both the NT and the 9x layout,
 * tying the keys together by instanceId and serviceName. SystemAdapterRegistry joins the two steps
 * and keeps nothing between calls. InterfaceIsUp stands apart and asks the kernel directly.
 */
#include "platform/system/network_devices.h"

#include <dirent.h>
#include <linux/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/system/system_facts.h"
#include "platform/text/cp1252.h"

namespace pf {
namespace {

constexpr char kNetworkCards[] = "SOFTWARE\\MICROSOFT\\Windows NT\\CurrentVersion\\NetworkCards";
constexpr char kNetworkClass[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr char kDeviceInterfaces[] =
    "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{ad498944-762f-11d0-8dcb-00c04fc3358c}";
// Must stay equal to the last part of kDeviceInterfaces: the link names built below end in this
// GUID.
constexpr char kInterfaceClassGuid[] = "{ad498944-762f-11d0-8dcb-00c04fc3358c}";
constexpr char kNtEnum[] = "SYSTEM\\CurrentControlSet\\Enum";
// Bounds the climb in FindParent, which counts the starting folder as the first of the eight.
constexpr std::size_t kMaxLinkDepth = 8;

// The names are sorted because readdir promises no order, and the order of the devices rests on
// it. A folder that cannot be opened gives an empty list, the same as an empty folder.
std::vector<std::string> FolderEntries(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string RealPath(const std::string& path) {
    // With a null buffer realpath allocates the result, so it has to be freed here. A path that
    // does not exist gives an empty string, which callers take as "no such link".
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return {};
    std::string result = resolved;
    std::free(resolved);
    return result;
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ParentFolder(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// A missing attribute and an empty one both come back as an empty string, which ParseNumber then
// refuses.
std::string Attribute(const std::string& folder, const char* name) {
    std::string content;
    if (!ReadSystemFile(folder + "/" + name, &content, 4096)) return {};
    return CleanSystemText(content);
}

template <typename T>
bool ParseNumber(std::string_view text, T* out, int base) {
    // from_chars does not accept a 0x prefix, while sysfs writes its hex values with one: "0x8086"
    // is parsed as "8086".
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
    // The whole text must be used up, so "12x" fails. *out may already hold 12 by then, so a
    // caller must not use it after a false result.
    return error == std::errc() && end == text.data() + text.size();
}

bool HexAttribute(const std::string& folder, const char* name, unsigned* out) {
    return ParseNumber(std::string_view(Attribute(folder, name)), out, 16);
}

// A key name piece made of the text: blanks, control bytes, backslashes, '%' and '#' as %XX,
// so that no piece can add a level to a path or look like another piece.
std::string KeyPiece(std::string_view text, std::size_t maxBytes = 64) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes above 0x7E are escaped too, which keeps the piece pure ASCII: a UTF-8 "é" becomes
        // "%C3%A9".
        if (u > 0x20 && u < 0x7F && c != '\\' && c != '%' && c != '#') {
            out.push_back(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", u);
            out += hex;
        }
        // Checked after a whole character or escape has been added, so an escape is never cut in
        // two; the piece may run up to two bytes past maxBytes.
        if (out.size() >= maxBytes) break;
    }
    return out;
}

// Changes ASCII letters only, whatever the locale.
std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool IsPciAddress(const std::string& name) {
    // dddd:bb:dd.f
    if (name.size() != 12 || name[4] != ':' || name[7] != ':' || name[10] != '.') return false;
    for (const std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u})
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

struct PciFacts {
    unsigned vendor = 0, device = 0, subVendor = 0, subDevice = 0, revision = 0, classCode = 0;
};

bool ReadPci(const std::string& folder, PciFacts* pci) {
    // Vendor and device are required; the attributes after them are optional and stay 0 when
    // absent. FindParent can therefore use a false result to tell that the folder is no usable PCI
    // function.
    if (!HexAttribute(folder, "vendor", &pci->vendor) || !HexAttribute(folder, "device", &pci->device)) return false;
    HexAttribute(folder, "subsystem_vendor", &pci->subVendor);
    HexAttribute(folder, "subsystem_device", &pci->subDevice);
    HexAttribute(folder, "revision", &pci->revision);
    HexAttribute(folder, "class", &pci->classCode);
    // Keeps each id to four hex digits, which the fixed-width formats and the 16-bit casts further
    // down count on. The class code is left whole because its top byte is needed later.
    pci->vendor &= 0xFFFF, pci->device &= 0xFFFF, pci->subVendor &= 0xFFFF, pci->subDevice &= 0xFFFF;
    pci->revision &= 0xFF;
    return true;
}

std::string PciHardwareId(const PciFacts& pci) {
    char text[64];
    std::snprintf(text, sizeof text, "pci\\ven_%04x&dev_%04x", pci.vendor, pci.device);
    return text;
}

std::string PciInstance(const PciFacts& pci, const std::string& address) {
    char text[96];
    // The subsystem's device id comes before its vendor id: device 001e of vendor 8086 gives
    // SUBSYS_001E8086.
    std::snprintf(text, sizeof text, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X\\", pci.vendor, pci.device,
                  pci.subDevice, pci.subVendor, pci.revision);
    return Upper(text + KeyPiece(address));
}

// Where an interface's device sits: its PCI function or USB device, found by walking up from the
// device folder.
struct Parent {
    enum Kind { None, Pci, Usb } kind = None;
    std::string folder;
    PciFacts pci;
    unsigned usbVendor = 0, usbProduct = 0;
};

Parent FindParent(const std::string& deviceFolder) {
    Parent parent;
    std::string folder = deviceFolder;
    // The nearest match wins, so a USB adapter is reported as USB although its host controller is
    // a PCI function further up. For ".../0000:00:03.0/virtio0" the first step finds nothing and
    // the second finds the PCI function. ParentFolder ends at "/", where the size test stops the
    // loop.
    for (std::size_t up = 0; up < kMaxLinkDepth && folder.size() > 1; ++up, folder = ParentFolder(folder)) {
        if (IsPciAddress(BaseName(folder)) && ReadPci(folder, &parent.pci)) {
            parent.kind = Parent::Pci;
            parent.folder = folder;
            return parent;
        }
        // A USB interface folder such as "1-2:1.0" has no idVendor; its parent "1-2", the device
        // itself, does.
        if (HexAttribute(folder, "idVendor", &parent.usbVendor) && HexAttribute(folder, "idProduct", &parent.usbProduct)) {
            parent.kind = Parent::Usb;
            parent.folder = folder;
            parent.usbVendor &= 0xFFFF, parent.usbProduct &= 0xFFFF;
            return parent;
        }
    }
    return parent;
}

// Both paths must be resolved already. The test for '/' after the common part keeps "/a/bc" from
// counting as inside "/a/b". An empty path, as RealPath gives on failure, is inside nothing.
bool Within(const std::string& path, const std::string& folder) {
    return !path.empty() && !folder.empty() &&
           (path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                               path[folder.size()] == '/'));
}

struct Interface {
    NetworkDevice device;
    unsigned index = 0;
    std::string realFolder;   // the interface's own folder, links resolved
    std::string deviceFolder; // its device's folder, links resolved; empty for a virtual one
};

}  // namespace

std::vector<NetworkDevice> ListNetworkDevices(const std::string& sysRoot) {
    std::vector<Interface> interfaces;
    const std::string netFolder = sysRoot + "/class/net";
    unsigned unnumbered = 0;
    for (const std::string& name : FolderEntries(netFolder)) {
        const std::string folder = netFolder + "/" + name;
        unsigned type = 0, flags = 0, index = 0;
        if (!ParseNumber(std::string_view(Attribute(folder, "type")), &type, 10) || type != 1) continue;  // Ethernet
        // The flags are hex text: 0x1003 has IFF_UP (bit 0) set, 0x1002 does not and makes the
        // device disabled below.
        if (!HexAttribute(folder, "flags", &flags) || (flags & IFF_LOOPBACK)) continue;
        // An interface without a readable index gets a made-up one from 100000 on, different for
        // each, so that it normally sorts last and its instance id still differs from the others.
        if (!ParseNumber(std::string_view(Attribute(folder, "ifindex")), &index, 10)) index = 100000 + unnumbered++;

        Interface entry;
        entry.index = index;
        // Entries of class/net are normally symbolic links into the device tree. Only resolved
        // paths can be compared with a controller's folder later.
        entry.realFolder = RealPath(folder);
        entry.deviceFolder = RealPath(folder + "/device");
        NetworkDevice& d = entry.device;
        d.interfaceName = CleanSystemText(name, 64);
        d.serviceName = KeyPiece(name);
        d.disabled = (flags & IFF_UP) == 0;

        const std::string alias = Attribute(folder, "ifalias");
        // The driver's name is the last part of the link's target: ".../drivers/e1000e" gives
        // "e1000e", and with eth0 the description "e1000e (eth0)".
        const std::string driverLink = entry.deviceFolder.empty() ? std::string() : RealPath(entry.deviceFolder + "/driver");
        const std::string driver = driverLink.empty() ? std::string() : BaseName(driverLink);
        if (!alias.empty())
            d.description = alias;
        else
            d.description = CleanSystemText(driver.empty() ? d.interfaceName : driver + " (" + d.interfaceName + ")");

        // Several interfaces can share one PCI function or USB device; the index keeps their
        // instance ids apart.
        const std::string suffix = "&IF" + std::to_string(index);
        const Parent parent = entry.deviceFolder.empty() ? Parent() : FindParent(entry.deviceFolder);
        if (parent.kind == Parent::Pci) {
            d.hardwareId = PciHardwareId(parent.pci);
            d.instanceId = PciInstance(parent.pci, BaseName(parent.folder)) + suffix;
        } else if (parent.kind == Parent::Usb) {
            char text[64];
            std::snprintf(text, sizeof text, "usb\\vid_%04x&pid_%04x", parent.usbVendor, parent.usbProduct);
            d.hardwareId = text;
            // Gives for example "USB\VID_0BDA&PID_8153\1-2&IF5", where "1-2" is the device's
            // folder name.
            d.instanceId = Upper(d.hardwareId + "\\" + KeyPiece(BaseName(parent.folder)) + suffix);
        } else {
            char text[32];
            std::snprintf(text, sizeof text, "ROOT\\NET\\%04u", index);
            d.hardwareId = "root\\net";
            d.instanceId = text;
        }
        interfaces.push_back(std::move(entry));
    }
    // Stable, so that interfaces with equal indexes keep the name order from FolderEntries.
    std::stable_sort(interfaces.begin(), interfaces.end(),
                     [](const Interface& a, const Interface& b) { return a.index < b.index; });

    std::vector<NetworkDevice> devices;
    for (Interface& i : interfaces) devices.push_back(i.device);

    // Network controllers (PCI class 02) that no interface is bound to.
    const std::string pciFolder = sysRoot + "/bus/pci/devices";
    for (const std::string& address : FolderEntries(pciFolder)) {
        if (!IsPciAddress(address)) continue;
        const std::string folder = pciFolder + "/" + address;
        PciFacts pci;
        // The class code has three bytes with the base class on top: 0x020000 >> 16 is 0x02.
        if (!ReadPci(folder, &pci) || (pci.classCode >> 16) != 0x02) continue;
        const std::string real = RealPath(folder);
        // Needs the complete interface list, which is why controllers come second. An interface
        // may lie in the controller's folder itself or through its device, so both paths are
        // tried.
        const bool bound = std::any_of(interfaces.begin(), interfaces.end(), [&](const Interface& i) {
            return Within(i.realFolder, real) || Within(i.deviceFolder, real);
        });
        if (bound) continue;

        NetworkDevice d;
        // Cannot collide with an interface's name, since the address contains ':', which Linux
        // does not allow there.
        d.serviceName = "pci-" + KeyPiece(address);
        std::string name = PciDeviceName(static_cast<std::uint16_t>(pci.vendor), static_cast<std::uint16_t>(pci.device));
        if (name.empty()) {
            char text[32];
            std::snprintf(text, sizeof text, "PCI %04x:%04x", pci.vendor, pci.device);
            name = text;
        }
        d.description = CleanSystemText(name + " (" + address + ")");
        d.hardwareId = PciHardwareId(pci);
        // Needs no "&IF" suffix: each address is listed once.
        d.instanceId = PciInstance(pci, address);
        d.disabled = true;
        devices.push_back(std::move(d));
    }
    return devices;
}

std::shared_ptr<const RegistryTree> NetworkDevicesRegistry(const std::vector<NetworkDevice>& devices) {
    auto tree = std::make_shared<RegistryTree>();
    const auto hklm = RegistryRoot::LocalMachine;
    const auto hkcc = RegistryRoot::CurrentConfig;
    // The parent keys are added first so that they exist even when there are no devices.
    tree->AddKey(hklm, kNetworkCards);
    tree->AddKey(hklm, kNetworkClass);
    tree->AddKey(hklm, kDeviceInterfaces);
    tree->SetString(hklm, "Config\\0001", "FriendlyName", "Original Configuration");
    tree->AddKey(hklm, "Enum");

    unsigned number = 0;
    for (const NetworkDevice& d : devices) {
        const std::string description = Cp1252FromUtf8(d.description);
        char cardKey[16], classKey[16];
        // Cards are numbered from 1 and class keys from 0: the first device gets "1" and "0000".
        std::snprintf(cardKey, sizeof cardKey, "%u", number + 1);
        std::snprintf(classKey, sizeof classKey, "%04u", number);
        ++number;

        // Windows NT.
        const std::string card = std::string(kNetworkCards) + "\\" + cardKey;
        tree->SetString(hklm, card, "Description", description);
        tree->SetString(hklm, card, "ServiceName", d.serviceName);
        const std::string cls = std::string(kNetworkClass) + "\\" + classKey;
        tree->SetString(hklm, cls, "DriverDesc", description);
        tree->SetString(hklm, cls, "NetCfgInstanceId", d.serviceName);
        tree->SetString(hklm, cls, "MatchingDeviceId", d.hardwareId);
        std::string symbolic = d.instanceId;
        // A backslash would split the link's name into several keys. KeyPiece has escaped any '#'
        // in the address part, so "PCI\VEN_8086...\0000:03:00.0&IF4" turns into
        // "PCI#VEN_8086...#0000:03:00.0&IF4" without ambiguity.
        std::replace(symbolic.begin(), symbolic.end(), '\\', '#');
        const std::string link = std::string(kDeviceInterfaces) + "\\##?#" + symbolic + "#" + kInterfaceClassGuid;
        tree->SetString(hklm, link, "DeviceInstance", d.instanceId);
        // The subkey and the end of the link both carry the service name, the same value as the
        // class key's NetCfgInstanceId, so that a reader can get from the interface to its card.
        tree->SetString(hklm, link + "\\#" + d.serviceName, "SymbolicLink",
                        "\\\\?\\" + symbolic + "#" + kInterfaceClassGuid + "\\" + d.serviceName);
        const std::string ntEnum = std::string(kNtEnum) + "\\" + d.instanceId;
        tree->SetString(hklm, ntEnum, "Class", "Net");
        tree->SetString(hklm, ntEnum, "DeviceDesc", description);
        tree->AddKey(hklm, ntEnum + "\\Control");
        // Written only for a disabled device; for an enabled one the Control key exists without
        // the value.
        if (d.disabled) tree->SetInteger(hklm, ntEnum + "\\Control", "DisableCount", 1);

        // Windows 98 and ME.
        const std::string enum9x = "Enum\\" + d.instanceId;
        tree->SetString(hklm, enum9x, "Class", "Net");
        tree->SetString(hklm, enum9x, "DeviceDesc", description);
        tree->SetString(hklm, enum9x, "HardwareID", d.hardwareId);
        // The length 1 is needed: without it "\x00" would make an empty string and the value would
        // be three bytes long instead of four.
        tree->SetBinary(hkcc, enum9x, "CSConfigFlags", std::string(d.disabled ? "\x01" : "\x00", 1) + std::string(3, '\0'));
    }
    return tree;
}

// Reads sysfs anew on each call, so the tree is a snapshot that does not follow later changes.
std::shared_ptr<const RegistryTree> SystemAdapterRegistry() {
    return NetworkDevicesRegistry(ListNetworkDevices(CurrentSystemFactsRoots().sys));
}

}  // namespace pf

namespace pf {

bool InterfaceIsUp(const std::string& interfaceName) {
    // Leaves room for the terminating zero in ifr_name: with an IFNAMSIZ of 16, names of up to 15
    // bytes pass. A longer one would overrun the buffer in the memcpy.
    if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ) return false;
    // The socket carries no traffic; the ioctl just needs one as its handle.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::memcpy(request.ifr_name, interfaceName.data(), interfaceName.size());
    const bool known = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    ::close(fd);
    // The flags mean something only if the ioctl succeeded, so its result is tested first.
    return known && (request.ifr_flags & IFF_UP) != 0;
}

}  // namespace pf
