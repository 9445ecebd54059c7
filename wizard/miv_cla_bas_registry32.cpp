/*
 * Finds switched-off network cards by following a chain of registry keys. The constructor lists
 * the subkeys of three branches once; GetInactiveAdapters then leads each card from its service
 * name to a device id, from there to a device instance, and asks whether that instance is
 * disabled. A card whose chain breaks at some step is left out of the result. The methods share
 * one registry reader, so its root key and open key are common state, and values are read before a
 * helper opens another key.
 */
#include "wizard/miv_cla_bas_registry32.h"

#include <algorithm>

#include "platform/debug/debug_output.h"
#include "platform/system/network_devices.h"

namespace {

constexpr char kNetworkCards[] = "\\SOFTWARE\\MICROSOFT\\Windows NT\\CurrentVersion\\NetworkCards";
constexpr char kNetworkClass[] = "\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
// Opened under two roots: the local machine for DisableCount, the current configuration for
// CSConfigFlags.
constexpr char kDeviceEnum[] = "\\System\\CurrentControlSet\\Enum";
constexpr char kDeviceInterfaces[] =
    "\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{ad498944-762f-11d0-8dcb-00c04fc3358c}";

// Changes ASCII letters only; other code page 1252 letters, such as umlauts, stay as they are.
std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace

TMivRegistry32::TMivRegistry32(std::int32_t debugFlag, std::shared_ptr<const pf::RegistryTree> registry)
    : m_debugFlag(debugFlag),
      m_registry(std::make_unique<pf::RegistryReader>(registry ? std::move(registry) : pf::SystemAdapterRegistry())) {
    m_registry->SetRootKey(pf::RegistryRoot::LocalMachine);
    const std::pair<const char*, TMivStrings*> lists[] = {
        {kNetworkClass, &m_classes}, {kNetworkCards, &m_cards}, {kDeviceInterfaces, &m_deviceClasses}};
    // A branch that cannot be opened leaves its list empty. Without m_cards there is no result at
    // all; without one of the other two no card can be followed to its device, so the result is an
    // empty list.
    for (const auto& [path, list] : lists) {
        if (m_registry->OpenKeyReadOnly(path)) {
            *list = m_registry->GetKeyNames();
            m_registry->CloseKey();
        }
    }
}

TMivRegistry32::~TMivRegistry32() = default;

void TMivRegistry32::DebugLine(const std::string& text) const {
    if (m_debugFlag == 1) pf::DebugOutput(text.data(), text.size());
}

std::unique_ptr<TMivStrings> TMivRegistry32::GetInactiveAdapters() {
    // Null means that no cards are listed; an empty list means that there are cards but none was
    // found switched off.
    if (m_cards.empty()) return nullptr;
    auto result = std::make_unique<TMivStrings>();
    // Claims hold for one pass over the cards. Left over from an earlier pass, they would push
    // identical cards on to other interfaces.
    m_claimed.clear();
    for (const std::string& card : m_cards) {
        if (!m_registry->OpenKeyReadOnly(std::string(kNetworkCards) + "\\" + card)) continue;
        // Both values are taken now, since the lookups below move the shared reader to other keys.
        const std::string description = m_registry->ReadString("Description");
        const std::string serviceName = m_registry->ReadString("ServiceName");
        DebugLine("MAIN checking   : " + serviceName);
        const std::string deviceId = FindMatchingDeviceId(serviceName);
        if (deviceId.empty()) continue;
        const std::string instance = FindDeviceInstance(deviceId, serviceName);
        if (instance.empty()) continue;
        if (IsDeviceDisabled(instance)) result->push_back(description);
    }
    return result;
}

std::string TMivRegistry32::FindMatchingDeviceId(const std::string& serviceName) {
    std::string id;
    // A card without a service name names no class key (a class key without an instance id
    // would otherwise "match" it).
    if (!serviceName.empty()) {
        for (const std::string& subkey : m_classes) {
            if (!m_registry->OpenKeyReadOnly(std::string(kNetworkClass) + "\\" + subkey)) continue;
            if (m_registry->ReadString("NetCfgInstanceId") != serviceName) continue;
            id = m_registry->ReadString("MatchingDeviceId");
            // A class key that matches but has no device id does not end the search; a later match
            // may still supply one.
            if (!id.empty()) {
                DebugLine("Matched device id : " + id);
                break;
            }
        }
    }
    m_registry->CloseKey();
    return id;
}

// Has a side effect: the chosen interface key is added to m_claimed, so a second call with the
// same arguments can return another instance.
std::string TMivRegistry32::FindDeviceInstance(const std::string& deviceId, const std::string& cardInstanceId) {
    DebugLine("Searching hardware device id for : " + deviceId);
    const std::string wanted = Upper(deviceId);
    std::string own, unclaimed, first;
    std::string ownKey, unclaimedKey;
    for (const std::string& subkey : m_deviceClasses) {
        const std::string path = std::string(kDeviceInterfaces) + "\\" + subkey;
        DebugLine("Searching hardware : " + path);
        if (!m_registry->OpenKeyReadOnly(path)) continue;
        const std::string instance = Upper(m_registry->ReadString("DeviceInstance"));
        DebugLine("Copmparing with : " + instance);
        // An empty search text would be found in every instance, hence the first test. Otherwise a
        // part is enough: pci\ven_1234&dev_5678 matches PCI\VEN_1234&DEV_5678&SUBSYS_0\3.
        if (wanted.empty() || instance.find(wanted) == std::string::npos) continue;
        DebugLine("Found hardware : " + instance);
        // The interface that names this very card (exactly, as the instance id is compared).
        const TMivStrings references = m_registry->GetKeyNames();
        if (!cardInstanceId.empty() &&
            std::find(references.begin(), references.end(), "#" + cardInstanceId) != references.end()) {
            // The card's own interface beats any candidate noted so far, even if an earlier card
            // has claimed it, so the search can stop.
            own = instance;
            ownKey = subkey;
            break;
        }
        if (first.empty()) first = instance;
        // Claims are kept by interface subkey, not by instance text. With matching interfaces A
        // and B and no own reference, the first card takes A and the second B; a third finds both
        // claimed and falls back to A.
        if (unclaimed.empty() && std::find(m_claimed.begin(), m_claimed.end(), subkey) == m_claimed.end()) {
            unclaimed = instance;
            unclaimedKey = subkey;
        }
    }
    m_registry->CloseKey();
    if (!own.empty()) {
        m_claimed.push_back(ownKey);
        return own;
    }
    if (!unclaimed.empty()) {
        m_claimed.push_back(unclaimedKey);
        return unclaimed;
    }
    return first;
}

bool TMivRegistry32::IsDeviceDisabled(const std::string& deviceInstance) {
    DebugLine("entering check device disabled for : " + deviceInstance);
    if (deviceInstance.empty()) return false;

    bool disabled = false;
    const std::string control = std::string(kDeviceEnum) + "\\" + deviceInstance + "\\Control";
    m_registry->SetRootKey(pf::RegistryRoot::LocalMachine);
    if (m_registry->OpenKeyReadOnly(control)) {
        DebugLine("Key open  : " + control);
        // A count of another kind than an integer counts as none.
        disabled = m_registry->ReadInteger("DisableCount").value_or(0) > 0;
    }
    // The hardware profile is asked only if DisableCount did not settle it; a missing count or one
    // of 0 leads here.
    if (!disabled) {
        const std::string path = std::string(kDeviceEnum) + "\\" + deviceInstance;
        m_registry->SetRootKey(pf::RegistryRoot::CurrentConfig);
        if (m_registry->OpenKeyReadOnly(path)) {
            DebugLine("looking for Csconfigflags in " + path);
            if (m_registry->ValueExists("CSConfigFlags")) {
                DebugLine("Csconfigflags key found");
                disabled = m_registry->ReadInteger("CSConfigFlags").value_or(0) != 0;
            }
        } else {
            DebugLine("Key NOT open  : " + path);
        }
    }
    // The other lookups open their paths without setting a root, so the local machine must be
    // current again on return.
    m_registry->SetRootKey(pf::RegistryRoot::LocalMachine);
    return disabled;
}
