#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// How a dial runs the dial-up client: pppd on the far end of a miniport line's pty. The default
// runner starts the system's pppd directly with a fixed argument list (never through a shell);
// the password reaches pppd on an inherited pipe (the passwordfd plugin), never on its command
// line, in the environment or in a log. A test or a lab sets another runner, for example one
// that runs pppd inside a virtual machine on the same pty.
namespace pf::ras {

// What a runner needs to start one pppd.
struct PppdLaunch {
    std::string program;                 // the pppd program (default runner)
    std::vector<std::string> arguments;  // the complete argument list after the program
    std::string ttyPath;                 // the pty's far end, as named in the arguments
    int ttyFd = -1;                      // a descriptor of it (the runner may pass it on)
    std::string user;                    // the login; empty: pppd's own default
    int passwordFd = -1;                 // read end of a pipe that yields the password, then EOF
    int passwordChildFd = 3;             // where the default runner puts it in the child
    int logChildFd = 4;                  // where the default runner puts pppd's log pipe
    bool defaultRoute = false;
    std::string marker;                  // the ipparam text that names this dial
};

// The pppd argument list for a launch (after the program): fixed options, the tty, the
// user when there is one, the password plugin on passwordChildFd, the log on logChildFd and
// the marker.
std::vector<std::string> PppdArguments(const std::string& ttyPath, const std::string& user, bool defaultRoute,
                                       int passwordChildFd, int logChildFd, const std::string& marker);
// The argument list of a dial over a modem whose call our own dialogue brought up: as for a
// miniport line, but pppd watches the modem's lines (carrier loss ends it, its end drops DTR),
// uses hardware flow control, and sends no IP packet larger than mtu (0: pppd's own).
std::vector<std::string> PppdModemArguments(const std::string& ttyPath, const std::string& user, bool defaultRoute,
                                            std::uint32_t mtu, int passwordChildFd, int logChildFd,
                                            const std::string& marker);

// What a link that came up was given: its addresses and the name servers of the peer (empty
// when the peer named none).
struct PppdLink {
    std::string interfaceName;
    std::string localAddress;
    std::string remoteAddress;
    std::string primaryDns;
    std::string secondaryDns;
};

// What a running pppd reports, on the runner's thread.
class PppdEvents {
public:
    virtual ~PppdEvents() = default;
    // One line of pppd's log (without the line end).
    virtual void OnLog(std::string_view line) = 0;
    // The link is up: IPCP gave these addresses.
    virtual void OnLinkUp(const std::string& interfaceName, const std::string& localAddress,
                          const std::string& remoteAddress) = 0;
    // The link is up, with the name servers the peer gave. The runners call this one; by
    // default it hands the addresses on to OnLinkUp.
    virtual void OnLink(const PppdLink& link) { OnLinkUp(link.interfaceName, link.localAddress, link.remoteAddress); }
    // pppd ended: its exit code, or -1 when a signal ended it or the code is unknown. The last
    // call; the runner no longer touches the sink after it returns.
    virtual void OnExit(int exitCode) = 0;
};

// A started pppd.
class PppdProcess {
public:
    virtual ~PppdProcess() = default;
    // Asks pppd to hang up (SIGTERM), only when the process is still the one this object
    // started. False when it has ended already.
    virtual bool HangUp() = 0;
    // Ends it at once (SIGKILL), under the same check.
    virtual bool Kill() = 0;
    // The process id on this machine, 0 when it runs elsewhere.
    virtual pid_t Pid() const = 0;
};

class PppdRunner {
public:
    virtual ~PppdRunner() = default;
    // Starts pppd. The events go to `events` until its OnExit; the runner keeps it alive
    // until then. Null with *error (an errno value) when nothing could be started.
    virtual std::unique_ptr<PppdProcess> Start(const PppdLaunch& launch, std::shared_ptr<PppdEvents> events,
                                               int* error) = 0;
};

// The runner that dials use: the one set, else the default one.
std::shared_ptr<PppdRunner> CurrentPppdRunner();
// Sets a runner (null: the default one again). Dials that run keep theirs.
void SetPppdRunner(std::shared_ptr<PppdRunner> runner);
bool CustomPppdRunnerSet();

// The runner that starts the pppd program directly.
std::shared_ptr<PppdRunner> DefaultPppdRunner();

// How long the default runner lets pppd end its link after a hang-up before it kills it (15 s).
// Tests shorten it; 0 goes back to the default.
void SetHangUpGraceForTest(std::chrono::milliseconds grace);

// Cuts pppd's log output into lines as it comes. A line ends at '\n'; a line without an end
// that grows past kMaxPppdLogLine bytes is handed on cut to that length (the rest of it is
// dropped), as is an unfinished line at the end. Lines are handed on without leading blanks
// and without trailing blanks and line ends; empty ones are not handed on.
inline constexpr std::size_t kMaxPppdLogLine = 1024;
class PppdLogSplitter {
public:
    using LineFunction = std::function<void(std::string_view line)>;
    void Feed(std::string_view bytes, const LineFunction& line);
    // The output ended.
    void Finish(const LineFunction& line);

private:
    void Emit(std::string_view text, const LineFunction& line);
    std::string m_pending;
};

// What one pppd log line says, for the dial's progress.
struct PppdLogFacts {
    enum class Kind { Other, Interface, Connected, Authenticated, LocalAddress, RemoteAddress, PrimaryDns, SecondaryDns };
    Kind kind = Kind::Other;
    std::string value;  // the interface name or the address text (of the DNS server too)
};
PppdLogFacts ParsePppdLogLine(std::string_view line);

// Collects a dial's log facts into a link-up: feed it lines; it reports the link once, when
// the remote address follows the local one. pppd names the peer's name servers right after
// the addresses; they are collected too.
class PppdLinkTracker {
public:
    // True when this line completed the link (the addresses are then set).
    bool Feed(std::string_view line);
    const std::string& InterfaceName() const { return m_interface; }
    const std::string& LocalAddress() const { return m_local; }
    const std::string& RemoteAddress() const { return m_remote; }
    const std::string& PrimaryDns() const { return m_dns1; }
    const std::string& SecondaryDns() const { return m_dns2; }
    PppdLink Link() const { return {m_interface, m_local, m_remote, m_dns1, m_dns2}; }

private:
    std::string m_interface;
    std::string m_local;
    std::string m_remote;
    std::string m_dns1;
    std::string m_dns2;
    bool m_up = false;
};

// The dial-up error number for pppd's exit code: 0 for our own hang-up and a clean end.
std::uint32_t DialErrorOfPppdExit(int exitCode);

}  // namespace pf::ras
