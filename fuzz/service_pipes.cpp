// What the dial-up and telephony services read from their clients: connect requests (command,
// default-route flag, user name and password fields) and telephony requests. The first byte
// chooses the service. A request is taken only whole; its texts stay inside their fields; the
// user name as the log shows it is one printable line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/ras/ras.h"
#include "platform/ras/ras_service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t* message = data + 1;
    const std::size_t length = size - 1;
    if (data[0] & 1) {
        const std::uint32_t code = pf::ras::TapiRequestResult(message, length);
        const bool initialise = length >= 4 && message[0] == 1 && !message[1] && !message[2] && !message[3];
        if ((code == 0) != initialise) std::abort();
        return 0;
    }
    pf::ras::ConnectRequest request;
    const std::uint32_t code = pf::ras::DecodeConnectRequest(message, length, &request);
    if (code != 0) {
        if (code != pf::ras::kErrorInvalidParameter) std::abort();
        if (length >= pf::ras::kRasConnectRequestSize && message[0] == 1 && !message[1] && !message[2] && !message[3])
            std::abort();
        return 0;
    }
    if (length < pf::ras::kRasConnectRequestSize) std::abort();
    if (request.user.size() > 256 || request.password.size() > 256) std::abort();
    if (request.user.find('\0') != std::string::npos || request.password.find('\0') != std::string::npos) std::abort();
    if (std::memcmp(request.user.data(), message + 8, request.user.size()) != 0) std::abort();
    const std::string shown = pf::ras::LogSafeText(request.user);
    for (char c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) std::abort();
    if (shown.size() > 64 * 4 + 3) std::abort();
    return 0;
}
