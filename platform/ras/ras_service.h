#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/pipes/message_pipe.h"

// The dial-up and telephony services that dial and prepare telephony on a client's behalf,
// over message pipes (platform/pipes/message_pipe.h). Each server admits only the clients of
// its policy; each client checks the server (PeerPolicy) before it sends anything.
//
// The dial-up service's pipe n dials miniport line n - 1. A client sends one connect request
// (kRasConnectRequestSize bytes: command 1, the default-route flag, user name and password,
// 256 bytes each, zero-terminated); the service answers with a return-code message (kind 0)
// and then reports the dial with status messages (kind 3: state, error, extended error and the
// IPv4 address in network order). Closing the pipe hangs the dial up.
//
// The telephony service answers a 4-byte request 1 (initialise telephony) with a return code.
namespace pf::ras {

inline constexpr char kRasServicePipe1[] = "\\\\.\\pipe\\OXA Remote RAS Pipe 1";
inline constexpr char kRasServicePipe2[] = "\\\\.\\pipe\\OXA Remote RAS Pipe 2";
inline constexpr char kTapiServicePipe[] = "\\\\.\\pipe\\OXA Remote TAPI Pipe";

inline constexpr std::uint32_t kServiceCommandConnect = 1;
inline constexpr std::uint32_t kTapiCommandInitialize = 1;
inline constexpr std::uint32_t kServiceMessageReturnCode = 0;
inline constexpr std::uint32_t kServiceMessageStatus = 3;
inline constexpr std::size_t kRasConnectRequestSize = 520;
inline constexpr std::size_t kServiceMessageMax = 1000;

// A dial-up service request as the service reads it. The password is wiped when it goes.
struct ConnectRequest {
    bool defaultRoute = false;
    std::string user;
    std::string password;
    ConnectRequest() = default;
    ConnectRequest(const ConnectRequest&) = delete;
    ConnectRequest& operator=(const ConnectRequest&) = delete;
    ~ConnectRequest();
};

// Reads one message of a dial-up service client: 0, or the error answered to a message that
// is no connect request (kErrorInvalidParameter). A field without its zero byte ends at its
// 256th byte.
std::uint32_t DecodeConnectRequest(const std::uint8_t* data, std::size_t size, ConnectRequest* request);

// The return code the telephony service answers to one message.
std::uint32_t TapiRequestResult(const std::uint8_t* data, std::size_t size);

// A client's text as the operator's log shows it: bytes outside printable ASCII as \xNN, at
// most 64 bytes of it, so that no client writes lines of its own into the log.
std::string LogSafeText(std::string_view text);

class RasService {
public:
    explicit RasService(unsigned line) : m_line(line) {}

    // Serves the clients of the listening pipe, one at a time, until stop becomes true (looked
    // at every 200 ms). Lines for the operator go to the log function; they never hold the
    // password.
    int Serve(pipes::Server& server, const std::atomic<bool>& stop,
              const std::function<void(const std::string&)>& log);

private:
    unsigned m_line;
};

class TapiService {
public:
    int Serve(pipes::Server& server, const std::atomic<bool>& stop,
              const std::function<void(const std::string&)>& log);
};

}  // namespace pf::ras
