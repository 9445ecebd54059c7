#pragma once

namespace pf {

// While tests run, no raw frame may leave this machine: the test harness sets this variable to
// "1", and from then on raw ports are refused in the machine's own network namespace (and
// wherever the namespace cannot be told). Tests work in namespaces they made themselves.
inline constexpr const char kNetnsGuardVariable[] = "MIV_NETNS_GUARD";

// True when the guard is armed and the calling thread is in the machine's own network
// namespace, or its namespace cannot be told.
bool RawPortsRefusedHere();

// True when the calling thread is in the machine's initial network namespace (or it cannot be
// told).
bool InInitialNetNamespace();

}  // namespace pf
