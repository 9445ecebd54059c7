/*
 * Reads capability sets through libcap, from a running thread or process or from a program file. A
 * CapabilitySet owns the libcap state its factory obtained and answers from that snapshot, so a
 * later change of rights shows up only in a newly made one.
 */
#include "platform/system/capabilities.h"

#include <sys/capability.h>
#include <unistd.h>

#include <cerrno>

namespace pf {

const std::vector<int>& EngineCapabilities() {
    static const std::vector<int> needed = {CAP_NET_RAW, CAP_NET_ADMIN};
    return needed;
}

CapabilitySet::~CapabilitySet() {
    if (m_caps) cap_free(m_caps);
}

std::unique_ptr<CapabilitySet> CapabilitySet::OfThread(int* error) {
    // On Linux each thread has its own id and capability sets; getpid in OfProcess names the main
    // thread instead.
    cap_t caps = cap_get_pid(::gettid());
    if (!caps) {
        if (error) *error = errno;
        return nullptr;
    }
    return std::unique_ptr<CapabilitySet>(new CapabilitySet(caps));
}

bool FileGrantsCapability(const std::string& path, int capability) {
    cap_t caps = cap_get_file(path.c_str());
    // A file that carries no capabilities also ends here, since libcap returns null for it.
    if (!caps) return false;
    cap_flag_value_t permitted = CAP_CLEAR;
    cap_flag_value_t effective = CAP_CLEAR;
    const bool read = cap_get_flag(caps, static_cast<cap_value_t>(capability), CAP_PERMITTED, &permitted) == 0 &&
                      cap_get_flag(caps, static_cast<cap_value_t>(capability), CAP_EFFECTIVE, &effective) == 0;
    // The flags were copied into locals, so the state can be freed before they are judged.
    cap_free(caps);
    return read && permitted == CAP_SET && effective == CAP_SET;
}

std::unique_ptr<CapabilitySet> CapabilitySet::OfProcess(int* error) {
    cap_t caps = cap_get_pid(::getpid());
    if (!caps) {
        if (error) *error = errno;
        return nullptr;
    }
    return std::unique_ptr<CapabilitySet>(new CapabilitySet(caps));
}

// *held is written on success alone; on failure it keeps the caller's value.
bool CapabilitySet::HasEffective(int capability, bool* held, int* error) const {
    cap_flag_value_t value = CAP_CLEAR;
    if (cap_get_flag(static_cast<cap_t>(m_caps), static_cast<cap_value_t>(capability), CAP_EFFECTIVE, &value) != 0) {
        if (error) *error = errno;
        return false;
    }
    *held = value == CAP_SET;
    return true;
}

}  // namespace pf
