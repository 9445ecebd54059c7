// oxaroutingd: the routing service. Lists the IPv4 interfaces and routes of its network
// namespace to local clients over the pipe "OXA Remote Routing Pipe" and adds or deletes routes
// for root and the users and groups given on the command line. It needs CAP_NET_ADMIN (it keeps
// no other capability once it listens) and runs in the foreground until SIGTERM or SIGINT.
//
//   oxaroutingd [--allow-user UID|NAME]... [--allow-group GID|NAME]...
//
// The pipe lies in the run-time folder (MIV_PIPE_DIR, default /run/mivory).

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/pipes/message_pipe.h"
#include "platform/routing/routing_protocol.h"
#include "platform/routing/routing_service.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

bool ParseNumber(const char* text, unsigned long* value) {
    char* end = nullptr;
    errno = 0;
    *value = std::strtoul(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

bool ParseUser(const char* text, uid_t* uid) {
    unsigned long value = 0;
    if (ParseNumber(text, &value)) {
        *uid = static_cast<uid_t>(value);
        return true;
    }
    const passwd* entry = ::getpwnam(text);
    if (!entry) return false;
    *uid = entry->pw_uid;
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

// Routes need CAP_NET_ADMIN and nothing else: every other capability is given up, for good.
bool KeepOnlyNetAdmin() {
    cap_t caps = cap_get_proc();
    if (!caps) return false;
    cap_flag_value_t permitted = CAP_CLEAR;
    cap_get_flag(caps, CAP_NET_ADMIN, CAP_PERMITTED, &permitted);
    cap_clear(caps);
    if (permitted == CAP_SET) {
        const cap_value_t netAdmin = CAP_NET_ADMIN;
        cap_set_flag(caps, CAP_PERMITTED, 1, &netAdmin, CAP_SET);
        cap_set_flag(caps, CAP_EFFECTIVE, 1, &netAdmin, CAP_SET);
    }
    const bool done = cap_set_proc(caps) == 0;
    cap_free(caps);
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    return done;
}

void Log(const std::string& line) { std::fprintf(stderr, "oxaroutingd: %s\n", line.c_str()); }

int Usage() {
    std::fprintf(stderr, "usage: oxaroutingd [--allow-user UID|NAME]... [--allow-group GID|NAME]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    pf::pipes::PeerPolicy changePolicy;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if ((option == "--allow-user" || option == "--allow-group") && i + 1 < argc) {
            const char* value = argv[++i];
            if (option == "--allow-user") {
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
    if (!KeepOnlyNetAdmin()) Log("could not give up capabilities");
    Log("listening on " + server.Path());
    // The one line a starter may wait for on standard output.
    std::printf("ready\n");
    std::fflush(stdout);

    pf::routing::RoutingService service(changePolicy);
    const int rc = service.Serve(server, g_stop, Log);
    server.Close();
    return rc == 0 ? 0 : 1;
}
