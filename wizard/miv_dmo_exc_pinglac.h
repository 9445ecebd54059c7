#pragma once
#include <string>

class TMivDataPingLAC;

// The access-concentrator ping (TASK_PINGLAC): calls the engine's MivoryPingLAC through the entry
// point bound in MivGlobal and copies the outcome into the ping result. The call blocks the main
// thread until the ping is over; the engine keeps the thread's messages (and so the window)
// moving meanwhile. Main thread only; one run per executor.
class TMivExecPingLAC {
public:
    TMivExecPingLAC() = default;

    // True when an access concentrator answered. A failed ping is Status 2 with the call's
    // return value in CallResult and the record's code in ResultCode.
    bool Execute(TMivDataPingLAC* result);

    // "00-0A-1B-2C-3D-4E" of six bytes in their order.
    static std::string AddressText(const unsigned char* address);
};
