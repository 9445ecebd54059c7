/*
 * Answers two separate questions: whether a TCP attempt shows a reachable network, and whether the
 * rights needed by the engine are at hand. IsConnectedToNet may first vary the target through
 * MakeProbeAddress, then makes one attempt and interprets the step and code of a failure.
 * IsAdministrator compares the effective capabilities with the engine's list and, if one is
 * lacking, looks at the packet driver's helper program instead.
 */
#include "wizard/miv_pas_helper_connected.h"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/io/stdout.h"
#include "platform/net/tcp_probe.h"
#include "platform/packet/packet_driver.h"
#include "platform/services/service_manager.h"
#include "platform/system/capabilities.h"

namespace {

constexpr std::size_t kMaxErrorText = 255;

// Step "Connect" with number 111 gives "Connect - Error no.111". A caller that wants no text
// passes null.
void SetError(std::string* errorText, const char* step, int number) {
    if (!errorText) return;
    *errorText = std::string(step) + " - Error no." + std::to_string(number);
    if (errorText->size() > kMaxErrorText) errorText->resize(kMaxErrorText);
}

const char* StepName(pf::net::ProbeStep step) {
    switch (step) {
        case pf::net::ProbeStep::Socket: return "Socket";
        case pf::net::ProbeStep::Bind: return "Bind";
        case pf::net::ProbeStep::Connect: return "Connect";
        case pf::net::ProbeStep::GetPeerName: return "GetPeerName";
        case pf::net::ProbeStep::None: break;
    }
    return "";
}

// The dotted fields of a text, as they stand.
std::vector<std::string> DottedFields(const std::string& host) {
    // There is always at least one field: an empty text gives one empty field, and "a..b" gives
    // three with an empty one in the middle.
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        fields.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return fields;
}

// The format must consume exactly one unsigned long. snprintf returns the length the full text
// would have had, so the count is capped at 127, the most that fits in front of the terminating
// null.
void WriteLine(const char* format, unsigned long number) {
    char line[128];
    const int n = std::snprintf(line, sizeof line, format, number);
    if (n > 0) pf::WriteStdoutNonBlocking(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
}

}  // namespace

std::string MakeProbeAddress(const std::string& host, std::uint8_t addressClass, const std::function<int()>& random) {
    const std::vector<std::string> fields = DottedFields(host);
    std::string address;
    for (unsigned i = 1; i <= 4; ++i) {
        if (i > 1) address += '.';
        if (i < addressClass)
            address += i <= fields.size() ? fields[i - 1] : std::string();
        else
            address += std::to_string(random());
    }
    return address;
}

std::string MakeProbeAddress(const std::string& host, std::uint8_t addressClass) {
    // The remainder is 0 to 253, so the drawn field lies between 1 and 254 and is never 0 or 255.
    return MakeProbeAddress(host, addressClass, [] { return std::rand() % 254 + 1; });
}

bool IsConnectedToNet(const std::string& host, std::uint16_t port, std::uint16_t timeoutMs, std::uint8_t addressClass,
                      std::string* errorText) {
    if (errorText) errorText->clear();
    // A class outside 1 to 4 leaves the host as it is.
    const std::string destination =
        addressClass >= 1 && addressClass <= 4 ? MakeProbeAddress(host, addressClass) : host;
    in_addr address{};
    // Only a dotted address is tried; anything else fails as a connection to no valid address.
    if (::inet_pton(AF_INET, destination.c_str(), &address) != 1) {
        SetError(errorText, "Connect", pf::net::kWsaAddressNotAvailable);
        return false;
    }

    const pf::net::ProbeOutcome outcome = pf::net::TcpConnectProbe(address.s_addr, port, timeoutMs);
    if (outcome.connected) return true;
    SetError(errorText, StepName(outcome.failedStep), outcome.wsaError);
    // A failure in another step happened on this side or after the connect, and says nothing in
    // favour of the network.
    if (outcome.failedStep != pf::net::ProbeStep::Connect) return false;
    // These connect failures count as connected, for instance when a host refuses the port. The
    // error text stays filled in that case, so callers must go by the return value and not by an
    // empty text.
    return outcome.wsaError == pf::net::kWsaConnectionRefused || outcome.wsaError == pf::net::kWsaInterrupted ||
           outcome.wsaError == pf::net::kWsaTimedOut;
}

bool IsAdministrator() {
    int error = 0;
    // The calling thread's set is preferred; the process's set is asked only when that one cannot
    // be read.
    std::unique_ptr<pf::CapabilitySet> caps = pf::CapabilitySet::OfThread(&error);
    if (!caps) {
        WriteLine("Cannot open thread token, trying process token [%lu].\n", static_cast<unsigned long>(error));
        caps = pf::CapabilitySet::OfProcess(&error);
        if (!caps) {
            WriteLine("Cannot open process token, quitting [%lu].\n", static_cast<unsigned long>(error));
            return true;
        }
    }
    bool all = true;
    for (const int capability : pf::EngineCapabilities()) {
        bool held = false;
        if (!caps->HasEffective(capability, &held, &error)) {
            WriteLine("Cannot get group list from token [%lu].\n", static_cast<unsigned long>(error));
            return true;
        }
        // One capability that is not effective is enough to make this false for good.
        all = all && held;
    }
    if (all) return true;
    // A user's PC set up for the program: the rights stay with the helpers, and the packet
    // driver's helper beside the program takes the raw frames with a right of its own that
    // this user may use (routes go through the routing server).
    const std::string helper = pf::ProgramDirectory() + pf::kPacketDriverProgram;
    // Both conditions are needed: access tests whether the real user may run the helper, and the
    // file itself must grant CAP_NET_RAW.
    return ::access(helper.c_str(), X_OK) == 0 && pf::FileGrantsCapability(helper, CAP_NET_RAW);
}
