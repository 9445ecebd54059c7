#pragma once
#include <cstdint>

#include "mivorydll.h"
#include "wizard/miv_cla_bas_executors.h"

class TMivDataCaches;
class TMivDataConnectIPT;
class TMivDataConnectPPP;
class TMivDataTerp;
class TMivDataVekaro;

// The connect test (TASK_CONNECTVEK_VEKNET): runs the engine's four-phase MivoryConnect with four
// phase callbacks that hand every progress and failure report to the connect page, and turns the
// record and the reported failures into the five connection results. Also collects the CHAP host
// names the engine wrote during phase 1.
//
// The report receiver and the phases' failure slots are process-wide, as the callbacks are plain
// functions the engine calls on its threads and on the caller's. A callback touches only its
// slot and posts a message; the slots are read after MivoryConnect has returned. Each run starts
// with empty slots and without a CHAP host file of an earlier test, so that a test after
// "Wiederholen" reports only what happened in it.
class TMivExecConnectVEK {
public:
    // The receiver (the connect page's window messages) gets the reports until DataModuleDestroy.
    explicit TMivExecConnectVEK(TMivPhaseReceiver receiver);
    ~TMivExecConnectVEK();
    TMivExecConnectVEK(const TMivExecConnectVEK&) = delete;
    TMivExecConnectVEK& operator=(const TMivExecConnectVEK&) = delete;

    void DataModuleDestroy();

    // True only when no phase reported a failure. False at once when a result object is missing.
    bool Execute(TMivDataConnectPPP* ppp, TMivDataConnectIPT* ipt, TMivDataTerp* terp, TMivDataVekaro* vekaro,
                 TMivDataCaches* caches);

    // The engine's phase callbacks: a progress report (result 2) posts WM_PHASE_PROGRESS with the
    // phase and the value, a failure (top bit set) is kept in the phase's slot and posts
    // WM_PHASE_ERROR with the phase and the result; anything else is ignored.
    static void ConnectPhase1Callback(OXAConduit*, OXABox*, std::uint32_t, OXAResult result, std::uint32_t value);
    static void ConnectPhase2Callback(OXAConduit*, OXABox*, std::uint32_t, OXAResult result, std::uint32_t value);
    static void ConnectPhase3Callback(OXAConduit*, OXABox*, std::uint32_t, OXAResult result, std::uint32_t value);
    static void ConnectPhase4Callback(OXAConduit*, OXABox*, std::uint32_t, OXAResult result, std::uint32_t value);

    // The last failure phase (1 to 4) reported; 0 when none.
    static std::uint32_t PhaseError(int phase);

private:
    bool m_destroyed = false;
};
