#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "oxaBoxModem.h"

// Modem replies: the diagnostics parser, the connect-speed parser and the dial-alphabet check
// take any bytes; the diagnostics never pass the caller's 256 bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > OXABoxModem::kReplySize) return 0;
    // The reply as the box holds it: text up to its first zero, in a buffer of its own size.
    std::unique_ptr<char[]> reply(new char[size + 1]);
    std::memcpy(reply.get(), data, size);
    reply[size] = '\0';

    (void)OXABoxModem::ParseConnectSpeed(reply.get());
    if (OXABoxModem::IsDialString(reply.get())) {
        for (const char* p = reply.get(); *p; ++p)
            if (*p == '\r' || *p == '\n' || *p == ';') __builtin_trap();
    }

    std::unique_ptr<char[]> output(new char[256]);
    OXABoxModem::ParseDiagnostics(reply.get(), output.get(), 256);
    if (std::strlen(output.get()) > 255) __builtin_trap();
    return 0;
}
