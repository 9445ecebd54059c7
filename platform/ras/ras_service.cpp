/*
 * Runs the two pipe services: each Serve loop accepts one client at a time, reads its messages and
 * answers with return codes, and short timed waits let it notice the stop flag. The dial-up
 * service decodes a connect request and starts a dial; from then on this loop and the dial's
 * callback, which sends status messages, both use the connection. They share it through a locked
 * Client object, which the callback holds weakly so that it may still run after the client has
 * gone. The telephony service keeps no state between messages.
 */
#include "platform/ras/ras_service.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/ras/ras.h"

namespace pf::ras {
namespace {

constexpr int kPollMs = 200;

// Words go in the host's byte order; memcpy also works at offsets that are not aligned for a
// 32-bit load.
void PutWord(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, 4); }
std::uint32_t GetWord(const std::uint8_t* at) {
    std::uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

// The client of one dial: the status messages come on the dial's thread, so writes and the
// close meet under a lock.
struct Client {
    std::mutex lock;
    pipes::Connection connection;

    // The open check and the write share one hold of the lock, so a status message that comes
    // after Close is dropped.
    void Send(const std::uint8_t* data, std::size_t size) {
        std::lock_guard<std::mutex> l(lock);
        if (connection.IsOpen()) connection.Write(data, size, 2000);
    }
    void SendReturnCode(std::uint32_t code) {
        std::uint8_t message[8];
        PutWord(message, kServiceMessageReturnCode);
        PutWord(message + 4, code);
        Send(message, sizeof message);
    }
    void Close() {
        std::lock_guard<std::mutex> l(lock);
        connection.Close();
    }
};

// strnlen is bounded by the field, so text without a zero byte does not run on into the next
// field.
std::string Field(const std::uint8_t* at, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), size));
}

}  // namespace

// The body runs before the members are destroyed, so the bytes are overwritten while the string
// still owns them.
ConnectRequest::~ConnectRequest() { explicit_bzero(password.data(), password.size()); }

// The command is at 0, the flag at 4, the user at 8, the password at 8 + 256 = 264, and the end at
// 264 + 256 = 520. The size is tested before the first word is read, the tail of a longer message
// is ignored, and a refused message leaves the request as it was.
std::uint32_t DecodeConnectRequest(const std::uint8_t* data, std::size_t size, ConnectRequest* request) {
    if (!data || size < kRasConnectRequestSize || GetWord(data) != kServiceCommandConnect)
        return kErrorInvalidParameter;
    request->defaultRoute = GetWord(data + 4) != 0;
    request->user = Field(data + 8, 256);
    // Assignment may free or replace the old buffer, so a password from an earlier decode is
    // overwritten first.
    explicit_bzero(request->password.data(), request->password.size());
    request->password = Field(data + 264, 256);
    return 0;
}

std::uint32_t TapiRequestResult(const std::uint8_t* data, std::size_t size) {
    // Telephony needs no preparation here: its lines are ready whenever the miniport is.
    return data && size >= 4 && GetWord(data) == kTapiCommandInitialize ? 0 : kErrorInvalidParameter;
}

// The backslash is escaped too, so a \x in the result always stems from this function: a line feed
// becomes \x0a and a typed backslash \x5c. The limit counts input bytes, so the result has at most
// 64 * 4 = 256 characters plus the dots.
std::string LogSafeText(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string shown;
    for (std::size_t i = 0; i < text.size() && i < 64; ++i) {
        // As a plain char, 0xE9 could be negative and index outside the digit table; unsigned, it
        // gives e and 9.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            shown += "\\x";
            shown += hex[c >> 4];
            shown += hex[c & 0xF];
        }
    }
    if (text.size() > 64) shown += "...";
    return shown;
}

int RasService::Serve(pipes::Server& server, const std::atomic<bool>& stop,
                      const std::function<void(const std::string&)>& log) {
    while (!stop.load()) {
        auto client = std::make_shared<Client>();
        pipes::PeerCredentials refused;
        const pipes::Status accepted = server.Accept(kPollMs, &client->connection, &refused);
        if (accepted == pipes::Status::Refused) {
            log("refused a client of user " + std::to_string(refused.uid));
            continue;
        }
        if (accepted != pipes::Status::Ok) continue;

        // Zero means that this connection has no dial; it can have one at a time.
        RasConnHandle dial = 0;
        std::uint8_t buffer[kServiceMessageMax];
        while (!stop.load()) {
            std::size_t size = 0;
            pipes::Status status;
            {
                // Reads are on this thread only; the lock is not needed for them.
                status = client->connection.Read(buffer, sizeof buffer, &size, kPollMs);
            }
            if (status == pipes::Status::Timeout) continue;
            if (status != pipes::Status::Ok && status != pipes::Status::MoreData) break;
            // A message longer than the buffer is no request: it was cut.
            ConnectRequest request;
            if (status == pipes::Status::MoreData || DecodeConnectRequest(buffer, size, &request) != 0) {
                log("invalid request of " + std::to_string(size) + (status == pipes::Status::MoreData ? "+" : "") +
                    " bytes");
                // Even a refused message may hold a password, so the buffer is wiped before the
                // answer goes out.
                explicit_bzero(buffer, sizeof buffer);
                client->SendReturnCode(kErrorInvalidParameter);
                continue;
            }
            explicit_bzero(buffer, sizeof buffer);
            // A second request does not disturb the dial already started; it is only answered with
            // an error.
            if (dial != 0) {
                client->SendReturnCode(kErrorPortNotAvailable);
                continue;
            }
            const bool defaultRoute = request.defaultRoute;
            const std::string& user = request.user;
            const std::string& password = request.password;
            // A strong pointer in the callback would keep the client alive for as long as the dial
            // keeps the callback.
            std::weak_ptr<Client> weak = client;
            const std::uint32_t code = DialLine(
                m_line, user, password, defaultRoute,
                [weak](RasConnHandle handle, std::uint32_t state, std::uint32_t error, std::uint32_t extended) {
                    auto c = weak.lock();
                    if (!c) return;
                    std::uint8_t message[20];
                    PutWord(message, kServiceMessageStatus);
                    PutWord(message + 4, state);
                    PutWord(message + 8, error);
                    PutWord(message + 12, extended);
                    std::uint32_t address = 0;  // network order
                    // The address stays 0 in other states, and also when the projection cannot be
                    // read or parsed. s_addr is already in network order, so it is copied as it
                    // stands.
                    if (state == kStateConnected) {
                        PppIpProjection projection{};
                        projection.size = sizeof projection;
                        std::uint32_t size = sizeof projection;
                        in_addr parsed{};
                        if (RasGetProjectionInfo(handle, kProjectionPppIp, &projection, &size) == 0 &&
                            inet_pton(AF_INET, projection.ipAddress, &parsed) == 1)
                            address = parsed.s_addr;
                    }
                    std::memcpy(message + 16, &address, 4);
                    c->Send(message, sizeof message);
                },
                &dial);
            log("dial on line " + std::to_string(m_line + 1) + " for user '" + LogSafeText(user) +
                "': " + std::to_string(code));
            // After a failed start the client may send another request on the same connection, and
            // the hang-up below is skipped.
            if (code != 0) dial = 0;
            client->SendReturnCode(code);
        }
        // Closing the pipe is the hang-up.
        if (dial != 0) RasHangUp(dial);
        client->Close();
    }
    return 0;
}

int TapiService::Serve(pipes::Server& server, const std::atomic<bool>& stop,
                       const std::function<void(const std::string&)>& log) {
    while (!stop.load()) {
        // A plain local connection is enough here, since only this thread uses it.
        pipes::Connection connection;
        pipes::PeerCredentials refused;
        const pipes::Status accepted = server.Accept(kPollMs, &connection, &refused);
        if (accepted == pipes::Status::Refused) {
            log("refused a client of user " + std::to_string(refused.uid));
            continue;
        }
        if (accepted != pipes::Status::Ok) continue;
        std::uint8_t buffer[kServiceMessageMax];
        while (!stop.load()) {
            std::size_t size = 0;
            const pipes::Status status = connection.Read(buffer, sizeof buffer, &size, kPollMs);
            if (status == pipes::Status::Timeout) continue;
            if (status != pipes::Status::Ok && status != pipes::Status::MoreData) break;
            // A cut message is refused whatever its first bytes say. The connection stays open
            // after an error, so the client may ask again.
            const std::uint32_t code =
                status == pipes::Status::MoreData ? kErrorInvalidParameter : TapiRequestResult(buffer, size);
            std::uint8_t reply[8];
            PutWord(reply, kServiceMessageReturnCode);
            PutWord(reply + 4, code);
            connection.Write(reply, sizeof reply, 2000);
        }
    }
    return 0;
}

}  // namespace pf::ras
