#pragma once
#include <memory>
#include <string>
#include <vector>

// The rights that stand for Windows' administrator group here: the capabilities the engine's own
// work needs, raw frames (CAP_NET_RAW) and changes to routes and interfaces (CAP_NET_ADMIN). Root
// holds them; a process whose capabilities were dropped does not, even as root. Capabilities
// belong to threads, so the calling thread's set is the one that counts.
namespace pf {

// The capability numbers the engine's work needs.
const std::vector<int>& EngineCapabilities();

// Whether the program file gives the capability to whoever runs it (a file capability, as
// `setcap cap_net_raw+ep` sets it): in its permitted set, with the effective flag.
bool FileGrantsCapability(const std::string& path, int capability);

// One thread's or the process's capability sets, as read at one moment.
class CapabilitySet {
public:
    ~CapabilitySet();
    CapabilitySet(const CapabilitySet&) = delete;
    CapabilitySet& operator=(const CapabilitySet&) = delete;

    // The calling thread's sets, or the process's (its main thread's); null with *error (an
    // errno value) when they cannot be read.
    static std::unique_ptr<CapabilitySet> OfThread(int* error);
    static std::unique_ptr<CapabilitySet> OfProcess(int* error);

    // Whether the effective set holds the capability; false with *error when it cannot be told.
    bool HasEffective(int capability, bool* held, int* error) const;

private:
    explicit CapabilitySet(void* caps) : m_caps(caps) {}
    void* m_caps;
};

}  // namespace pf
