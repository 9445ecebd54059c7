#pragma once
// The engine library's interface to the wizard: four functions, one data word, one empty class
// and the two result records. Nothing else of mivorydll.so is visible outside it.
#include <cstddef>
#include <cstdint>

#include "oxaTypes.h"

#define MIVORY_EXPORT __attribute__((visibility("default")))

class OXAConduit;
class OXABox;

// A phase callback of the connect test: the conduit or none, the reporting box or none, the
// event word (always 0), the result, and a value whose meaning follows from the result (a
// progress value with ProgressIndication, a box's own failure code or 0 with a failure).
using MivoryPhaseCallback = void (*)(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                                     std::uint32_t value);

// Filled by MivoryPingLAC; owned by the caller.
struct _s_Result_PINGLAC {
    std::int32_t result;              // 0 when an access concentrator answered, else the failure
    char acName[256];                 // the concentrator's name, zero-padded
    std::uint8_t acAddress[6];        // its hardware address, in wire order
    char adapterName[128];            // the adapter that heard it; zero-padded, unterminated at 128
    std::uint8_t padding[2];          // not written
};
static_assert(sizeof(_s_Result_PINGLAC) == 396);
static_assert(offsetof(_s_Result_PINGLAC, result) == 0);
static_assert(offsetof(_s_Result_PINGLAC, acName) == 4);
static_assert(offsetof(_s_Result_PINGLAC, acAddress) == 260);
static_assert(offsetof(_s_Result_PINGLAC, adapterName) == 266);
static_assert(offsetof(_s_Result_PINGLAC, padding) == 394);

// Filled by MivoryConnect; the caller zeroes it first. Texts are code page 1252.
struct _s_Result_CONNECT {
    std::int32_t result;              // the failing step's result, or Error when not prepared
    char reserved[220];               // never written
    char errorText[100];              // the failed step's text
    char mainHostAddress[40];         // "a.b.c.d" or empty
    char proxyHostAddress[40];
    char tfepAddress[40];
    char ownAddress[40];              // conduit A's PPP session: own address
    char peerAddress[40];             // its peer (the access server)
    char dns1Address[40];             // the first DNS server the access server gave
    char dns2Address[40];             // never written
    std::int32_t tfepPort;
    std::uint8_t unused[240];
};
static_assert(sizeof(_s_Result_CONNECT) == 848);
static_assert(offsetof(_s_Result_CONNECT, result) == 0);
static_assert(offsetof(_s_Result_CONNECT, reserved) == 4);
static_assert(offsetof(_s_Result_CONNECT, errorText) == 224);
static_assert(offsetof(_s_Result_CONNECT, mainHostAddress) == 324);
static_assert(offsetof(_s_Result_CONNECT, proxyHostAddress) == 364);
static_assert(offsetof(_s_Result_CONNECT, tfepAddress) == 404);
static_assert(offsetof(_s_Result_CONNECT, ownAddress) == 444);
static_assert(offsetof(_s_Result_CONNECT, peerAddress) == 484);
static_assert(offsetof(_s_Result_CONNECT, dns1Address) == 524);
static_assert(offsetof(_s_Result_CONNECT, dns2Address) == 564);
static_assert(offsetof(_s_Result_CONNECT, tfepPort) == 604);
static_assert(offsetof(_s_Result_CONNECT, unused) == 608);

// An empty class: its constructor and assignment do nothing but return the object.
class MIVORY_EXPORT CMivoryDll {
public:
    CMivoryDll();
    CMivoryDll& operator=(const CMivoryDll&);
};

// 0 from load on; nothing reads or writes it.
extern MIVORY_EXPORT int g_MivoryStatus;

// Creates the engine's core, or takes a further use of it.
MIVORY_EXPORT void MivoryStartup();
// Releases one use of the core.
MIVORY_EXPORT void MivoryShutdown();
// The access-concentrator ping, on the caller's thread. 0 when it ran (the record's code tells
// the outcome), 1 when its conduit could not be made.
MIVORY_EXPORT int MivoryPingLAC(_s_Result_PINGLAC* record);
// The four-phase connect test, on the caller's thread. 1 when it could not run, else 0.
MIVORY_EXPORT int MivoryConnect(_s_Result_CONNECT* record, MivoryPhaseCallback first, MivoryPhaseCallback second,
                                MivoryPhaseCallback third, MivoryPhaseCallback fourth);

// The names the wizard binds, in the order it binds them.
inline constexpr const char* MivoryEntryPointNames[4] = {
    "_Z13MivoryStartupv",
    "_Z14MivoryShutdownv",
    "_Z13MivoryPingLACP17_s_Result_PINGLAC",
    "_Z13MivoryConnectP17_s_Result_CONNECTPFvP10OXAConduitP6OXABoxjjjES6_S6_S6_",
};
