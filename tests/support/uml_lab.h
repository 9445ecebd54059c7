#pragma once
// The lab: real PPP peers (pppd, pppoe-server, dnsmasq) in user-mode Linux guests, for tests that
// run as root. This machine's kernel has no PPP; Debian's user-mode-linux kernel has, and boots in
// about two seconds with the host's root as its root file system.
//
// How a guest is kept from harming the host:
//   - Its host processes run in a mount namespace of their own in which every mount is
//     read-only, so nothing the guest does through hostfs can write a host file. The only
//     writable place is a tmpfs that exists only in that namespace (the guest's lab folder with
//     its configuration, secrets and logs, and the kernel's memory file).
//   - Inside the guest, root is mounted read-only (a guest that remounts it still cannot write:
//     see above) and every place a daemon writes (/run, /tmp, /var/tmp, /var/log, /etc/ppp) is
//     a tmpfs of the guest kernel.
//   - Its network is one veth end in a network namespace that the test created; nothing else.
//   - Its host processes run in a PID namespace of their own, whose first process dies with the
//     thread that booted the guest: when a test ends, fails, crashes or is killed, every process
//     of its guests ends, and with them its mount namespace and tmpfs. What is left on the host
//     after a kill is an empty folder /tmp/miv-lab.<pid>.*, which the next boot removes (the
//     network namespace is NetNamespace's, which cleans up after dead tests the same way).
//
// Typical use:
//
//   MIV_LAB_REQUIRE();                          // skips (fails in CI) when the lab cannot run
//   mivtest::NetNamespace ns;                   // tests/support/netns.h
//   ASSERT_TRUE(ns.Ok() && ns.AddVethPair("lab-ac", "lab-host")) << ns.Error();
//   lab::GuestConfig cfg;
//   cfg.role = lab::Role::AccessConcentrator;
//   cfg.interface = "lab-ac";
//   cfg.ac.acName = "VEK-LAB";
//   cfg.ac.secrets = {{"guest@lab", "*", "guest"}};
//   std::string error;
//   auto ac = lab::Guest::Boot(ns, cfg, &error);
//   ASSERT_TRUE(ac && ac->WaitReady(std::chrono::seconds(45), &error)) << error;
//   ... talk PPPoE on "lab-host" from a thread inside the namespace (ns.RunInThread) ...
//
// Guests boot in the background: boot several, then wait for each. A guest must be booted and
// destroyed on a thread that lives at least as long as the guest (the test's own thread): its
// processes are bound to that thread's life.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"

namespace mivtest::lab {

// Why the lab cannot run on this machine, or "" when it can: root, /usr/bin/linux.uml and its
// modules, pppd, pppoe-server and pppoe; dnsmasq too when `withDnsmasq`.
std::string UnavailableReason(bool withDnsmasq = false);

// True when the environment says this is a CI run (CI set and not "false" or "0"). There, the
// lab must run, so tests that cannot use it fail instead of skipping.
bool InCi();

// Skips the test with the reason when the lab cannot run here; fails it in CI.
#define MIV_LAB_REQUIRE(...)                                                              \
    do {                                                                                  \
        const std::string mivLabWhy = ::mivtest::lab::UnavailableReason(__VA_ARGS__);    \
        if (!mivLabWhy.empty()) {                                                         \
            if (::mivtest::lab::InCi()) FAIL() << "the lab must run in CI: " << mivLabWhy; \
            GTEST_SKIP() << "lab not available: " << mivLabWhy;                           \
        }                                                                                 \
    } while (0)

// Turns IPv6 off on devices of a namespace, so that the wire carries only what the test and its
// guests send (no router solicitations, DAD or MLD reports). False when a device is unknown.
bool SilenceIpv6(const NetNamespace& ns, const std::vector<std::string>& devices);

enum class Role {
    AccessConcentrator,  // pppoe-server with pppd as the server of each session
    PppoeClient,         // pppd with the rp-pppoe plugin, dialling an access concentrator
    DialupClient,        // pppd on the guest's serial line, whose other end the test holds
    Idle,                // nothing but the guest's extra script
};

enum class Auth { Chap, Pap, None };

// One line of pppd's pap-secrets / chap-secrets.
struct Secret {
    std::string client;
    std::string server = "*";
    std::string secret;
    std::string addresses = "*";
};

struct AccessConcentratorConfig {
    std::string acName = "lab-ac";            // AC-Name of the PADOs
    std::vector<std::string> serviceNames;    // offered services; the first is the default
    Auth auth = Auth::Chap;                   // what pppd asks of the client
    std::string authenticatorName = "lab-ac"; // pppd's `name`: the CHAP challenge's name
    std::vector<Secret> secrets;              // the accepted logins
    std::vector<std::string> msDns;           // up to two DNS addresses given by IPCP
    std::string localIp = "10.64.0.1";        // the server end of every session
    std::string remoteIpStart = "10.64.0.2";  // the first client address
    int maxSessions = 4;
    int lcpEchoInterval = 0;                  // seconds; 0 sends no echo requests
    int lcpEchoFailure = 3;
    std::vector<std::string> extraPppdOptions;  // option lines added to the server's options
};

// dnsmasq in the guest, answering only the names given here and nothing else (no upstream).
struct DnsConfig {
    bool enabled = false;
    std::vector<std::pair<std::string, std::string>> hosts;  // name -> IPv4 address
    std::vector<std::string> options;  // more of dnsmasq's options ("--listen-address=..."), each "--..."
};

struct PppoeClientConfig {
    std::string user;
    std::string password;                     // goes to the guest's tmpfs secrets, nowhere else
    std::string serviceName;                  // empty: any
    std::string acName;                       // empty: any
    std::vector<std::string> extraPppdOptions;
};

struct DialupClientConfig {
    std::string user;
    std::string password;                     // goes to the guest's tmpfs secrets, nowhere else
    // The host end of the guest's serial line /dev/ttyS0. -1: the launcher makes a pty pair, puts
    // its slave in raw mode for the guest and hands out the master (Guest::SerialFd). Otherwise
    // the caller's descriptor (a pty slave, a socket) is given to the guest as it is; the caller
    // keeps its own copy.
    int serialFd = -1;
    std::vector<std::string> extraPppdOptions;
};

// A program of the guest's beyond its role's (a fixture of the test), started after them like
// them: its output goes to out/<name>.log and its end is reported as "exit <name> <status>".
struct Daemon {
    std::string name;               // [A-Za-z0-9-], up to 32; not one of the role's daemons
    std::vector<std::string> args;  // the program (an absolute path) and its arguments
    int udpPort = 0;                // when set, the guest is ready only once the port is bound
    bool startAtBoot = true;        // false: it starts on Guest::StartDaemon
};

struct GuestConfig {
    std::string name = "lab";                 // the guest's host name; [A-Za-z0-9-], up to 32
    Role role = Role::Idle;
    std::string interface;                    // veth end (in the namespace) for vec0; "": none
    std::string mac;                          // the guest's MAC address; empty: a random one
    int memoryMb = 96;
    AccessConcentratorConfig ac;
    PppoeClientConfig pppoeClient;
    DialupClientConfig dialup;
    DnsConfig dns;
    std::vector<Daemon> daemons;
    // More kernel modules, by name with their dependencies (e.g. "l2tp_ppp"); PPP, PPP on ttys
    // and PPPoE are there unless kernelPpp is false.
    std::vector<std::string> extraModules;
    // false: a kernel without PPP, as some machines have: no PPP module and no /dev/ppp.
    bool kernelPpp = true;
    // sh text that the guest sources after its daemons are up and before it reports ready. It may
    // report with `say <event> <words>`; $LAB/out is where files for ReadOutput go.
    std::string extraScript;
};

// A "@@LAB" line of the guest's console.
struct Event {
    std::string name;   // first word: ready, exit, ip-up, failed, halted, ...
    std::string words;  // the rest of the line
    // Value of a "key=value" word of `words`, or "" when there is none.
    std::string Field(const std::string& key) const;
};

// One user-mode Linux guest. Destroying it kills the guest at once (a guest keeps nothing worth
// a clean shutdown) and removes everything it had.
class Guest {
public:
    // Starts the guest and returns at once; `ns` (the test's network namespace, in which
    // `config.interface` is) may be null for a guest without network. Null when the guest
    // cannot be started; `error` says why.
    static std::unique_ptr<Guest> Boot(const NetNamespace* ns, const GuestConfig& config,
                                       std::string* error = nullptr);
    static std::unique_ptr<Guest> Boot(const NetNamespace& ns, const GuestConfig& config,
                                       std::string* error = nullptr) {
        return Boot(&ns, config, error);
    }
    ~Guest();
    Guest(const Guest&) = delete;
    Guest& operator=(const Guest&) = delete;

    // Waits until the guest reports its role's daemons up. False when it failed, ended or did
    // not get there in time; `error` then holds the reason and the console.
    bool WaitReady(std::chrono::milliseconds timeout, std::string* error = nullptr);

    // Waits for the first event of that name (and, when given, whose words begin with the word
    // `firstWord`) that no earlier call returned.
    std::optional<Event> WaitForEvent(const std::string& name, std::chrono::milliseconds timeout,
                                      const std::string& firstWord = "");

    // Starts a daemon of GuestConfig::daemons that was not started at boot; its end is reported
    // as "exit <name> <status>" (WaitDaemonExit).
    bool StartDaemon(const std::string& daemon);
    // Ends a daemon of the guest ("pppd", "pppoe-server", "dnsmasq") with SIGTERM and returns
    // its exit status, or nothing when it did not report its end in time.
    std::optional<int> StopDaemon(const std::string& daemon, std::chrono::milliseconds timeout);
    // The two halves of StopDaemon, for a test that talks to the daemon while it ends.
    bool SignalDaemon(const std::string& daemon);
    std::optional<int> WaitDaemonExit(const std::string& daemon, std::chrono::milliseconds timeout);

    // Ends every daemon and powers the guest off, killing it if it is not gone in time. True
    // when it powered off by itself.
    bool Halt(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Kills the guest now. Its lab folder stays readable until the object goes.
    void Kill();

    bool Running();

    // The host end of the guest's serial line when the launcher made it (dial-up role), else -1.
    // It stays owned by the guest object.
    int SerialFd() const { return m_serialMaster; }

    // A file of the guest's lab folder out/ (logs: "pppd.log", "pppoe-server.log",
    // "dnsmasq.log", ...), readable while the guest runs; nullopt when it is not there.
    std::optional<std::string> ReadOutput(const std::string& name) const;

    // Everything the console printed so far.
    std::string Console() const;

    // Console and logs, for failure messages.
    std::string Diagnostics() const;

    // Seconds from Boot to the "ready" report (0 before it).
    double SecondsToReady() const;

    const std::string& Name() const { return m_name; }

private:
    Guest() = default;
    void ReadConsole();
    bool Send(const std::string& line);
    bool WaitKernelExit(std::chrono::milliseconds timeout);

    std::string m_name;
    std::string m_hostDir;     // empty host folder; in the guest's mount namespace a tmpfs
    int m_pid = -1;            // keeper of the guest's namespaces; the guest dies with it
    int m_status = -1;         // reads the guest kernel's exit status from the keeper
    int m_release = -1;        // closing it lets the keeper (and the guest's tmpfs) go
    int m_consoleIn = -1;      // we write commands
    int m_consoleOut = -1;     // we read the console
    int m_serialMaster = -1;
    std::thread m_reader;
    std::chrono::steady_clock::time_point m_bootStart;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_console;
    std::vector<Event> m_events;
    std::vector<bool> m_taken;
    bool m_consoleClosed = false;
    double m_secondsToReady = 0;
    std::optional<int> m_kernelExit;
};

}  // namespace mivtest::lab
