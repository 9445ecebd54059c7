#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qevpktde {

// An Ethernet adapter of this network namespace as the driver lists it.
struct Adapter {
    int index = 0;
    std::string name;         // the kernel's interface name: the adapter's device name
    std::string description;  // its alias, else its driver and name
    unsigned char mac[6] = {};
    bool lowerUp = false;
};

// The Ethernet adapters (no loopback), in interface-index order. False when the kernel's list
// cannot be read.
bool ListAdapters(std::vector<Adapter>* adapters);

// One adapter by name; false when there is no Ethernet adapter of that name.
bool FindAdapter(const char* name, Adapter* adapter);

// The adapter of one rtnetlink link message as the kernel sends it in a dump; false when the
// message is malformed or no Ethernet adapter's.
bool AdapterFromMessage(const void* data, std::size_t size, Adapter* adapter);

// The driver's adapter list: a count and, per adapter, its description and device name as
// zero-terminated UTF-16LE texts. Only whole records that fit in the buffer are written, and
// the count says how many there are.
void BuildAdapterList(const std::vector<Adapter>& adapters, unsigned char* buffer,
                      std::uint32_t size);

// UTF-8 (invalid bytes become U+FFFD) to UTF-16 code units, at most maxUnits.
std::u16string Utf8ToUtf16(const std::string& text, std::size_t maxUnits);

}  // namespace qevpktde
