#pragma once
#include <vector>

#include "platform/packet/helper_protocol.h"

namespace qevpktde {

using pf::packethelper::Adapter;

// The Ethernet adapters (no loopback) of this network namespace, in interface-index order.
// False when the kernel's list cannot be read.
bool ListAdapters(std::vector<Adapter>* adapters);

// One adapter by name; false when there is no Ethernet adapter of that name.
bool FindAdapter(const char* name, Adapter* adapter);

}  // namespace qevpktde
