// An engine library that lacks one of the four entry points (MIV_PARTIAL_ENGINE_MISSING: 1
// Startup, 2 Shutdown, 3 PingLAC, 4 Connect), with the others exported under the names the
// wizard binds. Their bodies do nothing: the tests only bind them.
#include "mivorydll.h"

#if MIV_PARTIAL_ENGINE_MISSING != 1
MIVORY_EXPORT void MivoryStartup() {}
#endif
#if MIV_PARTIAL_ENGINE_MISSING != 2
MIVORY_EXPORT void MivoryShutdown() {}
#endif
#if MIV_PARTIAL_ENGINE_MISSING != 3
MIVORY_EXPORT int MivoryPingLAC(_s_Result_PINGLAC*) { return 1; }
#endif
#if MIV_PARTIAL_ENGINE_MISSING != 4
MIVORY_EXPORT int MivoryConnect(_s_Result_CONNECT*, MivoryPhaseCallback, MivoryPhaseCallback, MivoryPhaseCallback,
                                MivoryPhaseCallback) {
    return 1;
}
#endif
