#pragma once
#include <atomic>
#include <cstdint>

#include "oxaTypes.h"

class OXABox;
class OXAThread;

// Watches whether one of two outside VPN clients has a tunnel up, by polling the registry
// values those clients keep (once a second), and reports each change to its owner box (through
// its Notify, to the boxes above and the conduit's user) as a progress notification: OXAProgress_ReconnectVPNIsUp when the first tunnel comes up,
// OXAProgress_ReconnectVPNIsDown when the last one goes down.
class OXAVPNMonitor {
public:
    static constexpr std::uint32_t kNortelFlag = 1;  // the Nortel client's tunnel is up
    static constexpr std::uint32_t kCiscoFlag = 2;   // the Cisco client's tunnel is up

    explicit OXAVPNMonitor(OXABox* owner);
    virtual ~OXAVPNMonitor();
    OXAVPNMonitor(const OXAVPNMonitor&) = delete;
    OXAVPNMonitor& operator=(const OXAVPNMonitor&) = delete;

    // Starts the polling thread: 0, or OXAResult_Error when no thread could be made.
    OXAResult StartMonitor();
    // The flags as the polling thread last wrote them.
    std::uint32_t GetFlags() const { return m_flags.load(); }
    // Ends the polling thread: 0.
    OXAResult Close();
    // The flags after one look at the registry, starting from the flags given.
    static std::uint32_t PollFlags(std::uint32_t flags);

private:
    static OXAResult PollingLoop(void* object, void* argument);

    OXAThread* m_thread = nullptr;  // owned; stored before the thread starts, which reads it
    std::atomic<std::uint32_t> m_flags{0};
    OXABox* m_owner;
};
