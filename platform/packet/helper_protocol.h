#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/packet/packet_wire.h"

// The packet driver's helper program (qevpktde) answers its clients here: the open of the
// control device or an adapter, and the control codes after it. What it needs of the system
// (the adapters, raw ports, data channels) it asks of a backend, so that every request a
// client can send is handled the same way with the real system and without it.
namespace pf::packethelper {

// An Ethernet adapter of the helper's network namespace as the driver lists it.
struct Adapter {
    int index = 0;
    std::string name;         // the kernel's interface name: the adapter's device name
    std::string description;  // its alias, else its driver and name
    std::uint8_t mac[6] = {};
    bool lowerUp = false;
};

// One client connection.
struct Client {
    bool opened = false;
    bool adapterOpened = false;  // an adapter instance, not the control device
    Adapter adapter;             // the adapter it opened
    void* instance = nullptr;    // the backend's data path for it
};

// Counters of an adapter instance, in the driver's order.
struct InstanceCounters {
    std::uint32_t received = 0;  // frames handed to the client
    std::uint32_t sent = 0;      // frames put on the wire for it
    std::uint32_t dropped = 0;   // frames for it dropped (it did not read them in time, or the kernel)
    std::uint32_t failed = 0;    // its frames refused by the rule or by the adapter
};

class Backend {
public:
    virtual ~Backend() = default;
    // Raw ports are refused in this network namespace (the test guard).
    virtual bool RawPortsRefused() = 0;
    virtual bool ListAdapters(std::vector<Adapter>* adapters) = 0;
    // The Ethernet adapter of that name, as it is now.
    virtual bool FindAdapter(const char* name, Adapter* adapter) = 0;
    // Joins the client to the adapter's frames: sets client.instance and gives the client's end
    // of its data channel. 0 or an errno value.
    virtual int Attach(Client& client, const Adapter& adapter, int* channel) = 0;
    // The instance's counters, after every frame the client had written so far was handled
    // (and after they were reset, when asked).
    virtual InstanceCounters Counters(Client& client, bool reset) = 0;
};

// The answer to one request: the message to send back (with a descriptor to pass, or -1), and
// whether the connection ends after it (a malformed request, or a refused open).
struct Reply {
    unsigned char bytes[sizeof(packetwire::IoReply) + packetwire::kMaxIoData];
    std::size_t length = 0;
    int fd = -1;
    bool close = false;
    bool send = true;  // false: the connection ends without an answer
};

// Handles one message of a client. The descriptor in the reply belongs to the caller.
void HandleRequest(Backend& backend, Client& client, const unsigned char* data, std::size_t length, Reply* reply);

// The driver's adapter list: a count and, per adapter, its description and device name as
// zero-terminated UTF-16LE texts. Only whole records that fit in the buffer are written, and
// the count says how many there are.
void BuildAdapterList(const std::vector<Adapter>& adapters, unsigned char* buffer, std::uint32_t size);

// UTF-8 (invalid bytes become U+FFFD) to UTF-16 code units, at most maxUnits.
std::u16string Utf8ToUtf16(const std::string& text, std::size_t maxUnits);

}  // namespace pf::packethelper
