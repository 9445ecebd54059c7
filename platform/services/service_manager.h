#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pf {

// The service manager: services are helper programs that a user's processes register, start,
// stop and remove, each at most once per network namespace. Registrations are files in a
// private folder of the user: $OXA_SERVICES_DIR, else $XDG_RUNTIME_DIR/oxa-services, else
// /tmp/oxa-services-<uid> or the user's own folder that stands in for it
// (platform/files/user_folder.h); created 0700, a folder that is not the user's own is refused.
// When the last of the user's processes that used a folder made by name ends and no service is
// registered in it any more, it is tidied away.
// A running service listens on an endpoint of the network namespace it was started in
// (platform/services/local_endpoint.h), so it is running exactly while that process lives.
// A process that starts a service, or finds it running at its start, holds it until it stops
// or ends it, or removes it, or until the process itself ends, be it by a crash or a kill: a
// service that nobody holds and nobody uses ends on its own (platform/services/service_host.h).
//
// Endpoint names carry the scope: a secret of 128 random bits, kept in the folder (one per
// network namespace), so that no other user can know a name before the service binds it. Any
// local user can see the names of bound endpoints, so a start while none of the folder's
// services runs draws a new secret: a name seen once is of no use later. An endpoint that a
// process of another user holds is never trusted and is reported as EADDRINUSE.
//
// Every operation returns 0 or an errno value: EACCES (the folder is not the user's, or the
// program is not one to trust), EINVAL (a bad name or path), EEXIST (already registered),
// ENOENT (no such service, or no such program),
// EALREADY (already running), ENOTCONN (not running), EADDRINUSE (a process of another user
// holds the service's endpoint name: nothing was started), or what the service reported when
// it could not start (EPERM: it lacks the rights it needs).

enum class ServiceState : std::uint32_t {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
};

// The program file that a running service was started from.
struct ServiceProgram {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string path;  // as the kernel names it (" (deleted)" when it was removed since)
    pid_t process = 0;  // the process that answered
};

class ServiceManager {
public:
    // Opens the calling user's manager. Null with *error set (EACCES) when it is refused.
    static std::unique_ptr<ServiceManager> Open(int* error);

    // Registers a service: its name (letters, digits, "_", "-", ".", at most 64), a display
    // name and the absolute path of its program. The program is looked at only when started.
    int Create(const char* name, const char* displayName, const char* binaryPath);
    // Removes the registration; a service that still runs is asked to end as soon as nobody
    // uses it (nothing could stop it by its name any more).
    int Delete(const char* name);
    bool Exists(const char* name);
    // The program path of a registration.
    int QueryConfig(const char* name, std::string* binaryPath);
    // Replaces the display name and program path of a registration (in one step: a reader sees
    // the old registration or the new one). A running service goes on as it is.
    int ChangeConfig(const char* name, const char* displayName, const char* binaryPath);

    // Starts the program and waits until it reports that it runs or why it cannot, at most
    // timeoutMs. The program runs detached, in the caller's network namespace. It runs as the
    // user, with the scope: only a program that the rule of trusted files admits is started
    // (platform/loader/trusted_library.h), through the descriptor that was checked; one that the
    // rule refuses gives EACCES and, in why, the file and what is wrong with it. The calling
    // process holds the service from then on, also after EALREADY.
    int Start(const char* name, std::uint32_t timeoutMs = 20000, std::string* why = nullptr);
    // Asks a running service to stop; it ends once its clients are gone. Stop, End and Delete let
    // go of the calling process's hold.
    int Stop(const char* name);
    // Asks a running service to end as soon as its clients are gone (without the grace that a
    // stop gives a user coming back) and waits, at most timeoutMs, until its process has ended:
    // 0, ENOTCONN when it did not run, ETIMEDOUT when it still runs. With `only`, nothing
    // but that process is asked (ENOTCONN when another one serves the service now).
    int End(const char* name, std::uint32_t timeoutMs, pid_t only = 0);
    int Query(const char* name, ServiceState* state);
    // Which program file a running service runs (ENOTCONN: not running; EPROTO: its program does
    // not tell).
    int QueryProgram(const char* name, ServiceProgram* program);

    const std::string& Folder() const { return m_folder; }

private:
    explicit ServiceManager(std::string folder) : m_folder(std::move(folder)) {}
    std::string m_folder;
};

bool IsValidServiceName(const char* name);

// The scope of the calling user's services in the calling thread's network namespace: the
// folder's secret (made when there is none), which also tells apart the services of separate
// manager folders that share a network namespace (tests running side by side). Empty on
// failure.
std::string ServiceScope();

// The program path of a registration file's text; 0 or errno (EINVAL: no usable path).
int ParseServiceRegistration(const char* text, std::size_t length, std::string* binary);

// Endpoint names within a scope: a service's control endpoint and the endpoint of a device
// that a service offers.
std::string ServiceControlEndpoint(const std::string& scope, const std::string& service);
std::string ServiceDeviceEndpoint(const std::string& scope, const std::string& device);

// Waits until the process has ended (for a child of the caller: until it can be reaped), at
// most timeoutMs; true when it has. No signal and no polling: the kernel reports the end.
bool WaitForProcessEnd(pid_t pid, int timeoutMs);

// The folder of the running program, with a trailing "/" (service programs lie beside it).
std::string ProgramDirectory();
// Tests put the program folder elsewhere; an empty text restores the real one.
void SetProgramDirectoryForTest(const std::string& folder);

}  // namespace pf
