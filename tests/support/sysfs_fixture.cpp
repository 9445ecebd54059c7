/*
 * Builds a small tree of attribute files and relative links below one root folder. WriteFile and
 * Link first have MakeFolder create the folders above their path, and AddPciDevice and
 * AddInterface are chains of these calls. A chain stops at the first step that fails and returns
 * false, leaving in place what was already made. Because folders are made on demand, an interface
 * may be added before or after its PCI device.
 */
#include "tests/support/sysfs_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace mivtest {
namespace {

// The width counts the digits after 0x and pads with zeros, so Hex(2, 2) gives 0x02 and
// Hex(0x1003, 4) gives 0x1003.
std::string Hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

}  // namespace

SysfsFixture::SysfsFixture(std::string root) : m_root(std::move(root)) {}

bool SysfsFixture::MakeFolder(const std::string& relative) const {
    // One level is made here, so the folder above the root must exist already.
    if (::mkdir(m_root.c_str(), 0755) != 0 && errno != EEXIST) return false;
    std::string path = m_root;
    std::size_t start = 0;
    // Makes one level per turn: for a/b it makes a, then b, and leaves the loop when no slash is
    // left. An existing level is accepted, since devices share the folders above them.
    while (start <= relative.size()) {
        const std::size_t slash = relative.find('/', start);
        path += "/" + relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

bool SysfsFixture::WriteFile(const std::string& relative, const std::string& content) const {
    const std::size_t slash = relative.rfind('/');
    if (slash != std::string::npos && !MakeFolder(relative.substr(0, slash))) return false;
    std::ofstream out(m_root + "/" + relative, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

bool SysfsFixture::Link(const std::string& relative, const std::string& target) const {
    const std::size_t slash = relative.rfind('/');
    if (slash != std::string::npos && !MakeFolder(relative.substr(0, slash))) return false;
    // The target is not checked, so a link may be made before what it points at. An existing name
    // makes symlink fail, so adding the same device or interface twice returns false.
    return ::symlink(target.c_str(), (m_root + "/" + relative).c_str()) == 0;
}

bool SysfsFixture::AddPciDevice(const std::string& address, unsigned vendor, unsigned device, unsigned classCode,
                                const std::string& driver, unsigned subVendor, unsigned subDevice,
                                unsigned revision) const {
    const std::string folder = "sys/devices/pci0000:00/" + address;
    // Link targets count from the folder that holds the link: three steps up from
    // sys/bus/pci/devices is sys, and so it is from the device's own folder for its driver link.
    bool ok = WriteFile(folder + "/vendor", Hex(vendor, 4) + "\n") && WriteFile(folder + "/device", Hex(device, 4) + "\n") &&
              WriteFile(folder + "/subsystem_vendor", Hex(subVendor, 4) + "\n") &&
              WriteFile(folder + "/subsystem_device", Hex(subDevice, 4) + "\n") &&
              WriteFile(folder + "/revision", Hex(revision, 2) + "\n") && WriteFile(folder + "/class", Hex(classCode, 6) + "\n") &&
              Link("sys/bus/pci/devices/" + address, "../../../devices/pci0000:00/" + address);
    if (ok && !driver.empty())
        ok = MakeFolder("sys/bus/pci/drivers/" + driver) && Link(folder + "/driver", "../../../bus/pci/drivers/" + driver);
    return ok;
}

bool SysfsFixture::AddInterface(const std::string& name, unsigned index, unsigned flags, const std::string& pciAddress,
                                unsigned type, const std::string& alias) const {
    const std::string folder = pciAddress.empty() ? "sys/devices/virtual/net/" + name
                                                  : "sys/devices/pci0000:00/" + pciAddress + "/net/" + name;
    bool ok = WriteFile(folder + "/type", std::to_string(type) + "\n") && WriteFile(folder + "/flags", Hex(flags, 4) + "\n") &&
              WriteFile(folder + "/ifindex", std::to_string(index) + "\n") && WriteFile(folder + "/ifalias", alias + "\n");
    // From pci0000:00/<address>/net/<name>, three steps up is pci0000:00, so the address leads
    // back to the function's folder.
    if (ok && !pciAddress.empty()) ok = Link(folder + "/device", "../../../" + pciAddress);
    const std::string fromClass = pciAddress.empty() ? "../../devices/virtual/net/" + name
                                                     : "../../devices/pci0000:00/" + pciAddress + "/net/" + name;
    return ok && Link("sys/class/net/" + name, fromClass);
}

}  // namespace mivtest
