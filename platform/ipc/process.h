#pragma once
#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Processes as the connection-service client sees them: whether one still runs, waiting for
// one to end, and starting the service as a process of its own.
namespace pf::ipc {

enum class ProcessState { Running, Ended, Unknown };

// Running while the process exists and has not ended (a zombie has ended); Ended when there
// is no such process; Unknown when that cannot be told.
ProcessState QueryProcess(pid_t pid);

// A descriptor that becomes readable when the process ends (a pidfd), or -1 with errno
// (ESRCH: no such process).
int OpenProcessHandle(pid_t pid);

// Starts path with the arguments (argv[0] is path) in a session of its own, without a shell,
// with the caller's environment and folder; the child is reaped when it ends, so it never
// lingers as a zombie. False with errno when it cannot be started.
bool SpawnDetached(const std::string& path, const std::vector<std::string>& arguments,
                   pid_t* pid = nullptr);

// A program that this process starts begins with no signal blocked and every signal at its
// default action, whatever the starter blocks or ignores: a helper of a caller that blocks or
// ignores SIGTERM must still end on SIGTERM. ForkForExec is a fork for a child that goes on to an
// exec, with that state set in the child (no handler of this process runs there) and the
// caller's own left as it was; -1 with errno. SetSpawnSignals sets the same for a posix_spawn,
// adding its flags to those already set; 0 or an errno value.
pid_t ForkForExec();
int SetSpawnSignals(posix_spawnattr_t* attributes);

// Reaps a child of this process once it ends (on a thread of its own), so that it never lingers
// as a zombie.
void ReapWhenItEnds(pid_t pid);

// The path of the running program; "" when unknown.
std::string SelfExecutablePath();

}  // namespace pf::ipc
