/*
 * Looks through the registry's list of network devices for one compatible id and answers 1 when
 * the matching entry has bindings, else 0. The two fixed-id methods go through the same search,
 * and the factory decides by operating-system code whether there is a checker at all. Nothing is
 * kept between calls: each search reads the registry again.
 */
#include "pemmerly/AdapterPresenceChecker.h"

#include <strings.h>

#include <string>

#include "platform/registry/registry_store.h"

namespace {

// A string value's text up to its first zero byte.
std::string Text(std::string data) {
    // "*PNP8387" followed by two zero bytes becomes the plain eight characters, so the comparison
    // sees the first text alone.
    if (const auto nul = data.find('\0'); nul != std::string::npos) data.resize(nul);
    return data;
}

}  // namespace

int AdapterPresenceChecker::isInstalled(const char* compatibleId) {
    using namespace pf::registry;
    if (!compatibleId) return 0;
    Key root = Key::RootKey(Root::LocalMachine);
    Key net;
    if (!root.IsOpen() || root.Open("Enum\\Root\\Net", &net) != Status::Ok) return 0;
    std::string name;
    // The first index that does not answer Ok ends the search; an entry that cannot be used is
    // passed over instead.
    for (std::uint32_t i = 0; net.EnumSubkey(i, &name) == Status::Ok; ++i) {
        if (name.size() > 260) continue;
        Key entry;
        if (net.Open(name, &entry) != Status::Ok) continue;
        std::string data;
        std::uint32_t type = 0;
        if (entry.QueryValue("CompatibleIDs", &type, &data) != Status::Ok || data.size() > 260) continue;
        if (strcasecmp(Text(data).c_str(), compatibleId) != 0) continue;
        Key bindings;
        // The first entry with a matching id, compared without regard to case, decides: if its
        // bindings are absent or empty the answer is 0 and later entries are not looked at.
        if (entry.Open("bindings", &bindings) != Status::Ok) return 0;
        return bindings.ValueCount() >= 1 ? 1 : 0;
    }
    return 0;
}

int AdapterPresenceChecker::isPnp8387Installed() { return isInstalled("*PNP8387"); }
int AdapterPresenceChecker::isPnp8386Installed() { return isInstalled("*PNP8386"); }

AdapterPresenceChecker* makeAdapterPresenceChecker(int osCode) {
    // The caller owns the new object and must be ready for null.
    if (osCode == 0 || osCode == 1 || osCode == 5) return new AdapterPresenceChecker;
    return nullptr;
}
