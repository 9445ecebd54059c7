/*
 * Plays the CAPI service for tests: a thread listens on a Unix packet socket, publishes the
 * socket's path in an environment variable, accepts registrations and answers the application's
 * messages as a script tells it. Packets go from Run to Serve and from there to Control for
 * queries or to Handle for messages, and replies leave through SendLocked. Test threads inject
 * messages, change the script and wait on the shared message log, all under m_lock and m_changed.
 * The second half reruns a test in a child process with its own mounts and network, where the
 * library can be configured without touching the host.
 */
#include "tests/support/capi_exchange.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/support/capi_exchange_wire.h"

extern char** environ;

namespace mivtest {
namespace {

using namespace capiwire;

// Set to "child" only in the environment of the rerun process, so that EnterCapiSandbox can tell
// which side it is on.
constexpr const char* kChildVariable = "MIV_CAPI_SANDBOX";
constexpr int kChildTimeoutMs = 180000;

// Low byte first: 0x1234 is stored as 34 12. Put32 keeps the same order by writing its low word
// first.
void Put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x & 0xFF));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void Put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    Put16(v, static_cast<std::uint16_t>(x & 0xFFFF));
    Put16(v, static_cast<std::uint16_t>(x >> 16));
}
// A CAPI struct is one length byte and its content, so an empty one is a single 0 byte. Content
// has to stay below 255 bytes, the value CAPI reserves for its long form.
void PutStruct(std::vector<std::uint8_t>& v, const std::vector<std::uint8_t>& content) {
    v.push_back(static_cast<std::uint8_t>(content.size()));
    v.insert(v.end(), content.begin(), content.end());
}
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) { return static_cast<std::uint32_t>(Le16(p)) | static_cast<std::uint32_t>(Le16(p + 2)) << 16; }

// A message's header and address; the caller appends the parameters.
std::vector<std::uint8_t> Header(std::uint8_t command, std::uint8_t sub, std::uint16_t number, std::uint32_t address) {
    std::vector<std::uint8_t> m;
    // The length and the application id stay 0 here, because the length is not known until the
    // parameters are appended. SendLocked fills in both.
    Put16(m, 0);
    Put16(m, 0);
    m.push_back(command);
    m.push_back(sub);
    Put16(m, number);
    Put32(m, address);
    return m;
}

std::string TempRoot() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return tmp && *tmp ? tmp : "/tmp";
}

// Keeps the socket paths of several exchanges in one process apart; the process id in the path
// does so between processes.
std::atomic<int> g_sequence{0};

}  // namespace

// ---- the exchange

CapiExchange::CapiExchange() : CapiExchange(Options()) {}

// On a failure the constructor returns without a thread and without setting the variable, and the
// destructor copes with that half-built state.
CapiExchange::CapiExchange(Options options) : m_options(std::move(options)) {
    m_path = TempRoot() + "/capi-exchange-" + std::to_string(::getpid()) + "-" + std::to_string(++g_sequence) + ".sock";
    ::unlink(m_path.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero too, so a length equal to the array's size is
    // already too long.
    if (m_path.size() >= sizeof address.sun_path) return;
    std::strcpy(address.sun_path, m_path.c_str());
    // SOCK_SEQPACKET keeps packet borders: one recv gives one whole message together with its
    // data.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return;
    }
    // Run polls without a timeout, so the destructor needs this descriptor to wake it.
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        ::close(fd);
        return;
    }
    // Set before the thread starts, as Run reads m_listen without the lock.
    m_listen = fd;
    ::setenv(kSocketVariable, m_path.c_str(), 1);
    m_thread = std::thread([this] { Run(); });
}

CapiExchange::~CapiExchange() {
    // The thread has to end before the descriptors it polls are closed. After the join nothing
    // else changes m_connections, so the loop below takes no lock.
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    for (Connection& c : m_connections) ::close(c.fd);
    if (m_listen >= 0) ::close(m_listen);
    if (m_wake >= 0) ::close(m_wake);
    ::unsetenv(kSocketVariable);
    ::unlink(m_path.c_str());
}

void CapiExchange::SetScript(Script script) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Replaces the whole script, including connect results not yet used up. Requests already held
    // stay held until they are released.
    m_script = std::move(script);
}

// The poll list is rebuilt in each round, so a connection accepted in one round is first polled in
// the next.
void CapiExchange::Run() {
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({m_wake, POLLIN, 0});
        fds.push_back({m_listen, POLLIN, 0});
        // order[i] is the descriptor behind fds[i + 2], since the first two entries are the wake
        // and listen descriptors.
        std::vector<int> order;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            for (const Connection& c : m_connections) {
                fds.push_back({c.fd, POLLIN, 0});
                order.push_back(c.fd);
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(m_lock);
                m_connections.push_back({fd, false, 0});
            }
        }
        for (std::size_t i = 0; i < order.size(); ++i) {
            // Any event counts, not just POLLIN: a hang-up or an error must reach Serve too, which
            // removes the connection.
            if (!fds[i + 2].revents) continue;
            std::unique_lock<std::mutex> lock(m_lock);
            auto it = std::find_if(m_connections.begin(), m_connections.end(),
                                   [&](const Connection& c) { return c.fd == order[i]; });
            if (it == m_connections.end()) continue;
            // Serve gets a copy and takes the lock itself. The mutex is not recursive, so it has
            // to be released first.
            Connection connection = *it;
            lock.unlock();
            Serve(connection);
        }
    }
}

// Takes one packet from a connection. Before registration it can be a register request or a
// control query; afterwards each packet is a CAPI message for Handle.
void CapiExchange::Serve(Connection& connection) {
    std::vector<std::uint8_t> packet(8192);
    const ssize_t n = ::recv(connection.fd, packet.data(), packet.size(), MSG_DONTWAIT);
    // A library that closes its descriptor with messages of ours still unread resets the
    // connection: the error comes first, the messages it sent before still follow.
    if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == ECONNRESET)) return;
    std::unique_lock<std::mutex> lock(m_lock);
    // The argument is Run's copy, so the state changes below have to be made on the entry in the
    // list.
    auto it = std::find_if(m_connections.begin(), m_connections.end(),
                           [&](const Connection& c) { return c.fd == connection.fd; });
    if (it == m_connections.end()) return;
    if (n <= 0) {
        // The library released the application (or closed its control descriptor).
        if (m_current == connection.fd) {
            // With no current application, SendLocked still logs messages but sends nothing. The
            // registration count is not lowered.
            m_current = -1;
            m_b3Active = false;
        }
        ::close(connection.fd);
        m_connections.erase(it);
        m_changed.notify_all();
        return;
    }
    packet.resize(static_cast<std::size_t>(n));
    if (!it->application) {
        // One operation byte and four 32-bit values make 17 bytes: the application id at 1 and the
        // three register parameters at 5, 9 and 13.
        if (packet.size() == 17 && packet[0] == kOpRegister) {
            const std::uint16_t info = m_options.registerInfo;
            std::vector<std::uint8_t> answer;
            Put16(answer, info);
            ::send(connection.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            // Any other info refuses the registration: the library gets the answer, but the
            // connection stays unregistered and is not counted.
            if (info == 0) {
                it->application = true;
                it->applId = Le32(packet.data() + 1);
                // The latest registration becomes the current one. Messages from an earlier
                // connection are still logged, but Handle no longer answers them.
                m_current = connection.fd;
                m_currentId = it->applId;
                m_b3Active = false;
                ++m_registrations;
                m_registerParameters.push_back(
                    {Le32(packet.data() + 5), Le32(packet.data() + 9), Le32(packet.data() + 13)});
                m_changed.notify_all();
            }
            return;
        }
        lock.unlock();
        Control(connection, packet.data(), packet.size());
        return;
    }
    lock.unlock();
    Handle(connection, std::move(packet));
}

// A query is an operation byte and a 32-bit controller number. Other lengths and unknown
// operations get no answer. No lock is needed, as only the constructor sets m_options and the
// lists of connections are not used.
void CapiExchange::Control(Connection& connection, const std::uint8_t* packet, std::size_t length) {
    if (length != 5) return;
    const unsigned controller = Le32(packet + 1);
    std::vector<std::uint8_t> answer;
    const unsigned count = static_cast<unsigned>(m_options.bChannels.size());
    // Controllers are numbered from 1, so controller 1 is bChannels[0].
    const bool known = controller >= 1 && controller <= count;
    switch (packet[0]) {
        case kOpProfile: {
            std::uint8_t profile[64] = {};
            profile[0] = static_cast<std::uint8_t>(count);
            if (known) {
                const unsigned channels = m_options.bChannels[controller - 1];
                // The channel count is split low byte first: 30 channels give 30 and 0.
                profile[2] = static_cast<std::uint8_t>(channels & 0xFF);
                profile[3] = static_cast<std::uint8_t>(channels >> 8);
                profile[8] = 0x03;   // B1: 64 kbit/s HDLC and transparent
                profile[12] = 0x03;  // B2: X.75 and transparent
                profile[13] = 0x02;  // B2: V.120 (bit 9)
                profile[16] = 0x01;  // B3: transparent
            }
            // Controller 0 succeeds and reports just the number of controllers. An unknown number
            // gets 0x2002, with the profile still attached, so the answer is 66 bytes in each
            // case.
            Put16(answer, controller == 0 || known ? 0 : 0x2002);
            answer.insert(answer.end(), profile, profile + sizeof profile);
            break;
        }
        case kOpManufacturer: {
            char text[64] = {};
            // The buffer starts zeroed and its last byte is not written, so the text stays
            // terminated; longer names are cut to 63 characters. The serial number below is cut to
            // 7 in the same way.
            std::strncpy(text, m_options.manufacturer.c_str(), sizeof text - 1);
            Put16(answer, 0);
            answer.insert(answer.end(), text, text + sizeof text);
            break;
        }
        case kOpVersion:
            Put16(answer, 0);
            for (unsigned v : m_options.version) Put32(answer, v);
            break;
        case kOpSerial: {
            char text[8] = {};
            std::strncpy(text, m_options.serial.c_str(), sizeof text - 1);
            Put16(answer, 0);
            answer.insert(answer.end(), text, text + sizeof text);
            break;
        }
        default: return;
    }
    ::send(connection.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

// The caller must hold m_lock. Completes the header, logs the message and then sends it, so the
// log shows it even when no application is registered.
void CapiExchange::SendLocked(std::vector<std::uint8_t> message, const std::vector<std::uint8_t>& data) {
    // The length covers the message without its data. A DATA_B3_IND of 22 bytes with 100 data
    // bytes says 22 but travels as a packet of 122.
    const std::uint16_t length = static_cast<std::uint16_t>(message.size());
    message[0] = static_cast<std::uint8_t>(length & 0xFF);
    message[1] = static_cast<std::uint8_t>(length >> 8);
    message[2] = static_cast<std::uint8_t>(m_currentId & 0xFF);
    message[3] = static_cast<std::uint8_t>(m_currentId >> 8);
    m_messages.push_back({false, message, data});
    m_changed.notify_all();
    if (m_current < 0) return;
    std::vector<std::uint8_t> packet = message;
    packet.insert(packet.end(), data.begin(), data.end());
    ::send(m_current, packet.data(), packet.size(), MSG_NOSIGNAL);
}

void CapiExchange::Handle(Connection& connection, std::vector<std::uint8_t> packet) {
    if (packet.size() < 8) return;
    // The length field separates the message from the data behind it. The minimum keeps a length
    // larger than the packet from reaching past its end.
    const std::size_t length = std::min<std::size_t>(Le16(packet.data()), packet.size());
    Message message{true, std::vector<std::uint8_t>(packet.begin(), packet.begin() + static_cast<long>(length)), {}};
    if (packet.size() > length) message.data.assign(packet.begin() + static_cast<long>(length), packet.end());
    std::lock_guard<std::mutex> lock(m_lock);
    m_messages.push_back(message);
    m_changed.notify_all();
    // Only requests (0x80) of the current application are answered; its responses to indications
    // end here, logged. Below 12 bytes there would be no address to read at offset 8.
    if (connection.fd != m_current || length < 12 || message.subCommand() != 0x80) return;
    const std::uint16_t number = message.number();
    const std::uint32_t address = Le32(message.bytes.data() + 8);
    // A confirmation repeats the number of its request, which is how the application matches the
    // two.
    auto conf = [&](std::uint8_t command, std::uint32_t confAddress, std::uint16_t info) {
        std::vector<std::uint8_t> m = Header(command, 0x81, number, confAddress);
        Put16(m, info);
        SendLocked(std::move(m));
    };
    switch (message.command()) {
        case 0x02:  // CONNECT_REQ
            if (m_script.holdConnectConf) {
                // Kept with number and address, all that ReleaseConnectConf needs to answer it
                // later.
                m_heldConnect.emplace_back(number, address);
                break;
            }
            AnswerConnectLocked(number, address);
            break;
        case 0x82: {  // CONNECT_B3_REQ
            // The confirmation comes first, then at once the indication that the connection is
            // active. The exchange does not wait for the application's response to it.
            conf(0x82, kNcci, 0);
            std::vector<std::uint8_t> m = Header(0x83, 0x82, NextNumberLocked(), kNcci);
            PutStruct(m, {});  // NCPI
            SendLocked(std::move(m));
            m_b3Active = true;
            break;
        }
        case 0x86: {  // DATA_B3_REQ
            // The handle follows the 12 header bytes, a 4-byte data pointer and a 2-byte length:
            // 12 + 4 + 2 = 18.
            const std::uint16_t handle = message.word(18);
            if (m_script.confirmData) {
                std::vector<std::uint8_t> m = Header(0x86, 0x81, number, kNcci);
                Put16(m, handle);
                Put16(m, 0);
                SendLocked(std::move(m));
            } else {
                // ConfirmHeldData sends the confirmation later, and it has to repeat both values.
                m_held.emplace_back(number, handle);
            }
            if (m_script.echoData) {
                // The echo is a new indication with its own number and handle, and it goes out
                // even while the confirmation is held. The data pointer is 0, because the data
                // travels behind the message.
                std::vector<std::uint8_t> m = Header(0x86, 0x82, NextNumberLocked(), kNcci);
                Put32(m, 0);
                Put16(m, static_cast<std::uint16_t>(message.data.size()));
                Put16(m, NextNumberLocked());
                Put16(m, 0);
                SendLocked(std::move(m), message.data);
            }
            break;
        }
        case 0x04: {  // DISCONNECT_REQ
            conf(0x04, address, 0);
            // A data connection that is still up is reported as ended before the call below it.
            // After a DISCONNECT_B3_REQ the flag is already false and this step is skipped.
            if (m_b3Active) {
                std::vector<std::uint8_t> m = Header(0x84, 0x82, NextNumberLocked(), kNcci);
                Put16(m, 0);
                PutStruct(m, {});
                SendLocked(std::move(m));
                m_b3Active = false;
            }
            std::vector<std::uint8_t> m = Header(0x04, 0x82, NextNumberLocked(), address);
            Put16(m, m_script.clearReason);
            SendLocked(std::move(m));
            break;
        }
        case 0x84: {  // DISCONNECT_B3_REQ
            conf(0x84, address, 0);
            std::vector<std::uint8_t> m = Header(0x84, 0x82, NextNumberLocked(), address);
            Put16(m, 0);
            PutStruct(m, {});
            SendLocked(std::move(m));
            m_b3Active = false;
            break;
        }
        case 0x05:  // LISTEN_REQ
            // Without confirmListen the request is logged but stays unanswered.
            if (m_script.confirmListen) conf(0x05, address, 0);
            break;
        default: conf(message.command(), address, 0); break;
    }
}

// Each request uses up one entry of connectConfInfo, and an empty list means success. With {5, 0}
// the first request is refused with 5 and the next is accepted. The caller must hold m_lock.
void CapiExchange::AnswerConnectLocked(std::uint16_t number, std::uint32_t address) {
    std::uint16_t info = 0;
    if (!m_script.connectConfInfo.empty()) {
        info = m_script.connectConfInfo.front();
        m_script.connectConfInfo.pop_front();
    }
    // Success hands out the PLCI that the later messages of the call use; a refusal repeats the
    // address of the request.
    std::vector<std::uint8_t> conf = Header(0x02, 0x81, number, info == 0 ? kPlci : address);
    Put16(conf, info);
    SendLocked(std::move(conf));
    if (info != 0) return;
    // With any other answer the call stays at its confirmation, and the test decides what follows,
    // for example with HangUp.
    if (m_script.answer == Answer::Connect) {
        std::vector<std::uint8_t> m = Header(0x03, 0x82, NextNumberLocked(), kPlci);
        PutStruct(m, {});  // connected number
        PutStruct(m, {});  // connected subaddress
        PutStruct(m, {});  // low layer compatibility
        SendLocked(std::move(m));
    } else if (m_script.answer == Answer::Busy) {
        std::vector<std::uint8_t> m = Header(0x04, 0x82, NextNumberLocked(), kPlci);
        Put16(m, m_script.busyReason);
        SendLocked(std::move(m));
    }
}

void CapiExchange::ReleaseConnectConf() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Cleared under the same lock as the answers, so a request that arrives later is answered
    // directly and after the held ones.
    m_script.holdConnectConf = false;
    for (const auto& [number, address] : m_heldConnect) AnswerConnectLocked(number, address);
    m_heldConnect.clear();
}

// Cuts the connection as if the service had gone away. The descriptor is shut down but not closed,
// because Run may be polling it; Serve closes it and removes the entry when it reads the end.
void CapiExchange::DropApplication() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_current < 0) return;
    // The descriptor stays in the list until the poll sees the end.
    ::shutdown(m_current, SHUT_RDWR);
    m_current = -1;
    m_b3Active = false;
}

std::vector<std::vector<unsigned>> CapiExchange::RegisterParameters() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_registerParameters;
}

void CapiExchange::HangUp(std::uint16_t reason) {
    std::lock_guard<std::mutex> lock(m_lock);
    // As with a request from the application, the data connection ends before the call. The reason
    // is given only in the message for the call.
    if (m_b3Active) {
        std::vector<std::uint8_t> m = Header(0x84, 0x82, NextNumberLocked(), kNcci);
        Put16(m, 0);
        PutStruct(m, {});
        SendLocked(std::move(m));
        m_b3Active = false;
    }
    std::vector<std::uint8_t> m = Header(0x04, 0x82, NextNumberLocked(), kPlci);
    Put16(m, reason);
    SendLocked(std::move(m));
}

void CapiExchange::OfferCall(const std::string& calledNumber, const std::string& callingNumber) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::uint8_t> m = Header(0x02, 0x82, NextNumberLocked(), kOfferedPlci);
    Put16(m, 2);  // CIP: unrestricted digital information
    // The numbers follow their leading type bytes, one for the called number and two for the
    // calling one. Called "123" is thus sent as 04 80 31 32 33, and calling "7" as 03 00 80 37.
    std::vector<std::uint8_t> called{0x80};
    called.insert(called.end(), calledNumber.begin(), calledNumber.end());
    PutStruct(m, called);
    std::vector<std::uint8_t> calling{0x00, 0x80};
    calling.insert(calling.end(), callingNumber.begin(), callingNumber.end());
    PutStruct(m, calling);
    // Parameters are found by position, so each unused one still needs its empty struct, a single
    // 0 byte.
    for (int i = 0; i < 6; ++i) PutStruct(m, {});  // subaddresses, BC, LLC, HLC, additional info
    SendLocked(std::move(m));
}

void CapiExchange::SendData(const std::vector<std::uint8_t>& data) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::uint8_t> m = Header(0x86, 0x82, NextNumberLocked(), kNcci);
    Put32(m, 0);
    // The size field has 16 bits, so one call can carry at most 65535 bytes.
    Put16(m, static_cast<std::uint16_t>(data.size()));
    Put16(m, NextNumberLocked());
    Put16(m, 0);
    SendLocked(std::move(m), data);
}

// Confirms in the order the data arrived. Clearing the list keeps a second call from confirming
// the same handle again.
void CapiExchange::ConfirmHeldData() {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& [number, handle] : m_held) {
        std::vector<std::uint8_t> m = Header(0x86, 0x81, number, kNcci);
        Put16(m, handle);
        Put16(m, 0);
        SendLocked(std::move(m));
    }
    m_held.clear();
}

void CapiExchange::SendRaw(std::vector<std::uint8_t> message) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (message.size() < 8) return;
    const std::size_t length = Le16(message.data());
    std::vector<std::uint8_t> data;
    // Bytes beyond the message's own length field become its data: 30 bytes with a length of 22
    // give a message of 22 and 8 of data. A length of 0, or one not below the size, makes all of
    // it the message. SendLocked then overwrites the length and the application id.
    if (length && length < message.size()) {
        data.assign(message.begin() + static_cast<long>(length), message.end());
        message.resize(length);
    }
    SendLocked(std::move(message), data);
}

std::vector<CapiExchange::Message> CapiExchange::Messages() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Returns a copy, so callers can walk through it while the thread goes on logging.
    return m_messages;
}

std::string CapiExchange::Describe() {
    std::string out;
    char line[64];
    for (const Message& m : Messages()) {
        // "<-" marks a message from the application and "->" one from the exchange, as in "<-
        // 02/80 #1 app 5".
        std::snprintf(line, sizeof line, "%s %02X/%02X #%u app %u\n", m.fromApplication ? "<-" : "->", m.command(),
                      m.subCommand(), m.number(), m.word(2));
        out += line;
    }
    return out;
}

std::vector<CapiExchange::Message> CapiExchange::FromApplication(std::uint8_t command, std::uint8_t subCommand) {
    std::vector<Message> out;
    for (const Message& m : Messages())
        if (m.fromApplication && m.command() == command && m.subCommand() == subCommand) out.push_back(m);
    return out;
}

std::string CapiExchange::ReceivedData() {
    std::string out;
    // Joins the data of the DATA_B3_REQ messages in order of arrival, whether or not they were
    // confirmed.
    for (const Message& m : FromApplication(0x86, 0x80)) out.append(m.data.begin(), m.data.end());
    return out;
}

int CapiExchange::Registrations() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_registrations;
}

bool CapiExchange::WaitForRegistrations(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_lock);
    // Counts since the exchange was made, so it returns at once if the count was reached earlier.
    return m_changed.wait_for(lock, timeout, [&] { return m_registrations >= count; });
}

int CapiExchange::HeldConfirmations() {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_held.size());
}

bool CapiExchange::WaitFor(const std::function<bool(const std::vector<Message>&)>& pred,
                           std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_lock);
    // The predicate runs with m_lock held, so it must not call methods of the exchange that lock,
    // or it would deadlock. It is checked before the first wait, so messages already logged count.
    return m_changed.wait_for(lock, timeout, [&] { return pred(m_messages); });
}

bool CapiExchange::WaitForMessage(std::uint8_t command, std::uint8_t subCommand, std::chrono::milliseconds timeout,
                                  std::size_t count) {
    return WaitFor(
        [&](const std::vector<Message>& all) {
            // Counts over the whole log, so waiting for a second message of the same kind needs a
            // count of 2, not another wait for 1.
            std::size_t n = 0;
            for (const Message& m : all)
                if (m.fromApplication && m.command() == command && m.subCommand() == subCommand) ++n;
            return n >= count;
        },
        timeout);
}

// ---- the sandbox

namespace {

// Returns an empty string on success, otherwise the reason, which becomes the skip text of the
// test. Missing rights for namespaces thus lead to a skip, not a failure.
std::string SetUpChild(bool withModule) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return std::string("cannot make mount and network namespaces: ") + std::strerror(errno);
    // This has to come before the mounts below, which could otherwise spread to the host's mount
    // tree.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return std::string("cannot mount a private /dev/shm: ") + std::strerror(errno);
    const std::string base = TempRoot() + "/capi-sandbox-" + std::to_string(::getpid());
    const std::string home = base + "-home";
    ::mkdir(home.c_str(), 0700);
    {
        // The inner block closes the stream, so the file is complete on disk before the library
        // can read it.
        std::ofstream config(home + "/.capi20rc");
        // With the module, the library is told to take it; otherwise it looks on its own.
        if (withModule) config << "REMOTE mivexchange none 0\n";
    }
    ::setenv("HOME", home.c_str(), 1);
    if (withModule) {
        const std::string modules = base + "-modules";
        ::mkdir(modules.c_str(), 0755);
        const std::string link = modules + "/lib_capi_mod_mivexchange.so.2";
        const std::string target = std::string(MIV_BINARY_DIR) + "/bin/lib_capi_mod_mivexchange.so.2";
        struct stat st{};
        // symlink also succeeds for a target that does not exist, so a missing module has to be
        // noticed here.
        if (::stat(target.c_str(), &st) != 0) return "the exchange module is not built: " + target;
        ::unlink(link.c_str());
        if (::symlink(target.c_str(), link.c_str()) != 0) return std::string("symlink: ") + std::strerror(errno);
        // The bind mount hides the real module folder in this namespace, leaving only what the new
        // folder holds.
        if (::mount(modules.c_str(), MIV_CAPI_MODULE_DIR, nullptr, MS_BIND, nullptr) != 0)
            return std::string("cannot bind the module folder over " MIV_CAPI_MODULE_DIR ": ") + std::strerror(errno);
    }
    return std::string();
}

std::int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// Called from a test's body. In the child it prepares the sandbox and sets inChild, which tells
// the test to run its real steps. In the parent it runs the child to its end, reports a failure
// itself and passes on a skip; with neither flag set, the test has nothing left to do.
CapiSandbox EnterCapiSandbox(bool withExchangeModule) {
    CapiSandbox outcome;
    if (const char* child = std::getenv(kChildVariable); child && std::strcmp(child, "child") == 0) {
        const std::string problem = SetUpChild(withExchangeModule);
        if (!problem.empty()) {
            outcome.skipped = true;
            outcome.why = problem;
            return outcome;
        }
        outcome.inChild = true;
        return outcome;
    }

    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test = std::string(info->test_suite_name()) + "." + info->name();
    int out[2];
    // Both ends close on exec, so the child keeps only the copies made as its standard output and
    // error.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    // Starts the same program again, limited to the test that is running now.
    std::vector<std::string> strings = {"/proc/self/exe", "--gtest_filter=" + test};
    std::vector<char*> argv;
    // The pointers refer into the strings, so the vector must be complete before this loop and
    // unchanged until the spawn. The same holds for the environment below.
    for (std::string& a : strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kChildVariable, std::strlen(kChildVariable)) != 0) environment.emplace_back(*e);
    environment.push_back(std::string(kChildVariable) + "=child");
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    // The parent's write end is closed next; while it stayed open, the read loop would not see the
    // end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        // posix_spawn returns its error code, so the text comes from rc and not from errno.
        ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
        return outcome;
    }
    // The output is read before waitpid, because a child that fills the pipe would block and not
    // exit.
    std::string output;
    const std::int64_t deadline = NowMs() + kChildTimeoutMs;
    bool timedOut = false;
    for (;;) {
        // The deadline covers the whole run, so each poll gets only the time that is left, however
        // often the child writes.
        const std::int64_t left = deadline - NowMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Only a result of 0 is a timeout. Another poll error ends the reading without killing
            // the child.
            timedOut = n == 0;
            break;
        }
        char buffer[4096];
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    // A child that ran out of time is killed first, or the wait below could last as long as the
    // child does.
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        ADD_FAILURE() << "the sandboxed test did not end in time:\n" << output;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the sandboxed test failed (status " << status << "):\n" << output;
    } else if (output.find("[  SKIPPED ] 1 test") != std::string::npos) {
        // A skipped test also exits with status 0, so only the printed summary gives it away.
        outcome.skipped = true;
        // The reason is the line after "Skipped" and its line end, which are 8 characters
        // together.
        const std::size_t at = output.find("Skipped\n");
        outcome.why = at == std::string::npos ? std::string("skipped in the sandbox")
                                              : output.substr(at + 8, output.find('\n', at + 8) - (at + 8));
    }
    return outcome;
}

}  // namespace mivtest
