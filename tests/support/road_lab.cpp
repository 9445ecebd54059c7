/*
 * Builds a two-guest lab in a network namespace, runs one program in the PC guest and parses the
 * report such a program writes. Start turns a RoadConfig into two guest configurations, boots the
 * guests and returns the lab only once each booted guest is ready. RunPc then starts the PC's
 * program and waits for its end, and the output readers fetch what it left behind. ConnectReport
 * stands apart from the guests: it works on text alone and sorts the report's lines by run.
 */
#include "road_lab.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ConnectVEK.h"

namespace mivtest::lab {
namespace {

using namespace std::chrono_literals;

constexpr auto kBootTimeout = 120s;
constexpr const char* kPcScript = MIV_SOURCE_DIR "/tests/lab/guest/pc-engine.sh";
constexpr int kTfepPort = 7427;
constexpr int kDnsPort = 53;

// Callers may pass a null error pointer when they do not want the reason.
void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// Takes digits with or without a leading 0x: "1f" gives 31. Text that does not begin with a
// hexadecimal number gives 0.
std::uint32_t ParseHex(const std::string& text) { return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 16)); }

}  // namespace

std::string GuestProgramsUnavailableReason() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return "programs built with sanitizers cannot run in user-mode Linux (too little address space)";
#else
    return "";
#endif
}

std::string RoadLab::ProgramPath(const std::string& name) { return std::string(MIV_BINARY_DIR) + "/bin/" + name; }

// A failing step returns null and drops the partly built lab, so the destructor also runs with one
// guest or none.
std::unique_ptr<RoadLab> RoadLab::Start(const RoadConfig& config, std::string* error) {
    std::unique_ptr<RoadLab> road(new RoadLab());
    road->m_config = config;
    // The tests run from the outside in: a list with an entry, an entry with a character, then
    // that character. Each one makes the next index valid.
    if (config.pcProgram.empty() || config.pcProgram[0].empty() || config.pcProgram[0][0] != '/') {
        SetError(error, "the PC's program must be an absolute path");
        return nullptr;
    }
    road->m_ns = std::make_unique<NetNamespace>();
    NetNamespace& ns = *road->m_ns;
    if (!ns.Ok()) {
        SetError(error, "namespace: " + ns.Error());
        return nullptr;
    }
    // The lab segment: one veth pair, an end for each guest.
    if (!ns.AddVethPair("lab-ac", "lab-pc") || !SilenceIpv6(ns, {"lab-ac", "lab-pc"})) {
        SetError(error, "lab segment: " + ns.Error());
        return nullptr;
    }

    const std::string login = config.acceptedLogin.empty() ? OxaGuestLoginName() : config.acceptedLogin;
    std::string why;
    if (config.concentrator) {
        GuestConfig ac;
        ac.name = "road-ac";
        ac.role = Role::AccessConcentrator;
        ac.interface = "lab-ac";
        ac.ac.acName = config.acName;
        ac.ac.auth = Auth::Chap;
        ac.ac.authenticatorName = config.authenticatorName;
        ac.ac.secrets = {{login, "*", "", "*"}};
        ac.ac.localIp = config.serverIp;
        ac.ac.remoteIpStart = config.clientIp;
        ac.ac.msDns = {config.serverIp};
        // With dnsSilent the silent responder started below takes port 53, so dnsmasq must stay
        // off: the two would compete for the same port.
        ac.dns.enabled = config.dns && !config.dnsSilent;
        if (!config.refusingDnsIp.empty()) {
            ac.ac.msDns = {config.refusingDnsIp, config.serverIp};
            // dnsmasq binds only these addresses (the sessions' serverIp as they come up), so the
            // refusing address, added after it started, has no socket on port 53.
            ac.dns.options = {"--bind-dynamic", "--listen-address=127.0.0.1", "--listen-address=" + config.serverIp};
            ac.extraScript += "ip addr add " + config.refusingDnsIp + "/32 dev lo || fail 'refusing DNS address'\n";
        }
        ac.dns.hosts = config.hosts;
        if (ac.dns.hosts.empty())
            ac.dns.hosts = {{OxaServiceMainHost(), config.mainHostIp}, {OxaServiceProxyHost(), config.proxyHostIp}};
        // The responder runs whether or not the front end is to answer. With --silent it still
        // holds the UDP port, so a query goes unanswered instead of being refused by the kernel,
        // and the client has to run into its own timeout.
        const std::string responder = ProgramPath("mivlab_udp_responder");
        if (config.tfep)
            ac.daemons.push_back({"tfep", {responder, "--port", std::to_string(kTfepPort), "--tfep", config.tfepIp},
                                  kTfepPort, true});
        else
            ac.daemons.push_back(
                {"tfep", {responder, "--port", std::to_string(kTfepPort), "--silent"}, kTfepPort, true});
        if (config.dnsSilent)
            ac.daemons.push_back(
                {"dns-silent", {responder, "--port", std::to_string(kDnsPort), "--silent"}, kDnsPort, true});
        road->m_ac = Guest::Boot(ns, ac, &why);
        if (!road->m_ac) {
            SetError(error, "access concentrator: " + why);
            return nullptr;
        }
    }

    GuestConfig pc;
    pc.name = "road-pc";
    pc.role = Role::Idle;
    pc.interface = "lab-pc";
    pc.memoryMb = config.pcMemoryMb;
    pc.kernelPpp = config.pcKernelPpp;
    std::vector<std::string> args = {"/bin/sh", kPcScript};
    for (const std::string& server : config.pcNameServers) {
        args.push_back("--nameserver");
        args.push_back(server);
    }
    args.push_back("--pppd");
    switch (config.dialup) {
        case DialupPeer::Pppd: args.push_back("default"); break;
        case DialupPeer::Missing: args.push_back("missing"); break;
        case DialupPeer::Refusing: args.push_back("refusing"); break;
    }
    for (const std::string& variable : config.pcEnv) {
        // An entry stands between the options and the program's path, so it must not look like
        // either. "A=1" passes; "A", "=1" and "-A=1" are turned down. An empty entry already fails
        // the search for '=', before its first character is looked at.
        if (variable.find('=') == std::string::npos || variable[0] == '=' || variable[0] == '-') {
            SetError(error, "bad PC environment entry '" + variable + "'");
            return nullptr;
        }
        args.push_back(variable);
    }
    args.insert(args.end(), config.pcProgram.begin(), config.pcProgram.end());
    // The closing false keeps the program from starting with the guest, unlike the concentrator's
    // daemons. RunPc starts it later under the same name, "pc".
    pc.daemons.push_back({"pc", args, 0, false});
    road->m_pc = Guest::Boot(ns, pc, &why);
    if (!road->m_pc) {
        SetError(error, "PC: " + why);
        return nullptr;
    }

    // The waits come after both Boot calls, so the guests can come up side by side. Each wait has
    // its own limit of 120 seconds.
    if (road->m_ac && !road->m_ac->WaitReady(kBootTimeout, &why)) {
        SetError(error, "access concentrator: " + why);
        return nullptr;
    }
    if (!road->m_pc->WaitReady(kBootTimeout, &why)) {
        SetError(error, "PC: " + why);
        return nullptr;
    }
    return road;
}

RoadLab::~RoadLab() {
    // MIV_LAB_SAVE_DIR keeps the guests' logs for a look after the test.
    if (const char* folder = std::getenv("MIV_LAB_SAVE_DIR"); folder && *folder == '/') {
        // Copies one output file while the guest still exists; a null guest or an output that is
        // not there leaves no file. The prefix is needed because both guests have a pppd.log.
        auto save = [folder](Guest* guest, const char* prefix, const char* name) {
            if (!guest) return;
            if (auto text = guest->ReadOutput(name)) {
                std::ofstream out(std::string(folder) + "/" + prefix + name);
                out << *text;
            }
        };
        for (const char* name : {"pc.log", "connect.txt", "pppd.log"}) save(m_pc.get(), "pc-", name);
        for (const char* name : {"pppd.log", "pppoe-server.log", "dnsmasq.log", "tfep.log"}) save(m_ac.get(), "ac-", name);
        std::ofstream console(std::string(folder) + "/consoles.txt");
        if (m_ac) console << m_ac->Console() << "\n";
        if (m_pc) console << m_pc->Console() << "\n";
    }
    // The guests go before their segment.
    m_pc.reset();
    m_ac.reset();
    m_ns.reset();
}

// True means only that the program ended; a failing exit status still gives true and is left in
// m_pcExit for the caller to check. Works only on a lab that Start returned, since m_pc is used
// without a test.
bool RoadLab::RunPc(std::chrono::milliseconds timeout, std::string* error) {
    if (!m_pc->StartDaemon("pc")) {
        SetError(error, "the PC's program could not be started\n" + Diagnostics());
        return false;
    }
    m_pcExit = m_pc->WaitDaemonExit("pc", timeout);
    if (!m_pcExit) {
        SetError(error, "the PC's program did not end in time\n" + Diagnostics());
        return false;
    }
    return true;
}

std::optional<std::string> RoadLab::PcOutput(const std::string& name) const { return m_pc->ReadOutput(name); }

std::string RoadLab::PcLog() const { return m_pc->ReadOutput("pc.log").value_or(""); }

std::string RoadLab::Diagnostics() const {
    std::string text;
    if (m_ac) text += "==== access concentrator\n" + m_ac->Diagnostics() + "\n";
    if (m_pc) {
        // A log of 100000 bytes, for example, is cut to "..." and its last 60000 bytes.
        std::string log = PcLog();
        // The engine's log can be long: its end says most.
        if (log.size() > 60000) log = "...\n" + log.substr(log.size() - 60000);
        text += "==== PC\n" + m_pc->Console() + "\n==== PC program\n" + log + "\n";
    }
    return text;
}

// Reads one record per line, and the first word tells its kind. Lines of an unknown kind and
// unknown run fields are skipped, and what the text does not mention keeps its default, such as -1
// for a run's return value.
ConnectReport ConnectReport::Parse(const std::string& text) {
    ConnectReport report;
    std::istringstream in(text);
    std::string line;
    // Finds run n, counted from 1, and makes it when needed: if run 3 is named first, runs 1 and 2
    // appear with their defaults. A number below 1, or one that could not be read, counts as run
    // 1. The reference holds only until the list grows again, so it is used at once.
    auto runAt = [&report](int n) -> Run& {
        if (n < 1) n = 1;
        if (report.runs.size() < static_cast<std::size_t>(n)) report.runs.resize(static_cast<std::size_t>(n));
        return report.runs[static_cast<std::size_t>(n - 1)];
    };
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "run") {
            int n = 0;
            std::string field;
            words >> n >> field;
            std::string value;
            std::getline(words, value);
            // The stream stops before the blank after the field name, and getline takes it along.
            // Only that one blank goes, so "run 1 text two words" yields "two words" with its
            // inner spaces kept.
            if (!value.empty() && value[0] == ' ') value.erase(0, 1);
            Run& run = runAt(n);
            if (field == "return") run.returned = std::atoi(value.c_str());
            else if (field == "ms") run.ms = std::atol(value.c_str());
            else if (field == "pump-gap-ms") run.pumpGapMs = std::atol(value.c_str());
            else if (field == "result") run.result = ParseHex(value);
            else if (field == "text") run.text = value;
            else if (field == "main") run.main = value;
            else if (field == "proxy") run.proxy = value;
            else if (field == "tfep") run.tfep = value;
            else if (field == "own") run.own = value;
            else if (field == "peer") run.peer = value;
            else if (field == "dns1") run.dns1 = value;
            else if (field == "port") run.port = std::atoi(value.c_str());
            else if (field == "untouched") run.untouched = value == "1";
        } else if (kind == "call") {
            // The fields are told apart by position, so none may be left out. "call 1 2 caller 0
            // 1f conduit - 0 35" becomes run 1, phase 2, on the caller's thread, result 0, value
            // 31, conduit true, box false, 35 ms. The event number is read only to reach the time
            // behind it.
            Call call;
            std::string thread, result, value, conduit, box;
            int event = 0;
            words >> call.run >> call.phase >> thread >> result >> value >> conduit >> box >> event >> call.ms;
            call.callerThread = thread == "caller";
            call.result = ParseHex(result);
            call.value = ParseHex(value);
            call.conduit = conduit == "conduit";
            call.box = box == "box";
            runAt(call.run).calls.push_back(call);
        } else if (kind == "chaphosts") {
            int n = 0;
            words >> n;
            std::string host;
            std::getline(words, host);
            if (!host.empty() && host[0] == ' ') host.erase(0, 1);
            runAt(n).chapHosts.push_back(host);
        } else if (kind == "left") {
            std::string what;
            words >> what;
            if (what == "threads") {
                words >> report.leftThreads;
            } else if (what == "processes") {
                std::getline(words, report.leftProcesses);
                if (!report.leftProcesses.empty() && report.leftProcesses[0] == ' ') report.leftProcesses.erase(0, 1);
            }
        } else if (kind == "done") {
            // Stays false when the text breaks off before its last record, which tells a cut
            // report from a whole one.
            report.done = true;
        } else if (kind == "error") {
            // Keeps the whole line, the word "error" included; a later error line replaces an
            // earlier one.
            report.error = line;
        }
    }
    return report;
}

std::vector<ConnectReport::Call> ConnectReport::Phase(int run, int phase) const {
    std::vector<Call> calls;
    // A run the report does not hold gives an empty list, so a test can count calls without
    // checking the run first.
    if (run < 1 || static_cast<std::size_t>(run) > runs.size()) return calls;
    for (const Call& call : runs[static_cast<std::size_t>(run - 1)].calls)
        if (call.phase == phase) calls.push_back(call);
    return calls;
}

}  // namespace mivtest::lab
