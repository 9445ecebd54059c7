// oxaroutingd: the routing service. Lists the IPv4 interfaces and routes of its network
// namespace to local clients over the pipe "OXA Remote Routing Pipe" and adds or deletes routes
// for root and the users and groups given on the command line. It runs in the foreground until
// SIGTERM or SIGINT.
//
//   oxaroutingd [--pipe-dir FOLDER] [--allow-user UID|NAME]... [--allow-group GID|NAME]...
//               [--user UID:GID|UID|NAME]
//
// The pipe lies in the run-time folder (--pipe-dir, else MIV_PIPE_DIR, default /run/mivory);
// a folder given on the command line shows in the process list which pipe a server serves, so
// that a set-up can find a user's own server (scripts/run-wizard). Started as root, it
// makes the pipe and then runs as an unprivileged user of its own with CAP_NET_ADMIN alone:
// the user of --user (an account, or a bare uid:gid pair that needs none), else the system
// user "_oxarouting" that the set-up makes (scripts/run-wizard). That user must be a system
// user (a uid below UID_MIN of /etc/login.defs and no login shell, as every other account of its
// uid; a bare uid:gid outside the uids of login users), so that no one who logs in shares its
// uid, and no one else may take on its uid or gid in a user namespace (no range of /etc/subuid
// or /etc/subgid holds them, nor the ranges that useradd gives new users). It never runs as the
// shared user "nobody", whom every other such daemon could signal, and does not start without a
// user of its own. Clients still see the pipe's maker, root, as its server. The pipe's file stays
// behind when it ends (the folder is root's); the next start replaces it. Started by another
// user with CAP_NET_ADMIN (file capabilities), it keeps its user and that capability alone.
// No descriptor but the standard ones is taken over from the starter.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/pipes/message_pipe.h"
#include "platform/routing/routing_protocol.h"
#include "platform/routing/routing_service.h"
#include "platform/routing/service_user.h"

namespace {

// The user the service runs as, which the set-up makes.
constexpr char kOwnUser[] = "_oxarouting";
constexpr char kMakeOwnUser[] = "adduser --system --group --no-create-home --home /nonexistent _oxarouting";
// The shared user of unprivileged daemons, and its number.
constexpr char kSharedUser[] = "nobody";
constexpr uid_t kSharedUid = 65534;

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

bool ParseNumber(const char* text, unsigned long* value) {
    char* end = nullptr;
    errno = 0;
    *value = std::strtoul(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && text[0] >= '0' && text[0] <= '9';
}

// A user by number or name; its primary group too when it has an account.
bool ParseUser(const char* text, uid_t* uid, gid_t* gid = nullptr) {
    unsigned long value = 0;
    const passwd* entry = nullptr;
    if (ParseNumber(text, &value)) {
        *uid = static_cast<uid_t>(value);
        entry = ::getpwuid(*uid);
        if (gid) {
            if (!entry) return false;  // a user to run as needs an account
            *gid = entry->pw_gid;
        }
        return true;
    }
    entry = ::getpwnam(text);
    if (!entry) return false;
    *uid = entry->pw_uid;
    if (gid) *gid = entry->pw_gid;
    return true;
}

// A user to run as: "uid:gid" (no account needed), or a user by number or name with an account.
bool ParseRunAs(const char* text, uid_t* uid, gid_t* gid) {
    const char* colon = std::strchr(text, ':');
    if (!colon) return ParseUser(text, uid, gid);
    const std::string first(text, colon);
    unsigned long u = 0, g = 0;
    if (!ParseNumber(first.c_str(), &u) || !ParseNumber(colon + 1, &g)) return false;
    *uid = static_cast<uid_t>(u);
    *gid = static_cast<gid_t>(g);
    return true;
}

bool ParseGroup(const char* text, gid_t* gid) {
    unsigned long value = 0;
    if (ParseNumber(text, &value)) {
        *gid = static_cast<gid_t>(value);
        return true;
    }
    const group* entry = ::getgrnam(text);
    if (!entry) return false;
    *gid = entry->gr_gid;
    return true;
}

// Why the server will not run as the user given on the command line (its uid and gid), "" when
// it may: the rest of its line after "will not run as '<user>'". Whoever logs in as any account
// of that uid could signal the server, also under another name; whoever may take on the uid or
// the gid in a user namespace of their own (the subordinate ids of /etc/subuid and /etc/subgid)
// could too, or reach what the server makes.
std::string WhyNotItsUser(const char* text, uid_t uid, gid_t gid) {
    const pf::routing::LoginFacts facts = pf::routing::LoginFacts::Read();
    const std::string advice = std::string("; make a user of its own with '") + kMakeOwnUser + "'";
    unsigned long number = 0;
    const bool byName = !std::strchr(text, ':') && !ParseNumber(text, &number);
    if (const passwd* named = byName ? ::getpwnam(text) : nullptr) {
        const std::string why = pf::routing::WhyNotASystemUser(*named, facts);
        if (!why.empty()) return ", which is not a system user: its " + why + advice;
    }
    const std::vector<pf::routing::Account> accounts = pf::routing::AccountsOfUid(uid);
    for (const pf::routing::Account& account : accounts) {
        const std::string why = pf::routing::WhyNotASystemUser(account, facts);
        if (why.empty()) continue;
        if (byName && account.name == text) return ", which is not a system user: its " + why + advice;
        return ", which is not a system user: it has the uid of '" + pf::routing::Printable(account.name) +
               "', whose " + why + advice;
    }
    if (accounts.empty()) {
        if (const std::string why = pf::routing::WhyNotASystemUid(uid, facts); !why.empty())
            return ", which is not a system user: " + why + advice;
    }
    struct Id {
        std::uint32_t value;
        pf::routing::SubordinateIds ids;
    };
    const Id ids[] = {{uid, pf::routing::SubordinateIds::Read("/etc/subuid", "uid")},
                      {gid, pf::routing::SubordinateIds::Read("/etc/subgid", "gid")}};
    for (const Id& id : ids) {
        if (!id.ids.error.empty())
            return ": cannot tell who else may take on its " + id.ids.kind + " in a user namespace: " + id.ids.error;
        if (const std::string why = pf::routing::WhyAnotherMayTakeOn(id.value, id.ids, facts); !why.empty())
            return ", whose " + id.ids.kind + " another user may take on in a user namespace: " + why + advice;
    }
    return "";
}

void Log(const std::string& line) { std::fprintf(stderr, "oxaroutingd: %s\n", line.c_str()); }

// Only CAP_NET_ADMIN in the permitted and effective sets, none inheritable or ambient.
bool SetOnlyNetAdmin(bool have) {
    cap_t caps = cap_init();
    if (!caps) return false;
    if (have) {
        const cap_value_t netAdmin = CAP_NET_ADMIN;
        cap_set_flag(caps, CAP_PERMITTED, 1, &netAdmin, CAP_SET);
        cap_set_flag(caps, CAP_EFFECTIVE, 1, &netAdmin, CAP_SET);
    }
    const bool done = cap_set_proc(caps) == 0;
    cap_free(caps);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    return done;
}

bool HasPermitted(cap_value_t value) {
    cap_t caps = cap_get_proc();
    if (!caps) return false;
    cap_flag_value_t set = CAP_CLEAR;
    cap_get_flag(caps, value, CAP_PERMITTED, &set);
    cap_free(caps);
    return set == CAP_SET;
}

// Root gives up its user for the service's own and every capability but CAP_NET_ADMIN, for
// good: no capability can come back (bounding set), and no program it could start gains any.
bool BecomeServiceUser(uid_t uid, gid_t gid, std::string* why) {
    // Every capability the kernel knows, also those newer than this program.
    for (int cap = 0; cap < 64 && ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
        if (cap != CAP_NET_ADMIN && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            *why = "cannot narrow the bounding set";
            return false;
        }
    }
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        *why = std::string("cannot change to uid ") + std::to_string(uid) + ": " + std::strerror(errno);
        return false;
    }
    ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    if (!SetOnlyNetAdmin(true)) {
        *why = "cannot keep CAP_NET_ADMIN";
        return false;
    }
    uid_t r, e, s;
    if (::getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid || ::setuid(0) == 0) {
        *why = "still able to become root";
        return false;
    }
    return true;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: oxaroutingd [--pipe-dir FOLDER] [--allow-user UID|NAME]... [--allow-group GID|NAME]...\n"
                 "                   [--user UID:GID|UID|NAME]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Whatever the starter left open is not the service's to hold.
    ::close_range(3, ~0U, 0);

    pf::pipes::PeerPolicy changePolicy;
    const char* runAs = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if ((option == "--allow-user" || option == "--allow-group" || option == "--user" || option == "--pipe-dir") &&
            i + 1 < argc) {
            const char* value = argv[++i];
            if (option == "--pipe-dir") {
                if (value[0] != '/') {
                    std::fprintf(stderr, "oxaroutingd: the pipe folder '%s' is not an absolute path\n", value);
                    return 2;
                }
                ::setenv("MIV_PIPE_DIR", value, 1);
            } else if (option == "--user") {
                runAs = value;
            } else if (option == "--allow-user") {
                uid_t uid = 0;
                if (!ParseUser(value, &uid)) {
                    std::fprintf(stderr, "oxaroutingd: unknown user '%s'\n", value);
                    return 2;
                }
                changePolicy.AllowUser(uid);
            } else {
                gid_t gid = 0;
                if (!ParseGroup(value, &gid)) {
                    std::fprintf(stderr, "oxaroutingd: unknown group '%s'\n", value);
                    return 2;
                }
                changePolicy.AllowGroup(gid);
            }
        } else {
            return Usage();
        }
    }
    uid_t serviceUid = 0;
    gid_t serviceGid = 0;
    if (::geteuid() == 0) {
        const char* user = runAs ? runAs : kOwnUser;
        if (!runAs && !::getpwnam(kOwnUser)) {
            std::fprintf(stderr, "oxaroutingd: no user '%s' to run as: make it with '%s' (or name one with --user)\n",
                         kOwnUser, kMakeOwnUser);
            return 2;
        }
        if (!ParseRunAs(user, &serviceUid, &serviceGid) || serviceUid == 0 || serviceGid == 0) {
            std::fprintf(stderr, "oxaroutingd: no unprivileged user '%s' to run as\n", user);
            return 2;
        }
        const passwd* shared = ::getpwnam(kSharedUser);
        if (serviceUid == kSharedUid || (shared && shared->pw_uid == serviceUid)) {
            std::fprintf(stderr, "oxaroutingd: will not run as the shared user '%s': make a user of its own with '%s'\n",
                         kSharedUser, kMakeOwnUser);
            return 2;
        }
        if (const std::string why = WhyNotItsUser(user, serviceUid, serviceGid); !why.empty()) {
            std::fprintf(stderr, "oxaroutingd: will not run as '%s'%s\n", user, why.c_str());
            return 2;
        }
    } else if (runAs) {
        std::fprintf(stderr, "oxaroutingd: --user needs root\n");
        return 2;
    }

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // Anyone may list; the service decides per request who may change routes.
    pf::pipes::Server server;
    const pf::pipes::Status status =
        pf::pipes::Server::Listen(pf::routing::kPipeName, pf::pipes::PeerPolicy::Anyone(), &server);
    if (status != pf::pipes::Status::Ok) {
        std::fprintf(stderr, "oxaroutingd: cannot listen on '%s': %s\n",
                     pf::pipes::PipePath(pf::routing::kPipeName).c_str(), pf::pipes::StatusText(status));
        return 1;
    }
    std::string why;
    if (::geteuid() == 0) {
        if (!BecomeServiceUser(serviceUid, serviceGid, &why)) {
            Log("refuses to serve as root: " + why);
            return 1;
        }
    } else if (!SetOnlyNetAdmin(HasPermitted(CAP_NET_ADMIN))) {
        Log("could not give up capabilities");
        return 1;
    }
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (!HasPermitted(CAP_NET_ADMIN)) Log("without CAP_NET_ADMIN: routes can be listed, not changed");
    Log("listening on " + server.Path() + " as uid " + std::to_string(::geteuid()));
    // The one line a starter may wait for on standard output.
    std::printf("ready\n");
    std::fflush(stdout);

    pf::routing::RoutingService service(changePolicy);
    const int rc = service.Serve(server, g_stop, Log);
    // The file is left for the next start to replace: the folder is root's.
    server.Close();
    return rc == 0 ? 0 : 1;
}
