#pragma once

class TMivDataAdapter;

// The adapter detection (TASK_LOCAL): the adapters the PPPoE packet driver can use (through the
// wizard's own build of the engine's PPPoE session and driver interface, which only reads the
// driver's adapter list) and the adapters the system has switched off (the registry scan of the
// running Windows family). Main thread only; one run per executor. The session exists only
// during the run: afterwards the packet driver is stopped again.
//
// The driver lists every Ethernet interface, also one that is down. Such an interface is
// switched off, and the scan reports it as deactivated; it is left out of the active adapters,
// as a switched-off card is not bound to the driver on Windows, so that no adapter is listed
// both as active and as deactivated.
class TMivExecAdapter {
public:
    TMivExecAdapter() = default;

    // Fills the result's two adapter lists and sets its Status; true when both sources could
    // be read.
    bool Execute(TMivDataAdapter* result);

    // The driver's part: the active adapters.
    bool l_getAdapters(TMivDataAdapter* result);
    // The registry's part: the deactivated adapters.
    bool GetInactiveAdapters(TMivDataAdapter* result);
};
