#pragma once
#include <string>

// A fixture tree in the shape of sysfs and /proc for the system-facts readers, made under a
// folder of the test (tests/support/temp_folders.h). Links are relative, as sysfs has them.
namespace mivtest {

class SysfsFixture {
public:
    explicit SysfsFixture(std::string root);

    const std::string& Root() const { return m_root; }
    std::string Sys() const { return m_root + "/sys"; }
    std::string Proc() const { return m_root + "/proc"; }

    // A file (and the folders above it) with that content, under the root.
    bool WriteFile(const std::string& relative, const std::string& content) const;
    // A symbolic link at relative pointing at target (as given).
    bool Link(const std::string& relative, const std::string& target) const;
    bool MakeFolder(const std::string& relative) const;

    // A PCI function under sys/devices/pci0000:00/<address>, listed in sys/bus/pci/devices, with
    // its ids and class (e.g. 0x020000), and a driver when one is named.
    bool AddPciDevice(const std::string& address, unsigned vendor, unsigned device, unsigned classCode,
                      const std::string& driver = "", unsigned subVendor = 0, unsigned subDevice = 0,
                      unsigned revision = 0) const;
    // A network interface listed in sys/class/net: under the PCI function when one is named
    // (its device link points there), else a virtual one under sys/devices/virtual/net. flags as
    // the kernel prints them (0x1003 up, 0x1002 down); type 1 Ethernet, 772 loopback.
    bool AddInterface(const std::string& name, unsigned index, unsigned flags, const std::string& pciAddress = "",
                      unsigned type = 1, const std::string& alias = "") const;

private:
    std::string m_root;
};

}  // namespace mivtest
