#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/system/registry_view.h"
#include "wizard/miv_cla_bas_types.h"

// The network adapters that are switched off in the current hardware profile, read from the
// registry as Windows 98 and ME keep their devices (platform id 1): every device key under
// "\Enum" whose class is NET, switched off when the first byte of its binary "CSConfigFlags"
// under the current configuration is not 0. Only reads.
class TMivRegistry9x {
public:
    // How many key levels below "\Enum" the walk descends at most (device trees have four).
    static constexpr int kMaxDepth = 32;

    // debugFlag 1 sends the reader's trace lines to the debugger output. registry: the keys to
    // read; none reads this machine's (platform/system/network_devices.h).
    explicit TMivRegistry9x(std::int32_t debugFlag, std::shared_ptr<const pf::RegistryTree> registry = nullptr);
    virtual ~TMivRegistry9x();
    TMivRegistry9x(const TMivRegistry9x&) = delete;
    TMivRegistry9x& operator=(const TMivRegistry9x&) = delete;

    // The descriptions of the switched-off network devices, in the order the walk met them (the
    // same text may come twice); none when there is no hardware profile or no network device.
    std::unique_ptr<TMivStrings> GetInactiveAdapters();

    // The walk of "\Enum" that collects the network device keys.
    void FindNetDevices();
    void checkValidNetItem(const std::string& keyPath);
    void DebugLine(const std::string& text) const;

    const TMivStrings& NetDeviceKeys() const { return m_netDevices; }

private:
    void CheckValidNetItem(const std::string& keyPath, int depth);

    TMivStrings m_configurations;
    TMivStrings m_netDevices;
    std::int32_t m_debugFlag;
    std::unique_ptr<pf::RegistryReader> m_registry;
};
