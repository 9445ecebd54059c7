#include "wizard/miv_cla_bas_executors.h"

#include "wizard/miv_cla_dat_appinit.h"
#include "wizard/miv_dmo_exc_adapter.h"
#include "wizard/miv_dmo_exc_appinit.h"
#include "wizard/miv_dmo_exc_boot.h"
#include "wizard/miv_dmo_exc_connectvek.h"
#include "wizard/miv_dmo_exc_pinglac.h"
#include "wizard/miv_dmo_global.h"

TMivExecutors& MivExecutors() {
    static TMivExecutors executors;
    return executors;
}

void UseWizardExecutors() {
    TMivExecutors& executors = MivExecutors();
    executors.Boot = [](TMivDataBoot* result) {
        TMivExecBoot executor(MivGlobal->WanDriverFound, MivGlobal->NetworkReachable);
        return executor.Execute(result);
    };
    executors.AppInit = [](TMivDataAppInit* result) {
        TMivExecAppInit executor;
        return executor.Execute(result);
    };
    executors.Adapter = [](TMivDataAdapter* result) {
        TMivExecAdapter executor;
        return executor.Execute(result);
    };
    executors.PingLAC = [](TMivDataPingLAC* result) {
        TMivExecPingLAC executor;
        return executor.Execute(result);
    };
    executors.ConnectVEK = [](const TMivPhaseReceiver& receiver, TMivDataConnectPPP* ppp, TMivDataConnectIPT* ipt,
                              TMivDataTerp* terp, TMivDataVekaro* vekaro, TMivDataCaches* caches) {
        TMivExecConnectVEK executor(receiver);
        const bool passed = executor.Execute(ppp, ipt, terp, vekaro, caches);
        executor.DataModuleDestroy();
        return passed;
    };
}
