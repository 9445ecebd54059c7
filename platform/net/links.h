#pragma once
#include <string>
#include <vector>

// Virtual network adapters of the kernel, made and removed over rtnetlink: what installing and
// removing a network adapter through a driver's INF file is on Windows. An adapter is found by
// its alias (IFLA_IFALIAS), which holds the hardware id it was installed for. Works in the
// network namespace of the calling thread. While the test guard is armed (MIV_NETNS_GUARD=1)
// nothing is changed in the machine's own namespace.
namespace pf::net {

enum class VirtualLinkKind {
    Veth,   // a pair: the adapter and its peer "<name>p"
    Dummy,  // one adapter without a wire
};

// Makes the adapter (set up) with the alias; false with errno on failure (EEXIST: the name is
// taken; EPERM: refused here).
bool AddVirtualLink(const std::string& name, const std::string& alias, VirtualLinkKind kind);

// The names of the adapters whose alias is exactly the text; empty when none (or on failure).
std::vector<std::string> LinksWithAlias(const std::string& alias);

// Removes the adapter (a veth pair goes with either end); false with errno on failure.
bool RemoveLink(const std::string& name);

// An interface name for a hardware id: its letters and digits in lower case, at most 15
// characters ("mivadapter" when it has none).
std::string LinkNameForId(const std::string& hardwareId);

}  // namespace pf::net
