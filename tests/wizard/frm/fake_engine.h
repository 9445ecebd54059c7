#pragma once
// A fake engine behind the wizard's window: the environment, boot and adapter checks answer from
// a scenario, the wizard's own ping and connect executors call the engine through the entry
// points bound in MivGlobal, and the engine's four entry points answer from the scenario. Like the
// real engine, the fake pumps the calling thread's messages while its tests "run", reports the
// connect test's phases from threads of its own and writes the CHAP host file.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace fake {

struct Adapter {
    std::string name;
    bool mediaConnected = true;
};

struct Ping {
    int ret = 0;                       // what MivoryPingLAC returns
    std::uint32_t code = 0;            // the record's result code
    std::string concentrator = "vek-bras-frankfurt-01";
    std::uint8_t mac[6] = {0x00, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E};
    std::string adapter;               // the adapter that heard the answer
};

// One phase report: the phase (1-4), the result (2 progress, or a failure) and its value.
struct Report {
    int phase;
    std::uint32_t result;
    std::uint32_t value;
};

struct Connect {
    int ret = 0;
    std::vector<Report> fromThreads;   // sent from two engine threads in turns, in this order
    std::vector<Report> fromCaller;    // sent on the calling thread, after the threads
    std::string ownAddress = "10.64.0.17", peerAddress = "10.64.0.1", dns1 = "10.64.0.2";
    std::string tfepAddress = "10.64.0.20";
    std::int32_t tfepPort = 13784;
    std::string mainHost = "10.64.1.10", proxyHost = "10.64.1.11";
};

struct Scenario {
    int bootStatus = 1;                     // 1 success, 2 refused with the reasons below
    std::vector<std::string> bootReasons;
    bool networkReachable = false;
    bool wanDriverFound = true;
    bool appInitOk = true;
    bool adapterOk = true;
    std::vector<Adapter> active = {{"Intel(R) PRO/1000 MT (eth0)", true}, {"Realtek RTL8139 (eth1)", true}};
    std::vector<Adapter> deactivated = {{"Broadcom NetXtreme (eth2)", false}};
    std::deque<Ping> pings;                 // one per ping; an empty queue answers "time-out"
    std::deque<Connect> connects;           // one per connect test; an empty queue passes
    // Run on the calling thread while the engine waits inside a ping or a connect test, after
    // the reports sent so far were pumped.
    std::function<void()> duringPing;
    std::function<void()> duringConnect;
    // The wizard's own adapter detection instead of the two lists above: it reads the packet
    // driver's adapters of the calling thread's network namespace. Looked at on each detection.
    bool ownAdapterDetection = false;
    // Start-up, ping and shut-down run the engine that the test program links (the ping then
    // reads the adapters of the calling thread's network namespace); they are still counted as
    // calls, and duringPing does not run.
    bool inProcessEngine = false;
};

// What the engine was asked, in order: "Startup", "Shutdown", "PingLAC", "Connect",
// "Connect returned". nested counts the calls made into the engine while a ping or a connect
// test of it still ran (the window entered it again from an event that the engine's pumping let
// through); the fake answers such a call without running the scenario's hooks again.
struct Calls {
    std::vector<std::string> log;
    int nested = 0;
    int Count(const std::string& name) const;
};

// A scenario in which every check passes, and the progress reports of a real test.
Scenario Passing();
Connect PassingConnect();

// Sets MivExecutors() to the fake's executors over the scenario (kept by reference) and clears
// the record of calls. Uninstall empties MivExecutors() again.
void Install(Scenario& scenario);
void Uninstall();
const Calls& EngineCalls();

}  // namespace fake
