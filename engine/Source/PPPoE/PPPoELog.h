#pragma once
#include "oxaLog.h"

// The diagnostic lines of the PPPoE session and the packet-driver interface. The wizard builds
// the same code without diagnostics (it has no log): it defines MIV_PPPOE_NO_DIAGNOSTICS, and
// every line then vanishes at compile time while its format is still checked.
#ifdef MIV_PPPOE_NO_DIAGNOSTICS
inline void PPPoENoLog(const char*, ...) __attribute__((format(printf, 1, 2)));
inline void PPPoENoLog(const char*, ...) {}
#define PPPOE_LOG(kind, ...)                    \
    do {                                        \
        if (false) PPPoENoLog(__VA_ARGS__);     \
    } while (0)
#else
#define PPPOE_LOG(kind, ...) OXA_LOG_KIND((kind), 0, __VA_ARGS__)
#endif

#define PPPOE_WHISPER(...) PPPOE_LOG(OXADiagKind_Whisper, __VA_ARGS__)
#define PPPOE_TRACE(...) PPPOE_LOG(OXADiagKind_Trace, __VA_ARGS__)
#define PPPOE_WARNING(...) PPPOE_LOG(OXADiagKind_Warning, __VA_ARGS__)
