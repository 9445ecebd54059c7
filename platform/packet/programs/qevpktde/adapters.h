#pragma once
#include <cstddef>
#include <vector>

#include "platform/packet/helper_protocol.h"

namespace qevpktde {

using pf::packethelper::Adapter;

// The Ethernet adapters (no loopback) of this network namespace, in interface-index order.
// False when the kernel's list cannot be read.
bool ListAdapters(std::vector<Adapter>* adapters);

// One adapter by name; false when there is no Ethernet adapter of that name.
bool FindAdapter(const char* name, Adapter* adapter);

// The adapter of one rtnetlink link message as the kernel sends it in a dump; false when the
// message is malformed or no Ethernet adapter's.
bool AdapterFromMessage(const void* data, std::size_t size, Adapter* adapter);

}  // namespace qevpktde
