#pragma once
// The whole road of the connect test as one lab scenario: two user-mode Linux guests on one lab
// segment (a veth pair in the test's network namespace, tests/support/uml_lab.h).
//
//   access-concentrator guest ("ac")            PC guest ("pc")
//   pppoe-server, pppd per session with CHAP    the engine's program (PcProgram), run in a
//     (require-chap, `name` authenticatorName),   network namespace of the guest that holds its
//     the guest login as the only secret          lab interface; the dial-up's pppd that the
//   dnsmasq holding the service host names        engine starts dials the WAN miniport's pty in
//   the front end's responder on UDP 7427         the same kernel
//
// The engine's sockets reach the access network through the dial-up's ppp interface, the
// miniport, conduit B's PPP server, the redirectors, conduit A's PPP client and the PPPoE session,
// as on a user's machine. The access server's own address is serverIp (x.y.z.1, so the front-end
// finder's host 1 of A's /24 is the access server itself), the PC's address clientIp; the access
// server gives its own address as DNS server.
//
// Use:
//
//   MIV_ROAD_REQUIRE();
//   lab::RoadConfig cfg;                         // defaults: every phase succeeds
//   cfg.pcProgram = {lab::RoadLab::ProgramPath("mivlab_pc_connect")};
//   std::string error;
//   auto road = lab::RoadLab::Start(cfg, &error); // boots both guests, waits until both are up
//   ASSERT_TRUE(road) << error;
//   ASSERT_TRUE(road->RunPc(std::chrono::minutes(5), &error)) << error;   // starts the program
//   auto report = road->PcOutput("connect.txt");  // files the program wrote into $MIV_LAB_OUT
//
// The program runs with the engine's settings pointed at the PC guest's tmpfs (registry stores,
// pipes, named objects, private folder, a resolver configuration of its own) and MIV_LAB_OUT set;
// pcEnv adds to them (QT_QPA_PLATFORM=offscreen for the wizard, say). Its standard output and
// error are out/pc.log of the PC guest (PcLog).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/uml_lab.h"

namespace mivtest::lab {

// Why the programs of this build cannot run in a lab guest, or "" when they can: sanitizer
// builds need far more address space than user-mode Linux gives a process (their shadow memory
// alone lies above its top).
std::string GuestProgramsUnavailableReason();

// Skips a test of the road when the lab cannot run here (fails in CI, see MIV_LAB_REQUIRE), and
// skips it in sanitizer builds, whose programs cannot run in a guest.
#define MIV_ROAD_REQUIRE()                                                                   \
    do {                                                                                     \
        MIV_LAB_REQUIRE(true);                                                               \
        const std::string mivRoadWhy = ::mivtest::lab::GuestProgramsUnavailableReason();    \
        if (!mivRoadWhy.empty()) GTEST_SKIP() << mivRoadWhy;                                 \
    } while (0)

enum class DialupPeer {
    Pppd,      // the system's pppd
    Missing,   // no pppd where the engine looks for it
    Refusing,  // a pppd that asks the engine's PPP server to authenticate itself
};

struct RoadConfig {
    // The access concentrator; without it nothing answers a PADI on the segment.
    bool concentrator = true;
    std::string acName = "VEK-LAB-BRAS";
    std::string authenticatorName = "vek-lab-bras";
    // The login the concentrator accepts (with an empty secret); empty: the engine's guest login.
    std::string acceptedLogin;
    std::string serverIp = "10.64.0.1";
    std::string clientIp = "10.64.0.23";
    // The name server on serverIp: dnsmasq with the hosts (empty: the engine's two service
    // hosts at mainHostIp and proxyHostIp), or, when silent, a peer that swallows every query.
    bool dns = true;
    bool dnsSilent = false;
    // When set: an address of the concentrator where nothing listens on port 53 (its kernel
    // refuses each query), which the concentrator's pppd gives as the first DNS server, serverIp
    // as the second.
    std::string refusingDnsIp;
    std::vector<std::pair<std::string, std::string>> hosts;
    std::string mainHostIp = "10.64.1.10";
    std::string proxyHostIp = "10.64.1.11";
    // The front end's responder on UDP 7427 of serverIp; silent when false.
    bool tfep = true;
    std::string tfepIp = "10.64.1.7";
    // The PC.
    DialupPeer dialup = DialupPeer::Pppd;
    bool pcKernelPpp = true;                 // false: the PC's kernel has no PPP
    std::vector<std::string> pcNameServers;  // the resolver configuration's servers
    std::vector<std::string> pcProgram;      // absolute path and arguments
    std::vector<std::string> pcEnv;          // NAME=value
    int pcMemoryMb = 384;
};

class RoadLab {
public:
    // Boots both guests (the concentrator only when configured) and waits until both are up;
    // the PC's program does not run yet. Null with `error` when the road cannot be made.
    static std::unique_ptr<RoadLab> Start(const RoadConfig& config, std::string* error = nullptr);
    ~RoadLab();
    RoadLab(const RoadLab&) = delete;
    RoadLab& operator=(const RoadLab&) = delete;

    // Runs the PC's program and waits for its end. False when it did not end in time or could
    // not start (with the reason and the guests' diagnostics in `error`); its exit status is
    // PcExitStatus().
    bool RunPc(std::chrono::milliseconds timeout, std::string* error = nullptr);
    std::optional<int> PcExitStatus() const { return m_pcExit; }

    // A file the program wrote into MIV_LAB_OUT, and its standard output and error.
    std::optional<std::string> PcOutput(const std::string& name) const;
    std::string PcLog() const;

    Guest* Ac() { return m_ac.get(); }
    Guest& Pc() { return *m_pc; }
    const RoadConfig& Config() const { return m_config; }
    // Console and logs of both guests, for failure messages.
    std::string Diagnostics() const;

    // A program of the build (build/<preset>/bin).
    static std::string ProgramPath(const std::string& name);

private:
    RoadLab() = default;

    RoadConfig m_config;
    std::unique_ptr<NetNamespace> m_ns;
    std::unique_ptr<Guest> m_ac;
    std::unique_ptr<Guest> m_pc;
    std::optional<int> m_pcExit;
};

// What mivlab_pc_connect reported about its runs of MivoryConnect.
struct ConnectReport {
    struct Call {
        int run = 0;
        int phase = 0;          // 1 to 4: the callback
        bool callerThread = false;
        std::uint32_t result = 0;
        std::uint32_t value = 0;
        bool conduit = false;
        bool box = false;
        long ms = 0;            // since the call began
    };
    struct Run {
        int returned = -1;
        long ms = 0;
        long pumpGapMs = 0;       // the longest time the caller's thread went without a pump
        std::uint32_t result = 0;
        std::string text, main, proxy, tfep, own, peer, dns1;
        int port = 0;
        bool untouched = false;   // reserved, second DNS and unused bytes still zero
        std::vector<std::string> chapHosts;
        std::vector<Call> calls;
    };
    std::vector<Run> runs;
    int leftThreads = -1;
    std::string leftProcesses;
    bool done = false;
    std::string error;

    static ConnectReport Parse(const std::string& text);
    // The calls of one phase of a run.
    std::vector<Call> Phase(int run, int phase) const;
};

}  // namespace mivtest::lab
