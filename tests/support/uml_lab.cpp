/*
 * Boots small virtual machines with the user-mode Linux kernel on the host and steers them from a
 * test over a console. Boot checks a GuestConfig, turns it into text files for the guest and forks
 * a keeper process, which makes the namespaces and a private tmpfs, writes the files and starts
 * the guest kernel as its own child. Commands go to the guest as console lines; its console output
 * comes back through a pipe to a reader thread, which turns marked lines into events that the
 * waiting methods look through under m_mutex. The keeper reports the kernel's end on a status pipe
 * and lives until the Guest object closes its release socket, so logs in the tmpfs can still be
 * read after the guest has halted. Teardown therefore has an order: kernel first, then keeper,
 * then reader thread, then descriptors and folder.
 */
#include "uml_lab.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mivtest::lab {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kUmlKernel = "/usr/bin/linux.uml";
constexpr const char* kUmlModules = "/usr/lib/uml/modules";
constexpr const char* kPppd = "/usr/sbin/pppd";
constexpr const char* kPppoeServer = "/usr/sbin/pppoe-server";
constexpr const char* kPppoe = "/usr/sbin/pppoe";
constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
constexpr const char* kGuestDir = MIV_SOURCE_DIR "/tests/lab/guest";
// ReadConsole looks for this mark, and ChildFail writes it too, so that a failure on the host
// before the guest kernel runs reaches WaitReady as an ordinary "failed" event.
constexpr const char* kEventPrefix = "@@LAB ";
// 4 MiB. It bounds both the console text kept in memory and what ReadOutput takes from one file.
// ReadConsole tests it before appending, so the text can pass it by up to one buffer.
constexpr size_t kConsoleLimit = 4u << 20;

// The guest's copy of its lab folder, and where its logs go.
constexpr const char* kGuestLab = "/run/lab";

// PPP on ttys and ptys, and kernel PPPoE (the client's rp-pppoe plugin); modprobe adds crc-ccitt,
// slhc, ppp_generic and pppox.
const char* const kPppModules[] = {"ppp_async", "pppoe"};

// Reads errno, so call it right after the failed call, before any clean-up that may change errno.
std::string ErrnoText(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

bool Executable(const char* path) { return access(path, X_OK) == 0; }

// Writes all of `data`; the child side of a fork may call it (no allocation).
bool WriteAll(int fd, const char* data, size_t size) {
    // write may take only part of the data, so the loop moves on by what was taken. With size 0 it
    // succeeds without a call, which is how the empty ppp options file gets made.
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Sends all of `data` on a socket, without SIGPIPE when the peer is gone.
bool SendAll(int fd, const char* data, size_t size) {
    // The same loop as WriteAll. On a non-blocking socket a full buffer ends it with false, and
    // part of the data may have been sent by then.
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// After fork: a line "@@LAB failed host <step>: errno <n>" on the console, then exit.
[[noreturn]] void ChildFail(int consoleFd, const char* step, int code) {
    // Saved first, because the calls below may change it. The digits come out last one first, so
    // errno 13 is stored as '3', '1' and then added from the end; the do loop gives one digit for
    // 0 as well.
    int err = errno;
    char digits[16];
    int len = 0;
    unsigned value = static_cast<unsigned>(err);
    do {
        digits[len++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && len < 15);
    char line[256];
    size_t pos = 0;
    auto add = [&](const char* text, size_t n) {
        for (size_t i = 0; i < n && pos < sizeof line - 1; ++i) line[pos++] = text[i];
    };
    // The leading newline ends any unfinished line already on the console, so that this one is
    // read as an event of its own.
    add("\n@@LAB failed host ", 19);
    add(step, strlen(step));
    add(": errno ", 8);
    while (len > 0) add(&digits[--len], 1);
    add("\n", 1);
    if (consoleFd >= 0) WriteAll(consoleFd, line, pos);
    // _exit rather than exit: the child has copies of the test's stdio buffers and exit handlers,
    // which must not run a second time here.
    _exit(code);
}

// Closes every descriptor from 3 up except those in `keep` (sorted, all >= 3).
void CloseAllBut(const int* keep, int count) {
    // Closes the gaps between the kept descriptors, then the rest. With keep = {5, 7} it closes 3
    // to 4, then 6, then 8 and up; an unsorted list would close a descriptor that is to stay.
    unsigned from = 3;
    for (int i = 0; i < count; ++i) {
        unsigned fd = static_cast<unsigned>(keep[i]);
        if (fd > from) close_range(from, fd - 1, 0);
        from = fd + 1;
    }
    close_range(from, ~0u, 0);
}

// Ignored signals and the blocked mask survive execve, so without this the guest kernel would
// start with whatever the test had set. sigaction refuses SIGKILL and SIGSTOP, which does no harm
// as its result isn't looked at.
void ResetSignals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// ---- text that goes into the guest's files ------------------------------------------------

bool HasControl(const std::string& text) {
    // The guest's files are read line by line, so a newline in a value would start a new option or
    // argument. The cast keeps bytes from 0x80 up (UTF-8) from counting as negative and so as
    // control characters.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A word for pppd's option and secrets files: double quotes, with \ and " escaped.
std::string PppWord(const std::string& text) {
    // For example, a"b becomes "a\"b", and an empty text becomes "", which is still a word.
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A value for a sh assignment.
std::string ShellWord(const std::string& text) {
    // Inside single quotes sh takes everything literally but the quote itself, so that one closes
    // the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Plain ASCII whatever the locale. A slash, blank, comma or colon is refused, so a valid name can
// stand in a path, a console command or a list. "." and ".." pass, and callers for whom they
// matter refuse them.
bool ValidName(const std::string& name, size_t maxLength) {
    if (name.empty() || name.size() > maxLength) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
}

bool ValidIpv4(const std::string& text) {
    in_addr addr{};
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool ValidMac(const std::string& text) {
    // Six pairs of hex digits and five colons make 17 characters; the colons are at indexes 2, 5,
    // 8, 11 and 14, those with i % 3 == 2.
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i % 3 == 2) {
            if (c != ':') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Files the keeper writes into the guest's lab folder.
struct GuestFile {
    std::string path;  // relative to the lab folder
    std::string content;
    // Given to open when the keeper creates the file, so the umask may still take bits away.
    mode_t mode = 0600;
};

// One argument per line in argv order, with no quoting. An argument may hold blanks but not a
// newline, so callers check with HasControl first.
std::string ArgsFile(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += a + "\n";
    return out;
}

// One line for each secret, its words quoted by PppWord; only an address field of exactly * is
// left bare. An empty list still gives the heading line, so the file exists.
std::string SecretsFile(const std::vector<Secret>& secrets) {
    std::string out = "# client server secret addresses\n";
    for (const auto& s : secrets) {
        out += PppWord(s.client) + " " + PppWord(s.server) + " " + PppWord(s.secret) + " " +
               (s.addresses == "*" ? std::string("*") : PppWord(s.addresses)) + "\n";
    }
    return out;
}

// Extra options are written as they are, one to a line, because they may be an option with its
// arguments. Only control characters are refused; quoting within an option is up to the caller.
bool CheckOptions(const std::vector<std::string>& options, std::string* error) {
    for (const auto& o : options) {
        if (HasControl(o)) {
            SetError(error, "a pppd option holds a control character");
            return false;
        }
    }
    return true;
}

// The message tells no value, so a secret does not land in the test's output.
bool CheckSecrets(const std::vector<Secret>& secrets, std::string* error) {
    for (const auto& s : secrets) {
        if (HasControl(s.client) || HasControl(s.server) || HasControl(s.secret) ||
            HasControl(s.addresses)) {
            SetError(error, "a secret holds a control character");
            return false;
        }
    }
    return true;
}

// debug makes pppd log the negotiation. The file lies in the guest's out folder, and its name is
// the one that Diagnostics later asks ReadOutput for.
std::string LogOptions(const char* file) {
    return std::string("debug\nlogfile ") + kGuestLab + "/out/" + file + "\n";
}

// Builds the guest's files for its role; false with `error` on a bad configuration.
bool BuildGuestFiles(const GuestConfig& cfg, std::vector<GuestFile>& files, std::string* error) {
    // Collects guest.conf as sh assignments, with values quoted by ShellWord. On failure files may
    // already hold some entries; Boot drops them, as nothing is on disk yet.
    std::string conf;
    auto assign = [&](const char* key, const std::string& value) {
        conf += std::string(key) + "=" + ShellWord(value) + "\n";
    };
    const char* role = "idle";
    switch (cfg.role) {
        case Role::AccessConcentrator: role = "ac"; break;
        case Role::PppoeClient: role = "pppoe-client"; break;
        case Role::DialupClient: role = "dialup"; break;
        case Role::Idle: role = "idle"; break;
    }
    assign("role", role);
    assign("hostname", cfg.name);
    // The guest's device is vec0 whatever the host interface is called, because Boot's kernel
    // argument defines it under that name. An empty value means that the guest has no network
    // device.
    assign("iface", cfg.interface.empty() ? "" : "vec0");
    std::string modules;
    if (cfg.kernelPpp)
        for (const char* m : kPppModules) modules += std::string(m) + " ";
    assign("kernel_ppp", cfg.kernelPpp ? "1" : "0");
    for (const auto& m : cfg.extraModules) {
        // The modules go to the guest as one list separated by blanks, so a blank in a name would
        // turn it into two modules.
        if (m.empty() || !std::all_of(m.begin(), m.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
            })) {
            SetError(error, "bad module name '" + m + "'");
            return false;
        }
        modules += m + " ";
    }
    assign("modules_to_load", modules);
    assign("dnsmasq", cfg.dns.enabled ? "1" : "");
    std::string daemonPorts;
    for (const auto& d : cfg.daemons) {
        // The name becomes a file name and a field in a colon list. The built-in daemons' names
        // are reserved because their own .args files would get the same path. args[0] must be an
        // absolute path, and port 0 is allowed.
        if (!ValidName(d.name, 32) || d.name.find_first_of("._") != std::string::npos || d.name == "pppd" ||
            d.name == "pppoe-server" || d.name == "dnsmasq" || d.args.empty() || d.args[0].empty() ||
            d.args[0][0] != '/' || d.udpPort < 0 || d.udpPort > 65535) {
            SetError(error, "bad daemon '" + d.name + "'");
            return false;
        }
        for (const auto& a : d.args) {
            if (HasControl(a)) {
                SetError(error, "an argument of daemon '" + d.name + "' holds a control character");
                return false;
            }
        }
        files.push_back({"in/" + d.name + ".args", ArgsFile(d.args), 0600});
        // For example, a daemon "echo" on UDP port 7 that starts at boot gives "echo:7:1 ".
        daemonPorts += d.name + ":" + std::to_string(d.udpPort) + ":" + (d.startAtBoot ? "1" : "0") + " ";
    }
    assign("extra_daemons", daemonPorts);
    if (!cfg.extraScript.empty()) {
        files.push_back({"in/extra.sh", cfg.extraScript, 0600});
        assign("extra_script", std::string(kGuestLab) + "/in/extra.sh");
    }
    // guest.conf takes its text here, so an assign call further down would not reach the guest.
    files.push_back({"in/guest.conf", conf, 0600});

    // An empty /etc/ppp/options: Debian's (auth, crtscts, modem, lock) must not apply.
    files.push_back({"in/ppp/options", "", 0644});

    if (cfg.dns.enabled) {
        // --no-resolv and --no-hosts keep the machine's resolv.conf and hosts file, visible
        // through the guest's root, out of the answers. --log-facility=- sends the log to stderr.
        std::vector<std::string> args = {kDnsmasq,      "--keep-in-foreground", "--no-resolv",
                                         "--no-hosts",   "--no-poll",            "--user=root",
                                         "--log-queries", "--log-facility=-"};
        for (const auto& [name, address] : cfg.dns.hosts) {
            // dnsmasq separates the names and addresses of a host record with commas, so a comma
            // in a name would change what the record means.
            if (name.empty() || HasControl(name) || name.find(',') != std::string::npos ||
                !ValidIpv4(address)) {
                SetError(error, "bad DNS host entry '" + name + "'");
                return false;
            }
            args.push_back("--host-record=" + name + "," + address);
        }
        // Each option must start with "--" and goes in one argument, value included, as in
        // --name=value. They come after the host records.
        for (const std::string& option : cfg.dns.options) {
            if (option.rfind("--", 0) != 0 || HasControl(option)) {
                SetError(error, "bad dnsmasq option '" + option + "'");
                return false;
            }
            args.push_back(option);
        }
        files.push_back({"in/dnsmasq.args", ArgsFile(args), 0600});
    }

    switch (cfg.role) {
        case Role::AccessConcentrator: {
            const auto& ac = cfg.ac;
            if (!ValidIpv4(ac.localIp) || !ValidIpv4(ac.remoteIpStart)) {
                SetError(error, "bad access concentrator address");
                return false;
            }
            // pppd takes at most two ms-dns addresses, a primary and a secondary one.
            if (ac.acName.empty() || HasControl(ac.acName) || HasControl(ac.authenticatorName) ||
                ac.msDns.size() > 2 || ac.maxSessions < 1 || ac.lcpEchoInterval < 0 ||
                ac.lcpEchoFailure < 0) {
                SetError(error, "bad access concentrator configuration");
                return false;
            }
            for (const auto& s : ac.serviceNames) {
                if (HasControl(s)) {
                    SetError(error, "bad service name");
                    return false;
                }
            }
            if (!CheckOptions(ac.extraPppdOptions, error) || !CheckSecrets(ac.secrets, error))
                return false;
            std::string options;
            switch (ac.auth) {
                case Auth::Chap: options += "require-chap\n"; break;
                case Auth::Pap: options += "require-pap\n"; break;
                case Auth::None: options += "noauth\n"; break;
            }
            if (!ac.authenticatorName.empty())
                options += "name " + PppWord(ac.authenticatorName) + "\n";
            std::vector<std::string> dns = ac.msDns;
            // With dnsmasq on and no addresses given, clients are told to ask the concentrator's
            // own end of the link. With dnsmasq off the list stays empty and no ms-dns line is
            // written.
            if (dns.empty() && cfg.dns.enabled) dns.push_back(ac.localIp);
            for (const auto& d : dns) {
                if (!ValidIpv4(d)) {
                    SetError(error, "bad ms-dns address '" + d + "'");
                    return false;
                }
                options += "ms-dns " + d + "\n";
            }
            // An interval of 0 leaves out both lines, and the failure count is then not used.
            if (ac.lcpEchoInterval > 0) {
                options += "lcp-echo-interval " + std::to_string(ac.lcpEchoInterval) + "\n";
                options += "lcp-echo-failure " + std::to_string(ac.lcpEchoFailure) + "\n";
            }
            options += "nodefaultroute\nnoipv6\n" + LogOptions("pppd.log");
            // The extra options come last, so that they can override single-valued options set
            // above.
            for (const auto& o : ac.extraPppdOptions) options += o + "\n";
            files.push_back({"in/ppp/pppoe-server-options", options, 0600});
            // CHAP and PAP look in different files; with the same lines in both, either method
            // finds the secret.
            const std::string secrets = SecretsFile(ac.secrets);
            files.push_back({"in/ppp/chap-secrets", secrets, 0600});
            files.push_back({"in/ppp/pap-secrets", secrets, 0600});

            // -F keeps pppoe-server in the foreground. The -O path at the end is the guest's name
            // for in/ppp/pppoe-server-options, so the two must stay in step.
            std::vector<std::string> args = {kPppoeServer, "-F", "-I", "vec0", "-C", ac.acName};
            for (const auto& s : ac.serviceNames) {
                args.push_back("-S");
                args.push_back(s);
            }
            args.insert(args.end(), {"-L", ac.localIp, "-R", ac.remoteIpStart, "-N",
                                     std::to_string(ac.maxSessions), "-O",
                                     "/etc/ppp/pppoe-server-options"});
            files.push_back({"in/pppoe-server.args", ArgsFile(args), 0600});
            if (cfg.interface.empty()) {
                SetError(error, "an access concentrator needs an interface");
                return false;
            }
            break;
        }
        case Role::PppoeClient: {
            const auto& c = cfg.pppoeClient;
            if (c.user.empty() || HasControl(c.user) || HasControl(c.password) ||
                HasControl(c.serviceName) || HasControl(c.acName) ||
                !CheckOptions(c.extraPppdOptions, error)) {
                // CheckOptions sets its own message, while the other tests set none. The test for
                // empty works because Boot clears the text at its start.
                if (error && error->empty()) *error = "bad PPPoE client configuration";
                return false;
            }
            if (cfg.interface.empty()) {
                SetError(error, "a PPPoE client needs an interface");
                return false;
            }
            // The "nic-" prefix tells the plugin that an interface name follows; without it the
            // name could be taken for another kind of argument.
            std::string options = "plugin rp-pppoe.so\nnic-vec0\n";
            if (!c.serviceName.empty()) options += "pppoe-service " + PppWord(c.serviceName) + "\n";
            if (!c.acName.empty()) options += "pppoe-ac " + PppWord(c.acName) + "\n";
            // Guests boot together: retry discovery soon when the server is not up yet, and
            // repeat a Configure-Request the server's fresh pppd missed after one second.
            options += "pppoe-padi-timeout 1\npppoe-padi-attempts 8\nlcp-restart 1\n";
            options += "user " + PppWord(c.user) + "\n";
            // noauth means that the client does not ask the server to prove who it is. nodetach
            // keeps pppd in the foreground, and maxfail 1 ends it after one failed connection, so
            // that a refusal shows up as an exit instead of endless retries.
            options +=
                "noauth\nusepeerdns\nnoipdefault\nnodefaultroute\nnoipv6\nnodetach\nmaxfail 1\n"
                "noaccomp\nnopcomp\nnovj\nnobsdcomp\nnodeflate\n" +
                LogOptions("pppd.log");
            for (const auto& o : c.extraPppdOptions) options += o + "\n";
            files.push_back({"in/ppp/lab-client", options, 0600});
            // "*" for server and addresses lets this secret serve whatever name the server gives
            // and whatever address is negotiated.
            const std::string secrets = SecretsFile({{c.user, "*", c.password, "*"}});
            files.push_back({"in/ppp/chap-secrets", secrets, 0600});
            files.push_back({"in/ppp/pap-secrets", secrets, 0600});
            files.push_back(
                {"in/pppd.args", ArgsFile({kPppd, "file", "/etc/ppp/lab-client"}), 0600});
            break;
        }
        case Role::DialupClient: {
            const auto& d = cfg.dialup;
            if (d.user.empty() || HasControl(d.user) || HasControl(d.password) ||
                !CheckOptions(d.extraPppdOptions, error)) {
                if (error && error->empty()) *error = "bad dial-up client configuration";
                return false;
            }
            // ttyS0 is the line Boot joins to descriptor 3 through ssl0. local and nocrtscts make
            // pppd ignore the modem control lines and hardware flow control, which a pty does not
            // have.
            std::string options = "/dev/ttyS0\n115200\nlocal\nnocrtscts\nuser " +
                                  PppWord(d.user) +
                                  "\nnoauth\nusepeerdns\nnoipdefault\nnodefaultroute\nnoipv6\n"
                                  "nodetach\nmaxfail 1\n" +
                                  LogOptions("pppd.log");
            for (const auto& o : d.extraPppdOptions) options += o + "\n";
            files.push_back({"in/ppp/lab-client", options, 0600});
            const std::string secrets = SecretsFile({{d.user, "*", d.password, "*"}});
            files.push_back({"in/ppp/chap-secrets", secrets, 0600});
            files.push_back({"in/ppp/pap-secrets", secrets, 0600});
            files.push_back(
                {"in/pppd.args", ArgsFile({kPppd, "file", "/etc/ppp/lab-client"}), 0600});
            break;
        }
        case Role::Idle: break;
    }
    return true;
}

// Removes host folders of lab guests whose process is gone (a test that was killed leaves its
// empty mount point behind). Only empty folders go: rmdir refuses the others.
void RemoveStaleHostDirs() {
    DIR* dir = opendir("/tmp");
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        // The pid is read back from the name Boot gives its folders, such as miv-lab.1234.aB3xYz.
        // Both fields must match; a pid of 0 or less is skipped, since kill would take it for a
        // process group.
        int pid = 0;
        char rest[64];
        if (std::sscanf(entry->d_name, "miv-lab.%d.%63s", &pid, rest) != 2 || pid <= 0) continue;
        // Signal 0 only asks whether the process exists. EPERM also means that it does, so only
        // ESRCH counts as gone. A folder whose pid has been reused stays until a later call.
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;
        rmdir((std::string("/tmp/") + entry->d_name).c_str());
    }
    closedir(dir);
}

}  // namespace

// ---- availability ---------------------------------------------------------------------------

std::string UnavailableReason(bool withDnsmasq) {
    // Returns the first thing that is lacking as text for the test to show; an empty string means
    // that the lab can run.
    if (geteuid() != 0) return "the lab needs root (network namespaces, raw sockets, mounts)";
    if (!Executable(kUmlKernel)) return std::string("no user-mode Linux kernel ") + kUmlKernel;
    DIR* dir = opendir(kUmlModules);
    if (!dir) return std::string("no user-mode Linux modules in ") + kUmlModules;
    closedir(dir);
    std::string why;
    if (!CanMakeNetNamespaces(&why)) return why;
    for (const char* tool : {kPppd, kPppoeServer, kPppoe}) {
        if (!Executable(tool)) return std::string("missing ") + tool;
    }
    if (withDnsmasq && !Executable(kDnsmasq)) return std::string("missing ") + kDnsmasq;
    if (access((std::string(kGuestDir) + "/lab-init.sh").c_str(), R_OK) != 0)
        return std::string("missing guest scripts in ") + kGuestDir;
    if (access("/proc/self/ns/net", R_OK) != 0) return "no network namespaces";
    return "";
}

// Unset, empty, "false" and "0" mean no; any other value means yes. The comparison is exact, so
// "False" counts as yes.
bool InCi() {
    const char* ci = getenv("CI");
    if (!ci || !*ci) return false;
    std::string value = ci;
    return value != "false" && value != "0";
}

// ---- namespaces ---------------------------------------------------------------------------

bool SilenceIpv6(const NetNamespace& ns, const std::vector<std::string>& devices) {
    // The files under /proc/sys/net belong to the network namespace of the thread that opens them,
    // hence the work in a thread inside ns. A bad or refused device makes the result false, but
    // the others are still handled.
    bool ok = true;
    const bool entered = ns.RunInThread([&] {
        for (const auto& device : devices) {
            if (!ValidName(device, 15)) {
                ok = false;
                continue;
            }
            std::ofstream out("/proc/sys/net/ipv6/conf/" + device + "/disable_ipv6");
            out << "1\n";
            // The stream buffers the text, so a refusal by the kernel shows only once it is
            // flushed; without this the test below would see success.
            out.flush();
            if (!out) ok = false;
        }
    });
    return entered && ok;
}

// ---- Event ----------------------------------------------------------------------------------

std::string Event::Field(const std::string& key) const {
    // The words are split at blanks, so a value can't hold one, and the first match wins. With
    // words "pid=12 dev=vec0", Field("dev") gives "vec0". A missing key and an empty value both
    // give "".
    std::istringstream in(words);
    std::string word;
    const std::string prefix = key + "=";
    while (in >> word) {
        if (word.compare(0, prefix.size(), prefix) == 0) return word.substr(prefix.size());
    }
    return "";
}

// ---- Guest ----------------------------------------------------------------------------------

std::unique_ptr<Guest> Guest::Boot(const NetNamespace* ns, const GuestConfig& config,
                                   std::string* error) {
    // Cleared because later steps test whether a message is already there before they set a
    // general one.
    if (error) error->clear();
    if (!ValidName(config.name, 32) || config.name.find('.') != std::string::npos ||
        config.name.find('_') != std::string::npos) {
        SetError(error, "bad guest name '" + config.name + "'");
        return nullptr;
    }
    // Linux interface names have at most 15 characters. The namespace is required because the
    // keeper must join it for the guest to open the interface.
    if (!config.interface.empty() && (!ValidName(config.interface, 15) || !ns || !ns->Ok())) {
        SetError(error, "bad interface '" + config.interface + "' (or no namespace)");
        return nullptr;
    }
    if (!config.mac.empty() && !ValidMac(config.mac)) {
        SetError(error, "bad MAC address '" + config.mac + "'");
        return nullptr;
    }
    if (config.memoryMb < 32 || config.memoryMb > 2048) {
        SetError(error, "guest memory out of range");
        return nullptr;
    }
    const std::string guestDir = kGuestDir;
    // This path goes on the guest kernel's command line, which is split at blanks and gives quotes
    // a meaning of their own.
    if (guestDir.find_first_of(" \t\"'") != std::string::npos) {
        SetError(error, "the guest scripts' path holds blanks or quotes: " + guestDir);
        return nullptr;
    }
    // Done before anything is made on the host, so a bad configuration leaves nothing to undo.
    std::vector<GuestFile> files;
    if (!BuildGuestFiles(config, files, error)) return nullptr;

    RemoveStaleHostDirs();

    std::unique_ptr<Guest> guest(new Guest());
    guest->m_name = config.name;
    char dirTemplate[64];
    // The pid in the name lets RemoveStaleHostDirs tell later whether the owner is still alive;
    // mkdtemp replaces the X's.
    std::snprintf(dirTemplate, sizeof dirTemplate, "/tmp/miv-lab.%d.XXXXXX", getpid());
    if (!mkdtemp(dirTemplate)) {
        SetError(error, ErrnoText("mkdtemp"));
        return nullptr;
    }
    guest->m_hostDir = dirTemplate;
    const std::string& lab = guest->m_hostDir;

    // Everything the two children need, made before fork: after it they may not allocate.
    std::vector<std::string> dirs = {lab + "/in", lab + "/in/ppp", lab + "/out", lab + "/uml"};
    // Has the same indexes as files: the keeper opens filePaths[i] and writes files[i] into it.
    std::vector<std::string> filePaths;
    for (const auto& f : files) filePaths.push_back(lab + "/" + f.path);
    // User-mode Linux keeps the guest's memory in a file under TMPDIR, which lies on this tmpfs,
    // so the whole memory must fit, with 64 MB more for logs and small files: 128 gives size=192m.
    const std::string tmpfsOptions =
        "mode=0700,size=" + std::to_string(config.memoryMb + 64) + "m";

    std::vector<std::string> kernelArgs = {
        kUmlKernel,
        "mem=" + std::to_string(config.memoryMb) + "M",
        "root=/dev/root",
        "rootfstype=hostfs",
        "rootflags=/",
        "ro",
        "con=null",
        "con0=fd:0,fd:1",
        "ssl=null",
        "uml_dir=" + lab + "/uml",
        "umid=" + config.name,
        "lab_dir=" + lab,
        "init=/bin/sh",
    };
    // MIV_LAB_VERBOSE=1 shows the guest kernel's messages (with times) on its console.
    const char* verbose = getenv("MIV_LAB_VERBOSE");
    kernelArgs.push_back(verbose && std::string(verbose) == "1" ? "printk.time=1" : "quiet");
    const bool dialup = config.role == Role::DialupClient;
    // Descriptor 3 is where the kernel child puts the serial line before execve; the two numbers
    // must agree.
    if (dialup) kernelArgs.push_back("ssl0=fd:3");
    if (!config.interface.empty()) {
        std::string vec = "vec0:transport=raw,ifname=" + config.interface;
        if (!config.mac.empty()) vec += ",mac=" + config.mac;
        kernelArgs.push_back(vec);
    }
    // What follows "--" is passed to init, so /bin/sh gets the script as its argument and the
    // script needs no execute bit.
    kernelArgs.push_back("--");
    kernelArgs.push_back(guestDir + "/lab-init.sh");
    std::vector<char*> argv;
    // The pointers lead into kernelArgs, so its strings must not change or move from here until
    // execve.
    for (const auto& a : kernelArgs) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string tmpEnv = "TMPDIR=" + lab + "/uml";
    // The whole environment of the guest kernel: the test's own variables do not reach it. TMPDIR
    // points to the writable tmpfs.
    char* const envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                          const_cast<char*>(tmpEnv.c_str()), nullptr};

    // -1 marks an end that was never opened, so closePair can clean up wherever the chain of calls
    // below stops.
    int consoleIn[2] = {-1, -1}, consoleOut[2] = {-1, -1}, status[2] = {-1, -1},
        release[2] = {-1, -1};
    auto closePair = [](int* p) {
        for (int i = 0; i < 2; ++i)
            if (p[i] >= 0) close(p[i]);
    };
    // What the test writes goes through sockets: a guest that is gone must not raise SIGPIPE
    // (send with MSG_NOSIGNAL). [0] is the guest's end, [1] ours.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, consoleIn) != 0 ||
        pipe2(consoleOut, O_CLOEXEC) != 0 || pipe2(status, O_CLOEXEC) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, release) != 0) {
        SetError(error, ErrnoText("pipe"));
        closePair(consoleIn), closePair(consoleOut), closePair(status), closePair(release);
        rmdir(lab.c_str());
        return nullptr;
    }
    int serialChild = -1;  // the descriptor the guest gets as its ttyS0
    bool serialOwned = false;
    if (dialup) {
        if (config.dialup.serialFd >= 0) {
            // The caller's descriptor stays the caller's: serialOwned remains false, so the test's
            // process does not close it after the fork.
            serialChild = config.dialup.serialFd;
        } else {
            int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
                SetError(error, ErrnoText("posix_openpt"));
            } else {
                char name[128];
                if (ptsname_r(master, name, sizeof name) == 0)
                    serialChild = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
                termios tio{};
                if (serialChild >= 0 && tcgetattr(serialChild, &tio) == 0) {
                    // Raw mode, or the line discipline would echo, translate or hold back the
                    // bytes of PPP frames.
                    cfmakeraw(&tio);
                    tcsetattr(serialChild, TCSANOW, &tio);
                    serialOwned = true;
                    // The guest object now owns the master, the test's end of the line, and closes
                    // it in its destructor. Setting master to -1 keeps the close below for the
                    // failure paths.
                    guest->m_serialMaster = master;
                    master = -1;
                } else {
                    SetError(error, ErrnoText("open pty slave"));
                }
            }
            if (master >= 0) close(master);
        }
        if (serialChild < 0) {
            closePair(consoleIn), closePair(consoleOut), closePair(status), closePair(release);
            rmdir(lab.c_str());
            if (error && error->empty()) *error = "no serial line for the guest";
            return nullptr;
        }
    }

    const int netFd = ns ? ns->Fd() : -1;
    const pid_t parent = getpid();
    // Taken before the fork, so SecondsToReady includes the keeper's setting up.
    guest->m_bootStart = Clock::now();
    pid_t keeper = fork();
    if (keeper < 0) {
        SetError(error, ErrnoText("fork"));
        closePair(consoleIn), closePair(consoleOut), closePair(status), closePair(release);
        if (serialOwned) close(serialChild);
        rmdir(lab.c_str());
        return nullptr;
    }
    if (keeper == 0) {
        // The keeper: holds the guest's namespaces, and is the parent of the guest kernel.
        const int con = consoleOut[1];
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The test may have died between fork and prctl, and then the death signal would never
        // come; a changed parent pid shows that. The signal is tied to the thread that called
        // fork, so that thread must live as long as the guest.
        if (getppid() != parent) _exit(120);
        {
            // The only descriptors the keeper may hold. Above all it must lose the test's end of
            // its own release socket, and of other guests' sockets: as long as a copy is open,
            // closing the original gives no end of file and a keeper would never end.
            const int wanted[6] = {netFd,     consoleIn[0], consoleOut[1],
                                   status[1], release[0],   serialChild};
            // Sorted by insertion (a handful of numbers).
            int keep[6];
            int n = 0;
            for (int fd : wanted) {
                // A missing descriptor is -1 and drops out here; those below 3 are left alone by
                // CloseAllBut anyway.
                if (fd < 3) continue;
                int i = n++;
                for (; i > 0 && keep[i - 1] > fd; --i) keep[i] = keep[i - 1];
                keep[i] = fd;
            }
            CloseAllBut(keep, n);
        }
        // Joined before the second fork, so that the guest kernel inherits it and its raw
        // transport finds the interface.
        if (netFd >= 0 && setns(netFd, CLONE_NEWNET) != 0) ChildFail(con, "setns", 121);
        // CLONE_NEWPID affects only children made afterwards: the keeper itself stays in the old
        // PID namespace, and its next fork becomes process 1 of the new one.
        if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) ChildFail(con, "unshare", 121);
        // Where the root mount is shared, the mount changes below would otherwise spread to the
        // host.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ChildFail(con, "make mounts private", 121);
        // Every mount read-only: whatever the guest does through hostfs, no host file changes.
        mount_attr ro{};
        ro.attr_set = MOUNT_ATTR_RDONLY;
        if (mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &ro, sizeof ro) != 0)
            ChildFail(con, "read-only mounts", 121);
        // The one writable place: a tmpfs seen only in this namespace.
        if (mount("tmpfs", lab.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, tmpfsOptions.c_str()) != 0)
            ChildFail(con, "tmpfs", 121);
        // In the order of dirs, which names a parent before its children. The tmpfs has just been
        // mounted, so the folders can't exist yet.
        for (const auto& d : dirs)
            if (mkdir(d.c_str(), 0700) != 0) ChildFail(con, "mkdir", 121);
        for (size_t i = 0; i < files.size(); ++i) {
            // O_EXCL makes two entries with the same path fail the boot instead of one silently
            // replacing the other, so daemon names must be distinct.
            int fd = open(filePaths[i].c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, files[i].mode);
            if (fd < 0 || !WriteAll(fd, files[i].content.data(), files[i].content.size()) ||
                close(fd) != 0)
                ChildFail(con, "write guest file", 121);
        }
        pid_t kernel = fork();
        if (kernel < 0) ChildFail(con, "fork", 121);
        if (kernel == 0) {
            // The guest kernel: the first process of the new PID namespace, so that every host
            // process of the guest ends with it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Copied to 10 and up first, because a source may itself be one of the targets 0 to 3:
            // a serial line on descriptor 0 would be overwritten by dup2(in, 0). It also avoids
            // dup2 onto the same number, which would keep close-on-exec set and lose the
            // descriptor at execve.
            int in = fcntl(consoleIn[0], F_DUPFD, 10);
            int out = fcntl(consoleOut[1], F_DUPFD, 10);
            int serial = serialChild >= 0 ? fcntl(serialChild, F_DUPFD, 10) : -1;
            if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
                ChildFail(con, "dup2", 122);
            if (serial >= 0 && dup2(serial, 3) < 0) ChildFail(1, "dup2", 122);
            // Drops the high copies and the keeper's status and release ends. The guest starts
            // with 0 to 2, and 3 when it has a serial line.
            close_range(serial >= 0 ? 4 : 3, ~0u, 0);
            // dirs[3] is the uml folder, so the kernel's working directory is in the writable
            // place; a change in the order of dirs must be followed here.
            if (chdir(dirs[3].c_str()) != 0) ChildFail(1, "chdir", 122);
            ResetSignals();
            execve(argv[0], argv.data(), envp);
            ChildFail(1, "execve linux.uml", 122);
        }
        // The keeper outlives the kernel, so it must not hold the console: with its copy of the
        // write end open, ReadConsole would see no end of file when the guest stops.
        close(consoleIn[0]);
        close(consoleOut[1]);
        if (serialChild >= 0) close(serialChild);
        // Becomes readable when the kernel process ends. Where the call fails, the loop falls back
        // to asking waitpid every 100 ms.
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, kernel, 0));
        bool kernelDone = false;
        // Runs on after the kernel has ended, because this process keeps the mount namespace with
        // the tmpfs alive for ReadOutput. It ends when the release socket closes.
        for (;;) {
            pollfd p[2] = {{release[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
            // Once the kernel is reaped its pidfd is left out, since it would stay readable and
            // make poll return at once each time. The timeout is endless unless there is no pidfd
            // and the kernel still runs.
            int n = poll(p, kernelDone || pidfd < 0 ? 1 : 2, kernelDone || pidfd >= 0 ? -1 : 100);
            if (n < 0 && errno != EINTR) break;
            int st = 0;
            if (!kernelDone && (pidfd < 0 || (p[1].revents & POLLIN)) &&
                waitpid(kernel, &st, pidfd < 0 ? WNOHANG : 0) == kernel) {
                kernelDone = true;
                // As a shell reports it: an exit status as it is, a signal as 128 plus its number,
                // so SIGKILL gives 137.
                int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                WriteAll(status[1], reinterpret_cast<const char*>(&code), sizeof code);
            }
            if (p[0].revents) {
                char c = 0;
                ssize_t r = read(release[0], &c, 1);
                if (r < 0 && errno == EINTR) continue;
                // End of file comes when the last copy of the test's end closes, whether by the
                // destructor or by the test's death.
                if (r <= 0) break;  // the guest object is gone
                // Not after the kernel is reaped: its pid may belong to another process by then.
                if (c == 'k' && !kernelDone) kill(kernel, SIGKILL);
            }
        }
        if (!kernelDone) {
            kill(kernel, SIGKILL);
            int st = 0;
            waitpid(kernel, &st, 0);
        }
        _exit(0);
    }

    // The test drops the children's ends. A copy of consoleOut[1] kept here would keep the reader
    // thread from ever ending, and one of status[1] would hide the keeper's death from
    // WaitKernelExit.
    close(consoleIn[0]);
    close(consoleOut[1]);
    close(status[1]);
    close(release[0]);
    if (serialOwned) close(serialChild);
    guest->m_pid = keeper;
    guest->m_consoleIn = consoleIn[1];
    guest->m_consoleOut = consoleOut[0];
    guest->m_status = status[0];
    guest->m_release = release[1];
    // WaitKernelExit reads first and polls only when there is nothing, so that read must return at
    // once.
    fcntl(guest->m_status, F_SETFL, O_NONBLOCK);
    // The guest kernel reads its console only while it runs: never block the test on it.
    fcntl(guest->m_consoleIn, F_SETFL, O_NONBLOCK);
    shutdown(guest->m_consoleIn, SHUT_RD);
    // Started last, when the fields it reads are set. It holds a plain pointer to the object,
    // which is why the destructor must join it before anything goes.
    guest->m_reader = std::thread([g = guest.get()] { g->ReadConsole(); });
    return guest;
}

Guest::~Guest() {
    if (m_pid > 0) {
        Kill();
        // Closed only after Kill, which still needs this socket for its message.
        if (m_release >= 0) close(m_release);  // lets the keeper end
        m_release = -1;
        int st = 0;
        const auto deadline = Clock::now() + 5s;
        pid_t r = 0;
        while ((r = waitpid(m_pid, &st, WNOHANG)) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        if (r == 0) {
            // The keeper had five seconds to end on its own. The guest kernel has a death signal
            // tied to it, so it goes too.
            kill(m_pid, SIGKILL);
            while (waitpid(m_pid, &st, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // Joined before the descriptors are closed: the reader may still be in read on m_consoleOut,
    // whose number could be reused once closed. With kernel and keeper gone it gets end of file.
    if (m_reader.joinable()) m_reader.join();
    for (int fd : {m_consoleIn, m_consoleOut, m_status, m_release, m_serialMaster})
        if (fd >= 0) close(fd);
    // The tmpfs was mounted only in the guest's mount namespace, so on the host this folder is an
    // empty mount point.
    if (!m_hostDir.empty()) rmdir(m_hostDir.c_str());
}

void Guest::ReadConsole() {
    // Keeps the unfinished end of a line from one read to the next, since a read can stop in the
    // middle of an event.
    std::string partial;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(m_consoleOut, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Taken after the read and let go before the next one, so waiting for output never blocks
        // the other methods.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Past the limit the text is no longer kept, but events are still read from it.
        if (m_console.size() < kConsoleLimit) m_console.append(buffer, static_cast<size_t>(n));
        partial.append(buffer, static_cast<size_t>(n));
        size_t eol;
        bool any = false;
        while ((eol = partial.find('\n')) != std::string::npos) {
            std::string line = partial.substr(0, eol);
            partial.erase(0, eol + 1);
            // A console terminal ends its lines with "\r\n".
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // The mark may stand anywhere in the line, since kernel output can come before it.
            // "@@LAB exit pppd 0" gives the name "exit" and the words "pppd 0".
            size_t at = line.find(kEventPrefix);
            if (at == std::string::npos) continue;
            std::string rest = line.substr(at + strlen(kEventPrefix));
            Event event;
            size_t space = rest.find(' ');
            event.name = rest.substr(0, space);
            if (space != std::string::npos) event.words = rest.substr(space + 1);
            // Only the first "ready" sets the time; 0 stands for not ready yet.
            if (event.name == "ready" && m_secondsToReady == 0)
                m_secondsToReady =
                    std::chrono::duration<double>(Clock::now() - m_bootStart).count();
            // m_events and m_taken grow together and share their indexes. Entries are marked as
            // taken but not removed.
            m_events.push_back(std::move(event));
            m_taken.push_back(false);
            any = true;
        }
        // Guards memory against output without line ends: more than 64 KiB of unfinished line is
        // thrown away.
        if (partial.size() > 65536) partial.clear();
        if (any) m_changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Wakes the waiting methods at the end of the output, so they give up at once instead of
    // sitting out their timeouts.
    m_consoleClosed = true;
    m_changed.notify_all();
}

// Hands out an event once: it is marked as taken, so a second call gets the next match. Events
// that came before the call count too, and the oldest match goes first.
std::optional<Event> Guest::WaitForEvent(const std::string& name,
                                         std::chrono::milliseconds timeout,
                                         const std::string& firstWord) {
    auto matches = [&](const Event& e) {
        if (e.name != name) return false;
        if (firstWord.empty()) return true;
        // The whole first word must match: "pppd" fits "pppd 0" but not "pppd2 0".
        return e.words.compare(0, firstWord.size(), firstWord) == 0 &&
               (e.words.size() == firstWord.size() || e.words[firstWord.size()] == ' ');
    };
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        for (size_t i = 0; i < m_events.size(); ++i) {
            if (!m_taken[i] && matches(m_events[i])) {
                m_taken[i] = true;
                return m_events[i];
            }
        }
        // Tested after the search, so an event that is already there is found even with a timeout
        // of 0 or after the console has closed.
        if (m_consoleClosed || Clock::now() >= deadline) return std::nullopt;
        m_changed.wait_until(lock, deadline);
    }
}

// Only looks at events without taking them, so it can be called again and WaitForEvent can still
// get "ready". Of "ready" and "failed", the one that came first decides.
bool Guest::WaitReady(std::chrono::milliseconds timeout, std::string* error) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        for (size_t i = 0; i < m_events.size(); ++i) {
            if (m_events[i].name == "ready") return true;
            if (m_events[i].name == "failed") {
                // Diagnostics locks m_mutex through Console, and locking it twice in one thread
                // would hang.
                lock.unlock();
                SetError(error, "guest " + m_name + " failed: " + m_events[i].words + "\n" +
                                    Diagnostics());
                return false;
            }
        }
        if (m_consoleClosed) {
            lock.unlock();
            SetError(error, "guest " + m_name + " ended before it was ready\n" + Diagnostics());
            return false;
        }
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            SetError(error, "guest " + m_name + " not ready in time\n" + Diagnostics());
            return false;
        }
    }
}

// True means that the line is in the socket's buffer, not that the guest has acted on it. The line
// must hold no newline, or it would arrive as two commands.
bool Guest::Send(const std::string& line) {
    if (m_consoleIn < 0) return false;
    std::string text = line + "\n";
    return SendAll(m_consoleIn, text.data(), text.size());
}

bool Guest::StartDaemon(const std::string& daemon) {
    return ValidName(daemon, 32) && Send("start " + daemon);
}

// Only asks for the stop. The end itself comes later as an "exit" event, for WaitDaemonExit to
// collect.
bool Guest::SignalDaemon(const std::string& daemon) {
    return ValidName(daemon, 32) && Send("stop " + daemon);
}

// Reads an event such as "exit pppd 0" and returns 0; without a number after the name there is no
// result. The exit of an earlier run that nobody collected is returned first, so collect each one
// before starting the daemon again.
std::optional<int> Guest::WaitDaemonExit(const std::string& daemon,
                                         std::chrono::milliseconds timeout) {
    auto event = WaitForEvent("exit", timeout, daemon);
    if (!event) return std::nullopt;
    std::istringstream in(event->words);
    std::string name;
    int status = -1;
    if (!(in >> name >> status)) return std::nullopt;
    return status;
}

std::optional<int> Guest::StopDaemon(const std::string& daemon,
                                     std::chrono::milliseconds timeout) {
    if (!SignalDaemon(daemon)) return std::nullopt;
    return WaitDaemonExit(daemon, timeout);
}

// The keeper sends the code once, so it is stored in m_kernelExit and later calls answer from
// there.
bool Guest::WaitKernelExit(std::chrono::milliseconds timeout) {
    if (m_kernelExit) return true;
    if (m_status < 0) return false;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int code = 0;
        ssize_t n = read(m_status, &code, sizeof code);
        if (n == static_cast<ssize_t>(sizeof code)) {
            m_kernelExit = code;
            return true;
        }
        if (n == 0) {  // the keeper is gone without a word
            m_kernelExit = -1;
            return true;
        }
        // Reached when the pipe has nothing yet. A rest below one millisecond counts as 0 and ends
        // the wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{m_status, POLLIN, 0};
        poll(&p, 1, static_cast<int>(left.count()));
    }
}

// A look without waiting; it also stores the exit code when there is one. A keeper that is gone
// counts as not running.
bool Guest::Running() { return !WaitKernelExit(0ms); }

// True when the guest ended by itself or had ended before, false when it had to be killed. A
// failed Send needs no test here: the wait then runs out and Kill follows.
bool Guest::Halt(std::chrono::milliseconds timeout) {
    if (!Running()) return true;
    Send("halt");
    if (WaitKernelExit(timeout)) return true;
    Kill();
    return false;
}

void Guest::Kill() {
    if (!Running()) return;
    if (m_release >= 0) {
        // The test does not know the kernel's pid, so it asks the keeper, its parent, to kill it.
        const char k = 'k';
        SendAll(m_release, &k, 1);
    }
    if (!WaitKernelExit(5s) && m_pid > 0) {
        // The last resort when the keeper does not answer: its death takes the kernel with it, and
        // the closed status pipe then gives the code -1. The keeper stays a zombie until the
        // destructor reaps it.
        kill(m_pid, SIGKILL);
        WaitKernelExit(5s);
    }
}

std::optional<std::string> Guest::ReadOutput(const std::string& name) const {
    if (!ValidName(name, 64) || name == "." || name == "..") return std::nullopt;
    // On the host this folder is empty, as the tmpfs exists only in the keeper's mount namespace;
    // /proc/<pid>/root leads into it. This works after the guest has halted, but not once the
    // keeper is gone.
    const std::string dir = "/proc/" + std::to_string(m_pid) + "/root" + m_hostDir;
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return std::nullopt;
    // The guest may have put links into its folder: never follow one out of it.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path = "out/" + name;
    int fd = static_cast<int>(syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how));
    close(dirFd);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Only a regular file is read: a folder or device under that name gives no result.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    ssize_t n;
    // Stops at about kConsoleLimit, so a huge log comes back cut off. A read error ends it like
    // the end of the file, with what was read so far.
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < kConsoleLimit)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

std::string Guest::Console() const {
    // The reader thread may be appending, so the caller gets a copy made under the lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_console;
}

// Must be called without m_mutex held. Logs that the guest's role does not produce are left out
// without a word.
std::string Guest::Diagnostics() const {
    std::string text = "---- console of guest " + m_name + " ----\n" + Console();
    for (const char* log : {"pppd.log", "pppoe-server.log", "dnsmasq.log"}) {
        if (auto content = ReadOutput(log))
            text += std::string("---- ") + log + " of guest " + m_name + " ----\n" + *content;
    }
    return text;
}

// Gives 0 as long as no "ready" has been read.
double Guest::SecondsToReady() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_secondsToReady;
}

}  // namespace mivtest::lab
