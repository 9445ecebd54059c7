// The string handler: error names to the reports' German headlines, by exact name.
#include "wizard/miv_dmo_stringhandler.h"

#include <gtest/gtest.h>

#include "platform/text/cp1252.h"

namespace {

TEST(StringHandler, MessagesOfTheErrorNames) {
    struct Case {
        const char* name;
        const char* utf8;
    };
    const Case cases[] = {
        {"ERR_DRIVER_NOT_FOUND", "Ein benötigter Teiber (*.sys, *.vxd) wurde nicht gefunden"},
        {"ERR_DLL_NOT_FOUND", "Eine benötigte DLL wurde nicht gefunden"},
        {"ERR_DLL_LOAD_FAILED", "Fehler beim Laden einer benötigten DLL"},
        {"ERR_DLL_IMPORT_FAILED", "Fehler beim Importieren einer Funktion aus einer DLL"},
        {"ERR_PPPOE_SESSIONFAILED", "PPPoE Sitzung konnte nicht erstellt werden"},
        {"ERR_PPPOE_SESSIONINITFAILED", "PPPoE Sitzung konnte nicht initialisiert werden"},
        {"ERR_PPPOE_DISCOVERYTIMEOUT", "Zeitüberschreitung - Es konnte keine Verbindung hergestellt werden"},
        {"ERR_OXA_GENERALERROR", "Unbekannter Fehler während einer Sitzung"},
        {"ERR_OXA_SOMEERROR", "Der folgende Fehler ist aufgetreten"},
        {"ERR_HARDWARE_MEDIANOTCONNECTED", "Wahrscheinlich ist kein Kabel angeschlossen"},
        {"ERR_HARDWARE_NETWORKCONNECTED", "Möglicherweise Verbindung zu einem Router oder anderen Netzwerk"},
        {"ERR_NO_ERROR", ""},
        {"ERR_OS_NOTFOUND", "Betriebssystem konnte nicht ermittelt werden"},
        {"ERR_PPP_AUTHERROR", "Die PPP Zugangsdaten sind nicht korrekt"},
        // Unknown names, and names that differ only in letter case, have no message.
        {"err_os_notfound", ""},
        {"ERR_OS_NOTFOUND ", ""},
        {"ERR_UNKNOWN", ""},
        {"", ""},
    };
    const TMivStringHandler handler;
    for (const Case& c : cases) {
        EXPECT_EQ(handler.MessageOf(c.name), pf::Cp1252FromUtf8(c.utf8)) << c.name;
        EXPECT_EQ(TMivStringHandler::Shared().MessageOf(c.name), handler.MessageOf(c.name)) << c.name;
    }
    // Code page 1252 bytes: the ü of "Zeitüberschreitung" is one byte, 0xFC.
    EXPECT_EQ(handler.MessageOf("ERR_PPPOE_DISCOVERYTIMEOUT").substr(0, 5), "Zeit\xFC");
    // A lookup of an unknown name changes nothing for the next one.
    EXPECT_EQ(handler.MessageOf("ERR_UNKNOWN"), "");
}

}  // namespace
