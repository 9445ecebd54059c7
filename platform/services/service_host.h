#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/services/service_manager.h"

namespace pf {

// The side of a service program: what the service manager passes to it on its command line and
// in inherited descriptors, the report of its start and its control endpoint.
//
//   prog --oxa-service NAME --oxa-scope-fd S --oxa-status-fd N
//
// The scope is a secret (service_manager.h): it comes in a pipe (descriptor S) that holds it and
// nothing else, as every local user can read a process's command line.

// The manager's arguments, read without touching any descriptor.
struct ServiceArguments {
    std::string name;
    int scopeFd = -1;
    int statusFd = -1;
};
// False when they are missing or malformed: a valid service name, a scope descriptor and a
// status descriptor from 3 to 1000 that are not the same, nothing else.
bool ParseServiceArguments(int argc, const char* const* argv, ServiceArguments* out);

// A scope as the manager hands it over: lowercase hex digits and dots, 1 to 60 of them.
bool IsValidServiceScope(const std::string& scope);

class ServiceHost {
public:
    ServiceHost() = default;
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Reads the manager's arguments and the scope from its descriptor (which is closed then);
    // false when they are missing or malformed, when a descriptor is not a pipe, or when the
    // scope's pipe holds anything but one valid scope.
    bool Parse(int argc, char** argv);

    // Leaves the starter behind: the process forks, the original ends at once (its starter
    // waits for it), and the service runs on in a session of its own with its standard
    // descriptors on /dev/null and no descriptors but the status pipe inherited.
    void Detach();

    // Binds the control endpoint. 0 or errno (EADDRINUSE: the service runs already).
    int BindControl();
    int ControlFd() const { return m_control; }

    // The start's report. After a report that the service runs, the status pipe stays open as
    // the hold of the process that started it (see Held).
    void ReportRunning();
    void ReportFailed(int error);

    // Waits for the next control connection or the end of a hold and handles it: a request is
    // answered with the state (Running, or StopPending once stop was asked for, until a start
    // asks it to go on), a question for its program with ServiceProgramReply, a hold is taken.
    // True when it changed Stopping, Ending or Held. One thread serves the control endpoint.
    bool ServeControl();

    // Stop was asked for, and no start since: the service ends once nobody uses it.
    bool Stopping() const { return m_stopping.load(); }
    // The service is to end as soon as nobody uses it, without waiting for a user who comes back.
    bool Ending() const { return m_ending.load(); }
    // A process that started the service, or found it running at its start, still lives and has
    // not let it go: such a process holds the reading end of a pipe whose writing end the
    // service keeps (the status pipe for the one that started it), and its end closes that, be it
    // a crash or a kill. So a service can tell when every program that wanted it is gone.
    bool Held() const { return m_held.load(); }
    // A user came back: a pending stop is off.
    void Resume();
    // Ends the service when decide, given Stopping, Ending and Held as they stand, says so. It is
    // asked under the lock that control requests are handled under, and after a yes no request is
    // answered any more: a start that comes meanwhile finds the service gone (and starts a new
    // one) rather than one that is about to go.
    bool EndIf(const std::function<bool(bool stopping, bool ending, bool held)>& decide);

    const std::string& Name() const { return m_name; }
    const std::string& Scope() const { return m_scope; }

private:
    bool HandleRequest();

    std::string m_name;
    std::string m_scope;
    int m_statusFd = -1;
    int m_control = -1;
    std::vector<int> m_holds;  // the writing ends of the holds' pipes; the control thread's
    std::mutex m_lock;         // requests and the end are handled under it
    bool m_ended = false;      // under m_lock
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_ending{false};
    std::atomic<bool> m_held{false};
};

// Control requests and replies on a service's control endpoint: one 4-byte word each, but for
// the program's answer. A program that does not know a request answers its state word.
constexpr unsigned kServiceControlQuery = 0x51535651u;  // a state word is answered
constexpr unsigned kServiceControlStop = 0x53545053u;   // the state after the request is answered
constexpr unsigned kServiceControlResume = 0x4D535352u; // a start while a stop is pending
constexpr unsigned kServiceControlEnd = 0x444E4553u;    // a stop without the grace for a user coming back
constexpr unsigned kServiceControlProgram = 0x47525053u;  // ServiceProgramReply is answered
// A start that finds the service running: comes with the writing end of a pipe, the hold of the
// process that asks (see ServiceHost::Held), and is a resume as well.
constexpr unsigned kServiceControlHold = 0x444C4F48u;

// Which program file the service runs: its device and inode (the file it was started from,
// also when that has been replaced or removed since), then its path as the kernel names it.
struct ServiceProgramReply {
    std::uint32_t state;
    std::uint32_t reserved;
    std::uint64_t device;
    std::uint64_t inode;
    char path[4096];  // zero-terminated
};

}  // namespace pf
