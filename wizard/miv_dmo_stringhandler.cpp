/*
 * Maps error names to German headlines through a table that is filled once in the constructor and
 * only read afterwards. Callers normally share one instance through Shared, and MessageOf hands
 * each of them its own copy of the text.
 */
#include "wizard/miv_dmo_stringhandler.h"

#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_const.h"

using namespace pf::cp1252_literals;

// ERR_NO_ERROR has an empty text on purpose of the lookup's result: it reads just like a name that
// the table lacks.
TMivStringHandler::TMivStringHandler()
    : m_messages{
          {ERR_DRIVER_NOT_FOUND, "Ein benötigter Teiber (*.sys, *.vxd) wurde nicht gefunden"_cp},
          {ERR_DLL_NOT_FOUND, "Eine benötigte DLL wurde nicht gefunden"_cp},
          {ERR_DLL_LOAD_FAILED, "Fehler beim Laden einer benötigten DLL"_cp},
          {ERR_DLL_IMPORT_FAILED, "Fehler beim Importieren einer Funktion aus einer DLL"_cp},
          {ERR_PPPOE_SESSIONFAILED, "PPPoE Sitzung konnte nicht erstellt werden"_cp},
          {ERR_PPPOE_SESSIONINITFAILED, "PPPoE Sitzung konnte nicht initialisiert werden"_cp},
          {ERR_PPPOE_DISCOVERYTIMEOUT, "Zeitüberschreitung - Es konnte keine Verbindung hergestellt werden"_cp},
          {ERR_OXA_GENERALERROR, "Unbekannter Fehler während einer Sitzung"_cp},
          {ERR_OXA_SOMEERROR, "Der folgende Fehler ist aufgetreten"_cp},
          {ERR_HARDWARE_MEDIANOTCONNECTED, "Wahrscheinlich ist kein Kabel angeschlossen"_cp},
          {ERR_HARDWARE_NETWORKCONNECTED, "Möglicherweise Verbindung zu einem Router oder anderen Netzwerk"_cp},
          {ERR_NO_ERROR, ""},
          {ERR_OS_NOTFOUND, "Betriebssystem konnte nicht ermittelt werden"_cp},
          {ERR_PPP_AUTHERROR, "Die PPP Zugangsdaten sind nicht korrekt"_cp},
      } {}

std::string TMivStringHandler::MessageOf(const std::string& name) const {
    // A find instead of operator[], which would insert missing names and cannot be used in a const
    // method.
    const auto found = m_messages.find(name);
    return found == m_messages.end() ? std::string() : found->second;
}

const TMivStringHandler& TMivStringHandler::Shared() {
    // Built on the first call and kept until the program ends, so the reference stays valid after
    // the main window has gone.
    static const TMivStringHandler handler;
    return handler;
}

const TMivStringHandler* MivStringHandler = nullptr;
