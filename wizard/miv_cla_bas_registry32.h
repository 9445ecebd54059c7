#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/system/registry_view.h"
#include "wizard/miv_cla_bas_types.h"

// The network adapters that are switched off, read from the registry as Windows NT keeps its
// network cards (platform id 2): each card is followed to its device instance, which is switched
// off when its "DisableCount" is above 0, or else when its "CSConfigFlags" in the current
// hardware profile is not 0. Only reads.
class TMivRegistry32 {
public:
    // debugFlag 1 sends the reader's trace lines to the debugger output. registry: the keys to
    // read; none reads this machine's (platform/system/network_devices.h).
    explicit TMivRegistry32(std::int32_t debugFlag, std::shared_ptr<const pf::RegistryTree> registry = nullptr);
    virtual ~TMivRegistry32();
    TMivRegistry32(const TMivRegistry32&) = delete;
    TMivRegistry32& operator=(const TMivRegistry32&) = delete;

    // The descriptions of the switched-off cards, in card order; none when the registry lists no
    // network cards at all.
    std::unique_ptr<TMivStrings> GetInactiveAdapters();

    // The "MatchingDeviceId" of the class key whose "NetCfgInstanceId" is the service name
    // (exactly); empty when none matches.
    std::string FindMatchingDeviceId(const std::string& serviceName);
    // The upper-cased "DeviceInstance" of the network device interface whose instance contains
    // the device id (without regard to case); empty when none does. Of several such interfaces,
    // the one that names the card (a subkey "#" followed by its instance id) is taken, else the
    // first that no card before took, else the first: two identical cards share the device id,
    // and each must be judged by its own device.
    std::string FindDeviceInstance(const std::string& deviceId, const std::string& cardInstanceId = {});
    bool IsDeviceDisabled(const std::string& deviceInstance);
    void DebugLine(const std::string& text) const;

private:
    TMivStrings m_cards;
    TMivStrings m_classes;
    TMivStrings m_deviceClasses;
    std::int32_t m_debugFlag;
    std::unique_ptr<pf::RegistryReader> m_registry;
    TMivStrings m_claimed;  // device interface keys already matched to a card
};
