/*
 * Lists network devices that are switched off in the current hardware profile. The constructor
 * walks the device tree and collects the paths of network device keys, so GetInactiveAdapters can
 * be called right away. That method opens each path twice: under the local machine for the
 * description, and under the current configuration for the flags. One registry reader serves the
 * walk and the query, so root and open key are shared state that each step has to set or restore.
 */
#include "wizard/miv_cla_bas_registry9x.h"

#include <vector>

#include "platform/debug/debug_output.h"
#include "platform/system/network_devices.h"

namespace {

constexpr char kConfig[] = "\\Config";
constexpr char kEnum[] = "\\Enum";

std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace

TMivRegistry9x::TMivRegistry9x(std::int32_t debugFlag, std::shared_ptr<const pf::RegistryTree> registry)
    : m_debugFlag(debugFlag),
      m_registry(std::make_unique<pf::RegistryReader>(registry ? std::move(registry) : pf::SystemAdapterRegistry())) {
    // The root has to be set before the first open, as the paths here are relative to it.
    m_registry->SetRootKey(pf::RegistryRoot::LocalMachine);
    if (m_registry->OpenKeyReadOnly(kConfig)) {
        // The names themselves are not used later; GetInactiveAdapters only checks that there is
        // at least one.
        m_configurations = m_registry->GetKeyNames();
        m_registry->CloseKey();
    }
    // Comes last because the walk needs the reader made above.
    FindNetDevices();
}

TMivRegistry9x::~TMivRegistry9x() = default;

void TMivRegistry9x::DebugLine(const std::string& text) const {
    if (m_debugFlag == 1) pf::DebugOutput(text.data(), text.size());
}

void TMivRegistry9x::FindNetDevices() {
    m_registry->SetRootKey(pf::RegistryRoot::LocalMachine);
    DebugLine(std::string("Registry9x::going to open ") + kEnum);
    if (!m_registry->OpenKeyReadOnly(kEnum)) return;
    DebugLine(std::string("Registry9x::open ") + kEnum);
    const TMivStrings enumerators = m_registry->GetKeyNames();
    DebugLine("Registry9x::found items " + std::to_string(enumerators.size()));
    // The names are copied out, so the key can be closed before the walk opens others.
    m_registry->CloseKey();
    if (enumerators.empty()) return;
    // A repeated walk starts afresh instead of listing each device twice.
    m_netDevices.clear();
    for (const std::string& name : enumerators) {
        const std::string path = std::string(kEnum) + "\\" + name;
        DebugLine("Registry9x::Enum for " + path);
        CheckValidNetItem(path, 1);
    }
}

// Starts a walk at keyPath as if it lay directly below \Enum, and appends to the devices already
// found without clearing them. It opens the path under whichever root is current.
void TMivRegistry9x::checkValidNetItem(const std::string& keyPath) { CheckValidNetItem(keyPath, 1); }

void TMivRegistry9x::CheckValidNetItem(const std::string& keyPath, int depth) {
    DebugLine("Registry9x::checkValidNetItem for " + keyPath);
    if (!m_registry->OpenKeyReadOnly(keyPath)) return;
    DebugLine("Registry9x::key open  " + keyPath);
    // The class is read before going down, while the reader is still on this key.
    if (m_registry->ValueExists("Class")) {
        const std::string deviceClass = m_registry->ReadString("Class");
        DebugLine("Registry9x::class for key  " + deviceClass + " / " + keyPath);
        // The comparison ignores case, so "Net" counts as well. A match does not end the descent:
        // subkeys of a network device are examined too.
        if (Upper(deviceClass) == "NET") m_netDevices.push_back(keyPath);
    }
    // The walk goes no deeper than a device tree can be, whatever the registry holds.
    if (m_registry->HasSubKeys() && depth < kMaxDepth) {
        DebugLine("Registry9x::subkeys detected for " + keyPath);
        // All names of this level first: the walk below opens and closes keys of its own.
        const TMivStrings subkeys = m_registry->GetKeyNames();
        DebugLine("Registry9x::number of subkes " + std::to_string(subkeys.size()));
        // Depth 1 is a key directly below \Enum, so \Enum\PCI\X\Y is reached at depth 3. Keys at
        // depth kMaxDepth are still checked themselves, but not their subkeys.
        for (const std::string& name : subkeys) CheckValidNetItem(keyPath + "\\" + name, depth + 1);
    }
    m_registry->CloseKey();
}

std::unique_ptr<TMivStrings> TMivRegistry9x::GetInactiveAdapters() {
    // Null means that nothing could be judged; an empty list means that no device was found
    // switched off.
    if (m_configurations.empty() || m_netDevices.empty()) return nullptr;
    auto result = std::make_unique<TMivStrings>();
    for (const std::string& path : m_netDevices) {
        m_registry->SetRootKey(pf::RegistryRoot::LocalMachine);
        if (!m_registry->OpenKeyReadOnly(path)) continue;
        // Has to be read before the root changes, since it comes from the local machine's key and
        // not from the profile's.
        const std::string description = m_registry->ReadString("DeviceDesc");
        m_registry->SetRootKey(pf::RegistryRoot::CurrentConfig);
        // A device without a key in the current profile, or without the flags value, is not
        // reported.
        if (m_registry->OpenKeyReadOnly(path)) {
            DebugLine("Registry9x::Opening HKEY_CURRENT_CONFIG : " + path);
            if (m_registry->ValueExists("CSConfigFlags")) {
                DebugLine("Registry9x::CSConfigFlag is open");
                // The stored type decides how the flags are read; only the binary form can add a
                // device to the result.
                switch (m_registry->GetDataType("CSConfigFlags")) {
                    case pf::RegistryType::Integer:
                        // Traced only: Windows 98 and ME keep the flags as bytes.
                        DebugLine("Registry9x::Integer Wert : " +
                                  std::to_string(m_registry->ReadInteger("CSConfigFlags").value_or(0)));
                        break;
                    case pf::RegistryType::Binary: {
                        DebugLine("Registry9x::Aaaa - ist binary");
                        const std::size_t size = m_registry->GetDataSize("CSConfigFlags");
                        // An empty value has no first byte: it switches nothing off.
                        if (size == 0) break;
                        std::vector<unsigned char> buffer(size);
                        const std::size_t read = m_registry->ReadBinaryData("CSConfigFlags", buffer.data(), size);
                        // After a short read the buffer is not judged; the device is traced as a
                        // read error and left out.
                        if (read == size) {
                            DebugLine("Registry9x::CSConfigFlags : " + std::to_string(buffer[0]));
                            // Only the first byte counts: 01 00 00 00 reports the device, 00 01 00
                            // 00 does not.
                            if (buffer[0] != 0) {
                                DebugLine("Registry9x::Inactive found : " + description);
                                result->push_back(description);
                            }
                        } else {
                            DebugLine("Registry9x::Lesefehler" + std::to_string(read) + " / " + std::to_string(size));
                        }
                        break;
                    }
                    default:
                        DebugLine("Registry9x::Registry : unexpected datatype");
                        break;
                }
            }
        }
        // Leaves the reader on the local machine after the last device too, as checkValidNetItem
        // sets no root of its own.
        m_registry->SetRootKey(pf::RegistryRoot::LocalMachine);
        DebugLine("Registry9x::" + path);
    }
    return result;
}
