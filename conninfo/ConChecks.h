#pragma once

// What the connection information page looks at on the machine: the system's version, the
// named mutexes by which the service's client programs announce that they run or are online,
// and the start of the service's dialer.

#include <string>

// True on the NT family from version 5.1 on.
bool IsWinXPOrLater();
// The name a client program's mutex has on this system: "Global\" and the name from NT 5.1
// on, else the bare name.
std::string ConMutexName(const char* name);
// True when the mutex exists; opened is set to 1 when it could be opened, 0 when it exists
// only for another user or does not exist.
bool ProbeMutex(const char* name, int* opened);
bool IsVekOnline(int* opened);
bool IsPymRunning(int* opened);
// Either of the two client programs; variant 0 or 1 tells which (0 when both run).
bool IsVekClientRunning(int* opened, int* variant);
// Starts the service's dialer "VEKDial.exe" in the static data folder, detached, not waited for.
void LaunchDialer();
