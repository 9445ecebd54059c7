// The exports of mivorydll.so. Everything else in the library is hidden.
#include "mivorydll.h"

#include "mivoryDrivers.h"

int g_MivoryStatus = 0;

CMivoryDll::CMivoryDll() {}

// Assignment copies nothing and leaves the target as it was.
CMivoryDll& CMivoryDll::operator=(const CMivoryDll&) { return *this; }

void MivoryStartup() { OxaMivoryStartup(); }

void MivoryShutdown() { OxaMivoryShutdown(); }

int MivoryPingLAC(_s_Result_PINGLAC* record) { return OxaMivoryPingLAC(record); }

// The four callbacks are passed on in the order given, and the result comes back unchanged, as
// with the ping call above.
int MivoryConnect(_s_Result_CONNECT* record, MivoryPhaseCallback first, MivoryPhaseCallback second,
                  MivoryPhaseCallback third, MivoryPhaseCallback fourth) {
    return OxaMivoryConnect(record, first, second, third, fourth);
}
