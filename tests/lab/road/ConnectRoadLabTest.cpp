// The connect test on the whole road (tests/support/road_lab.h): mivorydll.so loaded with dlopen in
// the lab's PC guest runs MivoryConnect against the access concentrator guest, as the wizard
// does, and each row of the connect test's failure table is reproduced there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "ConnectVEK.h"
#include "oxaNames.h"
#include "tests/support/road_lab.h"

namespace {

using namespace std::chrono_literals;
namespace lab = mivtest::lab;
using lab::ConnectReport;

constexpr auto kRunTimeout = 6min;

// The callbacks' values of a phase that carry a failure.
std::vector<std::uint32_t> Failures(const std::vector<ConnectReport::Call>& calls) {
    std::vector<std::uint32_t> failures;
    for (const auto& call : calls)
        if (OxaFailed(call.result)) failures.push_back(call.result);
    return failures;
}

bool HasProgress(const std::vector<ConnectReport::Call>& calls, std::uint32_t value) {
    for (const auto& call : calls)
        if (call.result == OXAResult_ProgressIndication && call.value == value) return true;
    return false;
}

// The fourth callback's values, in order.
std::vector<std::uint32_t> DnsProgress(const ConnectReport& report, int run) {
    std::vector<std::uint32_t> values;
    for (const auto& call : report.Phase(run, 4)) values.push_back(call.value);
    return values;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class ConnectRoad : public testing::Test {
protected:
    // Runs the connect runner in the PC guest on a road of this configuration.
    ConnectReport Run(lab::RoadConfig config, int runs = 1) {
        config.pcProgram = {lab::RoadLab::ProgramPath("mivlab_pc_connect"), "--runs", std::to_string(runs)};
        // The engine's verbose lines show what it made and destroyed.
        config.pcEnv.push_back("OXA_DEBUG_KEY=1");
        std::string error;
        road = lab::RoadLab::Start(config, &error);
        if (!road) {
            ADD_FAILURE() << error;
            return {};
        }
        if (!road->RunPc(kRunTimeout, &error)) {
            ADD_FAILURE() << error;
            return {};
        }
        const ConnectReport report = ConnectReport::Parse(road->PcOutput("connect.txt").value_or(""));
        EXPECT_EQ(road->PcExitStatus().value_or(-1), 0) << road->Diagnostics();
        EXPECT_TRUE(report.done) << report.error << road->Diagnostics();
        return report;
    }

    // Nothing of the test is left once it returned and the engine shut down.
    void ExpectNothingLeft(const ConnectReport& report) {
        EXPECT_EQ(report.leftThreads, 0);
        EXPECT_EQ(report.leftProcesses, "");
        const std::string log = road->PcLog();
        EXPECT_GT(Count(log, "new OXAConduit()"), 0u);
        EXPECT_EQ(Count(log, "new OXAConduit()"), Count(log, "delete OXAConduit()"));
    }

    std::unique_ptr<lab::RoadLab> road;
};

TEST_F(ConnectRoad, AllFourPhasesSucceed) {
    MIV_ROAD_REQUIRE();
    lab::RoadConfig config;
    const ConnectReport report = Run(config, 2);
    ASSERT_TRUE(road);  // a road that did not start leaves nothing to look at
    ASSERT_EQ(report.runs.size(), 2u) << road->Diagnostics();
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE("run " + std::to_string(n));
        const auto& run = report.runs[static_cast<std::size_t>(n - 1)];
        EXPECT_EQ(run.returned, 0);
        EXPECT_EQ(run.result, 0u);
        EXPECT_EQ(run.text, "");
        // The addresses the concentrator's pppd assigned to this run's session.
        const auto assigned = road->Ac()->WaitForEvent("ip-up", 1s);
        ASSERT_TRUE(assigned) << road->Diagnostics();
        EXPECT_EQ(run.own, assigned->Field("remote"));
        EXPECT_EQ(assigned->Field("local"), config.serverIp);
        EXPECT_EQ(run.peer, config.serverIp);
        EXPECT_EQ(run.dns1, config.serverIp);
        EXPECT_EQ(run.tfep, config.tfepIp);
        EXPECT_EQ(run.port, 13784);
        EXPECT_EQ(run.main, config.mainHostIp);
        EXPECT_EQ(run.proxy, config.proxyHostIp);
        EXPECT_TRUE(run.untouched);
        EXPECT_EQ(run.chapHosts, std::vector<std::string>{config.authenticatorName});

        // The first three callbacks see their phases' progress and no failure.
        const auto a = report.Phase(n, 1);
        const auto b = report.Phase(n, 2);
        const auto c = report.Phase(n, 3);
        EXPECT_EQ(Failures(a), std::vector<std::uint32_t>{}) << road->Diagnostics();
        EXPECT_EQ(Failures(b), std::vector<std::uint32_t>{});
        EXPECT_EQ(Failures(c), std::vector<std::uint32_t>{});
        EXPECT_TRUE(HasProgress(a, OXAProgress_PPPoEACFound));
        EXPECT_TRUE(HasProgress(b, OXAProgress_DUNConnected) || HasProgress(b, OXAProgress_IPFilterIPFlowing));
        EXPECT_TRUE(HasProgress(c, OXAProgress_TfepFinderQuerySent));
        EXPECT_TRUE(HasProgress(c, OXAProgress_TfepFinderIPResolved));
        // The fourth: each host's look-up starting, its query sent and its address found.
        EXPECT_EQ(DnsProgress(report, n),
                  (std::vector<std::uint32_t>{OXAProgress_DNSFinderStarting, OXAProgress_DNSFinderQuerySent,
                                              OXAProgress_DNSFinderIPResolved, OXAProgress_DNSFinderStarting,
                                              OXAProgress_DNSFinderQuerySent, OXAProgress_DNSFinderIPResolved}));
        for (const auto& call : report.Phase(n, 4)) {
            EXPECT_TRUE(call.callerThread);
            EXPECT_EQ(call.result, OXAResult_ProgressIndication);
            EXPECT_FALSE(call.conduit || call.box);
        }
    }
    ExpectNothingLeft(report);
}

// ---- the failure table, row by row

struct FailureRow {
    const char* name;
    void (*configure)(lab::RoadConfig& config);
    // What the record holds afterwards.
    std::uint32_t code;       // 0: none written
    const char* text;         // "" : none written
    bool stepOneAddresses;    // own, peer and first DNS server written
    bool tfep;                // the front end's address and port written
    const char* main;         // "" : not resolved
    const char* proxy;
    // Which callback (1 to 3) sees the failure that ended the test, and a result among its
    // failures (0: any); 0 when none fails.
    int failingPhase;
    std::uint32_t failure;
    std::vector<std::uint32_t> dns;  // the fourth callback's values
    // The failing phase hears that failure alone, and phase 1's PPP starts once.
    bool causeOnly = false;
};

void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

constexpr std::uint32_t kStarting = OXAProgress_DNSFinderStarting;
constexpr std::uint32_t kSent = OXAProgress_DNSFinderQuerySent;
constexpr std::uint32_t kResolved = OXAProgress_DNSFinderIPResolved;

const FailureRow kFailureRows[] = {
    {"NoConcentrator", [](lab::RoadConfig& c) { c.concentrator = false; }, 0, "", false, false, "", "", 1,
     OXAResult_PPPoEDiscoveryTimedOut, {}},
    {"LoginRefused",
     [](lab::RoadConfig& c) { c.acceptedLogin = "vekdsl1/dsl.adl.other.00010002000300040005DE0006.0001.test"; }, 0,
     "", false, false, "", "", 1, OXAResult_PPPAuthenticationFailed, {}, true},
    // Without pppd the miniport is not there either.
    {"DialupClientMissing", [](lab::RoadConfig& c) { c.dialup = lab::DialupPeer::Missing; },
     OXAResult_DorvWanAdapterTapiDeviceNotFound, "Schritt 2 : WAN Sitzung fehlgeschlagen", true, false, "", "", 2,
     OXAResult_DorvWanAdapterTapiDeviceNotFound, {}},
    // A pppd that wants the engine's PPP server to authenticate itself gets a refusal.
    {"DialupClientRefuses", [](lab::RoadConfig& c) { c.dialup = lab::DialupPeer::Refusing; },
     OXAResult_PPPAuthenticationFailed, "Schritt 2 : WAN Sitzung fehlgeschlagen", true, false, "", "", 2,
     OXAResult_PPPAuthenticationFailed, {}},
    {"FrontEndSilent", [](lab::RoadConfig& c) { c.tfep = false; }, OXAResult_TfepFinderUnavailable,
     "Schritt 3 : TFep Sitzung fehlgeschlagen", true, false, "", "", 3, OXAResult_TfepFinderUnavailable, {}},
    {"ProxyHostMissing",
     [](lab::RoadConfig& c) {
         c.hosts = {{OxaServiceMainHost(), c.mainHostIp}};
     },
     0, "", true, true, "main", "", 0, 0, {kStarting, kSent, kResolved, kStarting, kSent}},
    {"NameServerSilent", [](lab::RoadConfig& c) { c.dnsSilent = true; }, 0, "", true, true, "", "", 0, 0,
     {kStarting, kSent, kStarting, kSent}},
    // The concentrator's first DNS server refuses (nothing listens there); the second, its
    // dnsmasq, reaches the PC's list through its resolver configuration (the dial-up hands on
    // only the first server).
    {"FirstNameServerRefuses",
     [](lab::RoadConfig& c) {
         c.refusingDnsIp = "10.64.0.53";
         c.pcNameServers = {c.serverIp};
     },
     0, "", true, true, "main", "proxy", 0, 0, {kStarting, kSent, kResolved, kStarting, kSent, kResolved}},
};

class ConnectRoadFailure : public ConnectRoad, public testing::WithParamInterface<FailureRow> {};

TEST_P(ConnectRoadFailure, IsReportedAsTheTableSays) {
    MIV_ROAD_REQUIRE();
    const FailureRow& row = GetParam();
    lab::RoadConfig config;
    row.configure(config);
    const ConnectReport report = Run(config);
    ASSERT_TRUE(road);  // a road that did not start leaves nothing to look at
    ASSERT_EQ(report.runs.size(), 1u) << road->Diagnostics();
    const auto& run = report.runs[0];
    EXPECT_EQ(run.returned, 0);
    EXPECT_EQ(run.text, row.text) << road->Diagnostics();
    if (row.code != 0) {
        EXPECT_EQ(run.result, row.code);
    } else if (*row.text) {
        EXPECT_TRUE(OxaFailed(run.result)) << std::hex << run.result;
    } else {
        EXPECT_EQ(run.result, 0u);
    }
    EXPECT_EQ(run.own.empty(), !row.stepOneAddresses);
    EXPECT_EQ(run.peer, row.stepOneAddresses ? config.serverIp : "");
    const std::string dns1 = config.refusingDnsIp.empty() ? config.serverIp : config.refusingDnsIp;
    EXPECT_EQ(run.dns1, row.stepOneAddresses ? dns1 : "");
    EXPECT_EQ(run.tfep, row.tfep ? config.tfepIp : "");
    EXPECT_EQ(run.port, row.tfep ? 13784 : 0);
    EXPECT_EQ(run.main, std::string(row.main) == "main" ? config.mainHostIp : "");
    EXPECT_EQ(run.proxy, std::string(row.proxy) == "proxy" ? config.proxyHostIp : "");
    EXPECT_TRUE(run.untouched);

    // The failure reaches its phase's callback; no other phase hears of one.
    for (int phase = 1; phase <= 3; ++phase) {
        SCOPED_TRACE("phase " + std::to_string(phase));
        const auto failures = Failures(report.Phase(1, phase));
        if (phase != row.failingPhase) {
            EXPECT_EQ(failures, std::vector<std::uint32_t>{}) << road->Diagnostics();
        } else {
            ASSERT_FALSE(failures.empty()) << road->Diagnostics();
            if (row.failure != 0) {
                EXPECT_NE(std::find(failures.begin(), failures.end(), row.failure), failures.end())
                    << road->Diagnostics();
            }
            // The concentrator's hang-up after it refused the login is no failure of its own.
            if (row.causeOnly) {
                EXPECT_EQ(failures, std::vector<std::uint32_t>{row.failure}) << road->Diagnostics();
            }
        }
    }
    if (row.causeOnly) {
        std::size_t starts = 0;
        for (const auto& call : report.Phase(1, 1))
            if (call.result == OXAResult_ProgressIndication && call.value == OXAProgress_PPPStarting) ++starts;
        EXPECT_EQ(starts, 1u) << road->Diagnostics();
    }
    // Phases after the failing one do not run.
    if (row.failingPhase == 1) {
        EXPECT_TRUE(report.Phase(1, 2).empty());
    }
    if (row.failingPhase >= 1 && row.failingPhase <= 2) {
        EXPECT_TRUE(report.Phase(1, 3).empty());
    }
    EXPECT_EQ(DnsProgress(report, 1), row.dns);
    if (!config.refusingDnsIp.empty()) {
        // Each look-up asks the refusing server, leaves it when its query is refused, and asks
        // the next one.
        const std::string log = road->PcLog();
        for (const std::string& host : {OxaServiceMainHost(), OxaServiceProxyHost()}) {
            SCOPED_TRACE(host);
            const std::size_t first = log.find("query " + config.refusingDnsIp + " for " + host);
            const std::size_t refused = log.find("the link to the server broke", first);
            const std::size_t next = log.find("query " + config.serverIp + " for " + host, first);
            ASSERT_NE(first, std::string::npos) << road->Diagnostics();
            EXPECT_LT(refused, next) << road->Diagnostics();
            EXPECT_NE(next, std::string::npos);
        }
    }
    ExpectNothingLeft(report);
}

INSTANTIATE_TEST_SUITE_P(Rows, ConnectRoadFailure, testing::ValuesIn(kFailureRows),
                         [](const testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

}  // namespace
