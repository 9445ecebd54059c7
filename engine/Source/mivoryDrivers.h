#pragma once
// What stands behind the engine library's exports: the start-up and shut-down of the core and
// the two tests (PingLAC.h, ConnectVEK.h). The exports in engine/Export only forward here.
#include <cstdint>

#include "mivorydll.h"
#include "oxaConduit.h"
#include "oxaTypes.h"

// The application name the start-up gives the core.
inline constexpr const char* MivoryApplicationName = "VUD Avev";

// Texts of the connect test's record (code page 1252).
inline constexpr const char* MivoryTextConduitsNotBuilt = "Fehler beim Erstellen der Verbindungsabschnitte (1)";
inline constexpr const char* MivoryTextNotPrepared = "Vorbereitung f\xFCr Verbindungs\xF6" "ffnung fehlgeschlagen";
inline constexpr const char* MivoryTextStep1Failed = "Schritt 1 : PPPoE Sitzung fehlgeschlagen";
inline constexpr const char* MivoryTextStep2Failed = "Schritt 2 : WAN Sitzung fehlgeschlagen";
inline constexpr const char* MivoryTextStep3Failed = "Schritt 3 : TFep Sitzung fehlgeschlagen";

void OxaMivoryStartup();
void OxaMivoryShutdown();
int OxaMivoryPingLAC(_s_Result_PINGLAC* record);
int OxaMivoryConnect(_s_Result_CONNECT* record, MivoryPhaseCallback first, MivoryPhaseCallback second,
                     MivoryPhaseCallback third, MivoryPhaseCallback fourth);

// The phase callbacks take five arguments, a conduit's callback six: a conduit that reports to a
// phase callback has this adapter as its callback and the phase callback as its reference value.
void OxaPhaseCallbackAdapter(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                             OxaInt parameter, OxaInt refCon);
// Makes the conduit report to the phase callback (none: to nobody).
OXAResult OxaSetPhaseCallback(OXAConduit* conduit, MivoryPhaseCallback callback);
