#pragma once
// The pieces of the L2TP lab: xl2tpd (Debian) started in a network namespace of the test, each
// daemon in a private mount namespace where a small stand-in takes the place of pppd (this kernel
// has no PPP), tcpdump capturing UDP 1701 on the namespace's loopback, and the captured
// messages read back with their times and directions.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace l2tplab {

using Bytes = std::vector<std::uint8_t>;

constexpr int kWaitMs = 20000;

bool WriteFile(const std::string& path, const std::string& text, mode_t mode);
Bytes ReadFile(const std::string& path);

// Why the lab cannot run here (empty when it can).
std::string Missing();

// A daemon's output, kept whole, so that waits for later lines see what came with earlier ones.
class Output {
public:
    explicit Output(int fd) : m_fd(fd) {}
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    bool Wait(const std::string& wanted, int timeoutMs = kWaitMs);
    // Reads what has come without waiting.
    void Poll();
    const std::string& Text() const { return m_text; }

private:
    int m_fd;
    std::string m_text;
};

// One UDP datagram of a capture.
struct Datagram {
    double at = 0;  // seconds, capture clock
    std::uint32_t source = 0;  // IPv4 address, first octet high
    Bytes payload;
};

// The UDP payloads of a capture file (pcap, Ethernet link type, IPv4).
std::vector<Datagram> UdpDatagrams(const Bytes& file);

// A datagram read as L2TP by the engine's framing manager.
struct Message {
    double at = 0;
    bool fromLow = false;  // sent from 127.0.0.1 (the test's other address is 127.0.0.2)
    bool valid = false;
    bool control = false;
    std::int32_t type = -1;  // 1000 for a ZLB
    std::uint16_t tunnel = 0;
    std::uint16_t session = 0;
    std::uint16_t ns = 0;
    std::uint16_t nr = 0;
    Bytes bytes;
    Bytes payload;
    std::string host;
    std::uint16_t assignedTunnel = 0;
    std::uint16_t assignedSession = 0;
    std::uint16_t protocolVersion = 0;
    std::size_t challengeLength = 0;
    std::size_t responseLength = 0;
    std::uint16_t resultCode = 0xFFFF;
    std::uint16_t errorCode = 0xFFFF;
    std::string resultText;
};
std::vector<Message> Read(const std::vector<Datagram>& datagrams);
std::string Summary(const std::vector<Message>& messages);

// tcpdump on the namespace's loopback, writing UDP 1701 into a file.
class Capture {
public:
    Capture(mivtest::NetNamespace& ns, const std::string& file);
    ~Capture();
    bool Ok() const { return m_pid > 0; }
    std::vector<Message> Messages() const;
    // Waits until the messages satisfy the test.
    template <class Done>
    bool WaitUntil(Done done, int timeoutMs = kWaitMs) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (done(Messages())) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            Pause();
        }
    }
    void Stop();

private:
    static void Pause();
    mivtest::NetNamespace& m_ns;
    std::string m_file;
    pid_t m_pid = 0;
};

// The stand-ins for pppd behind xl2tpd, chosen by what the test needs of the call's data.
enum class StandIn {
    Echo,    // writes every byte it reads back: PPP frames come back as they went
    Frames,  // writes a few PPP frames, then (behind an LNS) ends, so that its call closes
};

// The files of the lab in a folder: the stand-ins, the runner, the secrets and pppd options.
struct Lab {
    Lab(const std::string& root, const std::string& secret);
    std::string root;
    std::string secrets;
};

// xl2tpd in the namespace with the configuration given (its [global] section's auth file is
// filled in). The daemon's output is read through Out().
class Xl2tpd {
public:
    Xl2tpd(mivtest::NetNamespace& ns, const Lab& lab, const std::string& name, const std::string& config,
           StandIn standIn = StandIn::Echo);
    ~Xl2tpd();
    bool Ok() const { return m_pid > 0; }
    Output& Out() { return *m_out; }
    pid_t Pid() const { return m_pid; }
    // Writes a command into its control pipe ("d t": disconnect the LAC t).
    bool Control(const std::string& command);
    void Stop();

private:
    mivtest::NetNamespace& m_ns;
    std::string m_control;
    pid_t m_pid = 0;
    Output* m_out = nullptr;
};

// The IPv4 address 127.0.0.x as the engine's IP box takes it (first octet in the low byte).
inline std::uint32_t Loopback(std::uint8_t last) { return 0x7Fu | (static_cast<std::uint32_t>(last) << 24); }

// Sends one UDP datagram from 127.0.0.`from`:`port` to 127.0.0.`to`:`port` through a raw socket
// (on a thread in the namespace, as root), as a forger does: it needs no socket of that address
// and port, so the daemon that has bound them goes on receiving there. With `fromPort`, the
// datagram comes from that port instead.
bool SendForged(const Bytes& payload, std::uint8_t from, std::uint8_t to, std::uint16_t port = 1701,
                std::uint16_t fromPort = 0);

}  // namespace l2tplab
