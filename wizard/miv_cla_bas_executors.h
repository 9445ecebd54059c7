#pragma once
#include <cstdint>
#include <functional>

class TMivDataAdapter;
class TMivDataAppInit;
class TMivDataBoot;
class TMivDataCaches;
class TMivDataConnectIPT;
class TMivDataConnectPPP;
class TMivDataPingLAC;
class TMivDataTerp;
class TMivDataVekaro;

// The phase reports of the connect test are window messages to the connect page: the phase in
// the first parameter, the engine's progress code or failing result code in the second
// (WM_USER + 1 and WM_USER + 2).
inline constexpr std::uint32_t WM_PHASE_PROGRESS = 0x0400 + 1;
inline constexpr std::uint32_t WM_PHASE_ERROR = 0x0400 + 2;

// Where the connect executor's phase callbacks send their reports: posts a window message to the
// connect page. Any thread may call it, also after the page is gone (the report is dropped).
using TMivPhaseReceiver = std::function<bool(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam)>;

// The executors that the pages run their checks with. Each entry makes the executor for one
// run, runs it on the given result objects and frees it; it answers what the executor's Execute
// answers. An entry that is empty stands for an executor that could not be made: the page's
// task then fails, as with an executor that was not created.
struct TMivExecutors {
    std::function<bool(TMivDataBoot* result)> Boot;           // TASK_BOOT
    std::function<bool(TMivDataAppInit* result)> AppInit;     // TASK_APPINIT: loads and binds the engine
    std::function<bool(TMivDataAdapter* result)> Adapter;     // TASK_LOCAL
    std::function<bool(TMivDataPingLAC* result)> PingLAC;     // TASK_PINGLAC
    // TASK_CONNECTVEK_VEKNET: the executor reports the phases to receiver while the engine runs.
    std::function<bool(const TMivPhaseReceiver& receiver, TMivDataConnectPPP* ppp, TMivDataConnectIPT* ipt,
                       TMivDataTerp* terp, TMivDataVekaro* vekaro, TMivDataCaches* caches)>
        ConnectVEK;
};

// The program's executors, set by its entry point before the main window is made (tests set
// their own).
TMivExecutors& MivExecutors();
