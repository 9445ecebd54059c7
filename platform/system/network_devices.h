#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/system/registry_view.h"

// The network adapters of this machine as Windows' registry describes its network cards, so
// that the wizard's scans for deactivated adapters keep their reading logic: Ethernet interfaces
// (loopback aside) and PCI network controllers that no interface is bound to. An interface that
// is down counts as switched off, and so does a controller without an interface.
//
// Read from sysfs: <sys>/class/net for the interfaces (of the network namespace whose sysfs is
// mounted there) and <sys>/bus/pci/devices for the controllers.
namespace pf {

struct NetworkDevice {
    std::string serviceName;    // unique among the devices: the interface name, "pci-<address>" for a bare controller
    std::string description;    // UTF-8: the interface's alias, else its driver and name; a controller's PCI name
    std::string hardwareId;     // lower case: "pci\ven_8086&dev_100e", "usb\vid_0bda&pid_8153", "root\net"
    std::string instanceId;     // upper case and unique: "PCI\VEN_8086&DEV_100E&SUBSYS_001E8086&REV_02\0000:03:00.0&IF4"
    std::string interfaceName;  // empty for a controller without an interface
    bool disabled = false;
};

// The devices under a sysfs root: interfaces by index, then bare controllers by address.
std::vector<NetworkDevice> ListNetworkDevices(const std::string& sysRoot);

// The registry keys that describe the devices, in the shape both scans read:
//  - Windows NT: the network cards under HKLM "SOFTWARE\MICROSOFT\Windows NT\CurrentVersion\NetworkCards"
//    (Description, ServiceName), their class keys (NetCfgInstanceId, MatchingDeviceId), their
//    network device interfaces (DeviceInstance, and a subkey "#" followed by the card's
//    NetCfgInstanceId that names the card the interface serves) and, for a switched-off device,
//    "DisableCount" 1 under "SYSTEM\CurrentControlSet\Enum\<instance>\Control";
//  - Windows 98 and ME: one hardware profile under HKLM "Config", the devices under HKLM
//    "Enum\<instance>" (Class "Net", DeviceDesc) and their binary "CSConfigFlags" under HKCC
//    "Enum\<instance>" (01 00 00 00 when switched off, else 00 00 00 00).
std::shared_ptr<const RegistryTree> NetworkDevicesRegistry(const std::vector<NetworkDevice>& devices);

// Whether the network interface of that name is up (administratively: IFF_UP), asked of the
// kernel for the calling thread's network namespace. False when there is no such interface.
bool InterfaceIsUp(const std::string& interfaceName);

// The registry view of this machine's devices (sysfs under the roots in force,
// platform/system/system_facts.h).
std::shared_ptr<const RegistryTree> SystemAdapterRegistry();

}  // namespace pf
