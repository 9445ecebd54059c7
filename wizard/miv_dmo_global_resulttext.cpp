/*
 * Turns an engine result code into German text and finds out more about a failed dial. ResultText
 * looks in the large sorted table first, then in the short table of dial-up errors, and at last
 * prints the bare number. ResultDetails and MissingKernelPpp both rest on FactsOf, which asks the
 * dial-up library for pppd's last failure and for what a dial-up client lacks. Nothing is stored
 * between calls, so two calls with the same code can differ when the system has changed meanwhile.
 * Text leaves here in code page 1252, whatever form it came in.
 */
#include "wizard/miv_dmo_global_resulttext.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/ras/ras.h"
#include "platform/ras/ras_settings.h"
#include "platform/text/cp1252.h"

using namespace pf::cp1252_literals;

namespace {

// One row of either table. The text is a constant of the program, so rows own nothing. A text with
// umlauts needs the _cp suffix to become code page 1252; plain ASCII is the same in both encodings
// and goes without.
struct ResultTextEntry {
    std::uint32_t code;
    const char* text;
};

// Sorted by code, for a binary search.
constexpr std::array<ResultTextEntry, 166> kResultTexts = {{
    {0x00000000, "INT - Kein Fehler"},
    {0x00000001, "INT - In Ausführung"_cp},
    {0x00000002, "INT - Fortschrittsmeldung"},
    {0x00000003, "INT - Eingehende Daten verfügbar"_cp},
    {0x00000004, "INT - Angehalten"},
    {0x80000000, "INT - Fehler"},
    {0x82000001, "Misc - Interner Setup Fehler"},
    {0x84008001, "Terminal Processor - Nicht verfügbar"_cp},
    {0x84008101, "Misc - Fehler im Redirector"},
    {0x84008501, "DNS Suche - Allgemeiner Fehler"},
    {0x84008502, "DNS Suche - Nicht vergübar"_cp},
    {0x84008503, "DNS Suche - Kein Server Link"},
    {0x84008504, "DNS Suche - Es konnte keine Addresse aufgelöst werden"_cp},
    {0x84008505, "DNS Suche - Einige Addressen konnten nicht aufgelöst werden"_cp},
    {0x84008601, "Terminal Processor - Keine Infos verfügbar"_cp},
    {0x84008602, "Terminal Processor - Allgemeiner Fehler"},
    {0x84008C01, "Misc - Registryfehler"},
    {0x84100001, "PPP - Zugangsverhandlungen fehlgeschlagen"},
    {0x84100002, "PPP - Fehler - Aktion vom Betriebssystem nicht unterstützt"_cp},
    {0x84100003, "PPP - Falsche Zugangsdaten bei der PPP Authentifizierung"},
    {0x84100004, "PPP - Zeitüberschreitung"_cp},
    {0x84100005, "PPP - Interner Fehler 1"},
    {0x84100006, "PPP - Keine Berechtigung"},
    {0x84100007, "PPP - Verbindung verloren in der LCP Phase"},
    {0x84100008, "PPP - Verbindung verloren in der Authentifizierungsphase"},
    {0x84100009, "PPP - Verbindung verloren in der IPCP Phase"},
    {0x8410000A, "PPP - Verbindung verloren in der OPEN Phase"},
    {0x8410000B, "PPP - Verbindung verloren in der CLOSING Phase"},
    {0x8410000C, "PPP - Verbindung verloren in der CLOSED Phase"},
    {0x8410000D, "PPP - Verbindung beendet"},
    {0x8410000E, "PPP - Implementationsfehler"},
    {0x8410000F, "PPP - Fehler in der LCP Phase (Lac)"},
    {0x84100010, "PPP - Fehler in der Chap Phase (Lac)"},
    {0x84100011, "PPP - Fehler in der LCP Phase (Ipt)"},
    {0x84100012, "PPP - Fehler in der Chap Phase (Ipt)"},
    {0x84100013, "PPP - Fehler in der IPCP Phase (Ipt)"},
    {0x84100101, "IP - Addresse kann nicht aufgelöst werden"_cp},
    {0x84100102, "IP - Verbindung kann nicht hergestellt werden"},
    {0x84100103, "IP - Zeitüberschreitung"_cp},
    {0x84100104, "IP - Unbekannter Fehler"},
    {0x84100105, "IP - Protokoll nicht initialisiert"},
    {0x84100106, "IP - Netzwerk nicht verfügbar"_cp},
    {0x84100107, "IP - Allgemeiner Fehler"},
    {0x84100108, "IP - nicht verbunden"},
    {0x84100109, "IP - unterbrochen"},
    {0x8410010A, "IP - Zugriff verweigert - aktiv"},
    {0x8410010B, "IP - Netzwerk wurde zurückgesetzt (I)"_cp},
    {0x8410010C, "IP - Keine Socketverbindung"},
    {0x8410010D, "IP - Option wird nicht unterstützt"_cp},
    {0x8410010E, "IP - Protokoll wurde gestoppt"},
    {0x8410010F, "IP - Optionsfehler (WouldBlock)"},
    {0x84100110, "IP - Inhalt abgeschnitten"},
    {0x84100111, "IP - Socket wurde nicht gefunden"},
    {0x84100112, "IP - Verbindung zusammengebrochen"},
    {0x84100113, "IP - Netzwerk wurde zurückgesetzt (II)"_cp},
    {0x84100114, "IP - Zeitüberschreitung beim Verbinden"_cp},
    {0x84100115, "IP - Ziel ist nicht erreichbar"},
    {0x84100116, "IP - Verbindung abgelehnt"},
    {0x84100117, "IP - Socket Optionsfehler"},
    {0x84100201, "DUN - Allgemeiner Fehler"},
    {0x84100202, "DUN - Authentifizierung fehlgeschlagen"},
    {0x84100203, "DUN - Fehler beim Auflegen"},
    {0x84100204, "DUN - Fehler beim öffnen"_cp},
    {0x84100205, "DUN - Fehler bei Zurücksetzung"_cp},
    {0x84100206, "DUN - IP Fehler"},
    {0x84100801, "WAN - Adapter unbekannt"},
    {0x84100802, "WAN - Start des Tapi Threads fehlgeschlagen"},
    {0x84100803, "WAN - Zeitüberschreitung bei Tapi Initialisierung"_cp},
    {0x84100804, "WAN - Tapi Lineinitialisierung fehlgeschlagen"},
    {0x84100805, "WAN - Fehlende Verbindungskomponente"},
    {0x84100806, "WAN - Tapi Verbinungskanal konnte nicht geöffnet werden"_cp},
    {0x84100807, "WAN - Tapi Konfiguration konnte nicht ermittelt werden"},
    {0x84100808, "WAM - Tapi (Listen) failed"},
    {0x84100809, "WAN - Phonebook konnte nicht erstellt werden"},
    {0x8410080A, "WAN - RAS nicht installiert"},
    {0x8410080B, "WAN - Wählen einer RAS Verbindung fehlgeschlagen"_cp},
    {0x8410080C, "WAN - Zeitüberschreitung beim Wählen (RAS Verbindung)"_cp},
    {0x8410080D, "WAN - Ungültiger Anwendungsname"_cp},
    {0x8410080E, "WAN - Aktion fehlgeschlagen"},
    {0x8410080F, "WAN - Eine Ini Datei ist korrupt"},
    {0x84100810, "WAN - Resource ist nicht verfügbar"_cp},
    {0x84100811, "WAN - Intern - ungültiger Zeiger"_cp},
    {0x84100812, "WAN - Erneute Initialisierung"},
    {0x84100813, "WAN - Kein Treiber vorhanden"},
    {0x84100814, "WAN - Kein Gerät gefunden"_cp},
    {0x84100815, "WAN - Unzureichender Speicher"},
    {0x84100816, "WAN - Keine Mehrfachinstanzen"},
    {0x84100817, "WAN - Keine RAS Devices vorhanden"},
    {0x84100818, "WAN - RAS Device nicht gefunden"},
    {0x84100819, "WAN - Pufferlänge (PhoneBook) ungültig"_cp},
    {0x8410081A, "WAN - PhoneBook konnte nicht geöffnet werden"_cp},
    {0x8410081B, "WAN - Ungültiger Parameter"_cp},
    {0x84100832, "WAN - Unbekannt 1"},
    {0x84200001, "Seriell - Port kann nicht geöffnet werden"_cp},
    {0x84200002, "Seriell - Port verloren"},
    {0x84200003, "Seriell - Fehler bei Ausführung eines Threads"_cp},
    {0x84200004, "Seriell - Allgemeiner Portfehler"},
    {0x84200005, "Seriell - Fehler beim Öffnen (Tapi)"_cp},
    {0x84200006, "Seriell - Fehler beim Synchronisieren (Tapi)"},
    {0x84200007, "Seriell - Portname fehlerhaft"},
    {0x84200008, "Seriell - Allgemeiner Fehler"},
    {0x84200201, "PPPoE - Fehler bei Suche nach Breitband PoP"},
    {0x84200202, "PPPoE - Intern - Keine Treiber Schnittstelle gefunden"},
    {0x84200203, "PPPoE - Sitzung ist bereits aktiv"},
    {0x84200204, "PPPoE - Fehler - Unbekannte Anzahl von Adaptern"},
    {0x84200205, "PPPoE - Fehler - Keine Adapter gefunden"},
    {0x84200206, "PPPoE - Intern - Sitzungsthread konnte nicht erstellt werden"},
    {0x84200207, "PPPoE - Zeitüberschreitung - Es konnte kein Breitband PoP erreicht werden"_cp},
    {0x84200208, "PPPoE - Warten auf Ereignis fehlgeschlagen"},
    {0x84200209, "PPPoE - Sitzung ist bereits gestoppt"},
    {0x8420020A, "PPPoE - Puffer ist zu klein"},
    {0x8420020B, "PPPoE - Keine Adapter um Daten zu senden"},
    {0x8420020C, "PPPoE - Intern - Kontrollblock Fehler"},
    {0x8420020D, "PPPoE - Zeitüberschreitung beim Versenden"_cp},
    {0x8420020E, "PPPoE - Ereignis konnte nicht erstellt werden"},
    {0x8420020F, "PPPoE - Fehler bei der Suche nach Breitband PoP"},
    {0x84200210, "PPPoE - Fehler beim PADT"},
    {0x84200211, "PPPoE - Intern - Keine Treiberdatei vorhanden"},
    {0x84200212, "PPPoE - Intern - Mutex konnte nicht erstellt werden"},
    {0x84200213, "PPPoE - Intern - Treiber konnte nicht geöffnet werden"_cp},
    {0x84200214, "PPPoE - Intern - Treiber Service konnte nicht erstellt werden"},
    {0x84200215, "PPPoE - Intern - Treiber Service konnte nicht gestartet werden"},
    {0x84200216, "PPPoE - Intern - Treiber Service konnte nicht gestoppt werden"},
    {0x84200217, "PPPoE - Intern - Sitzungsobjekt konnte nicht erstellt werden"},
    {0x84200218, "PPPoE - Fehler beim Senden eines PADI"},
    {0x84200219, "PPPoE - Fehler beim Warten auf ein PADO"},
    {0x8420021A, "PPPoE - Fehler beim Überprüfen eines PADO"_cp},
    {0x8420021B, "PPPoE - Fehler beim Senden eines PADR"},
    {0x8420021C, "PPPoE - Fehler beim Warten auf ein PADS"},
    {0x8420021D, "PPPoE - Fehler beim Überprüfen eines PADS"_cp},
    {0x8420021E, "PPPoE - Fehler beim Warten auf ein PPP Packet"},
    {0x8420021F, "PPPoE - Zeitüberschreitung bei PADS"_cp},
    {0x84200220, "PPPoE - Fehler beim Schliessen"},
    {0x84200221, "PPPoE - Fehler beim Öffnen"_cp},
    {0x84200222, "PPPoE - Schreibfehler"},
    {0x84200301, "TAPI - Port kann nicht geöffnet werden"_cp},
    {0x84200302, "TAPI - Port verloren"},
    {0x84200303, "TAPI - Fehler beim Öffnen"_cp},
    {0x84200304, "TAPI - Fehler bei der Synchronisation"},
    {0x84200305, "TAPI - Allgemeiner Portfehler"},
    {0x84200306, "TAPI - Threadfehler beim Lesen"},
    {0x84200307, "TAPI - Allgmeiner Fehler"},
    {0x88000003, "Misc - Fehler in der Route Liste"},
    {0x8800001B, "Misc - Fehler in Route"},
    {0x90000000, "INT - Allgemeiner Fehler"},
    {0x90000001, "INT - Unbekannte Eigenschaft"},
    {0x90000002, "INT - Fehler bei Eigenschaftstyp"},
    {0x90000003, "INT - Ungültiger Index"_cp},
    {0x90000004, "INT - Ungültiges Objekt"_cp},
    {0x90000005, "INT - Objekt ist nicht geöffnet"_cp},
    {0x90000006, "INT - Objekt ist beschäftigt"_cp},
    {0x90000007, "INT - Eigenschaft ist nicht abfragbar"},
    {0x90000008, "INT - Eigenschaft ist nicht veränderbar"_cp},
    {0x90000009, "INT - Objekt (Item) nicht gefunden"},
    {0x9000000A, "INT - Keine Objekte verfügbar"_cp},
    {0x9000000B, "INT - Ungültige Konfiguration"_cp},
    {0x9000000C, "INT - Kein Speicherplatz mehr verfügbar"_cp},
    {0x9000000D, "INT - Asynchroner Mode nicht möglich"_cp},
    {0x9000000E, "INT - Kein Thread Einstiegspunkt"},
    {0x9000000F, "INT - Operation wurde abgebrochen"},
    {0x90000010, "INT - Veraltete Operation oder Eigenschaft"},
    {0x90000011, "INT - Prozess (daemon) nicht verfügbar"_cp},
    {0x90000012, "INT - Ereigniszeitüberschreitung"_cp},
    {0x90000013, "INT - Zeitüberschreitung"_cp},
    {0x90000014, "INT - Lokalitätsfehler"_cp},
    {0x90003FFF, "INT - Nicht implementiert"},
}};

// Compares each row with the one before it, hence the start at 1. Using >= turns down a repeated
// code as well as a wrong order. It also guards the array's row count: were fewer rows given than
// declared, the rest would be filled with code 0 at the end, after larger codes, and the build
// would stop.
constexpr bool Sorted() {
    for (std::size_t i = 1; i < kResultTexts.size(); ++i)
        if (kResultTexts[i - 1].code >= kResultTexts[i].code) return false;
    return true;
}
// Checked while compiling, because lower_bound in ResultText would miss entries of an unsorted
// table without any sign of it.
static_assert(Sorted(), "the result texts must stay sorted by code, each code once");

// The WAN adapter reports a failed dial as 0x84100832 plus the dial-up error number less 600
// (error 600 is the table's "WAN - Unbekannt 1"). These are the dial-up errors the dial-up
// library here ends a dial with.
constexpr std::uint32_t kDialupErrorBase = 0x84100832;
// Expects an error number of 600 or more; a smaller one would wrap around in the unsigned
// subtraction. Error 691 gives 0x84100832 + 91 = 0x8410088D.
constexpr std::uint32_t DialupCode(std::uint32_t error) { return kDialupErrorBase + (error - 600); }
// Kept apart from the large table and searched from the front, so the order of these rows does not
// matter. None of their codes occurs in the large table, whose next code after 0x84100832 is
// 0x84200001.
constexpr ResultTextEntry kDialupTexts[] = {
    {DialupCode(629), "WAN - Die Verbindung wurde von der Gegenstelle beendet"},
    {DialupCode(633), "WAN - Das Einwahlgerät ist belegt oder nicht richtig eingerichtet"_cp},
    {DialupCode(676), "WAN - Die Leitung ist besetzt"},
    {DialupCode(677), "WAN - Eine Person statt eines Modems hat den Anruf angenommen"},
    {DialupCode(678), "WAN - Die Gegenstelle antwortet nicht"},
    {DialupCode(679), "WAN - Kein Trägersignal (NO CARRIER)"_cp},
    {DialupCode(680), "WAN - Kein Wählton"_cp},
    {DialupCode(691), "WAN - Die Zugangsdaten wurden bei der Einwahl abgelehnt"},
    {DialupCode(692), "WAN - Hardwarefehler im Modem oder Einwahlgerät"_cp},
    {DialupCode(718), "WAN - Zeitüberschreitung bei den PPP Verhandlungen der Einwahl"_cp},
    {DialupCode(737), "WAN - Schleife erkannt: die Einwahl spricht mit sich selbst"},
    {DialupCode(778), "WAN - Die Identität der Gegenstelle konnte nicht bestätigt werden"_cp},
};
// Pins the formula with one worked value: 633 - 600 = 33 = 0x21, and 0x32 + 0x21 = 0x53 in the
// last byte.
static_assert(DialupCode(633) == 0x84100853);

// Codes of the WAN adapter that mean no dial-up client could be used or the dial failed.
constexpr std::uint32_t kWanTapiDeviceNotFound = 0x84100805;
// Both this code and the one above lie below kDialupErrorBase, so IsDialupError says no to them
// and FactsOf has to name them itself.
constexpr std::uint32_t kWanRasDialFailed = 0x8410080B;
// True for the errors 601 to 800, that is 0x84100833 to 0x841008FA. The base itself stays out:
// error 600 has its text in the large table and is not taken for a dial that pppd reported on. The
// range is wider than kDialupTexts, so a code can count as a dial-up error here and still get the
// text for unknown codes.
bool IsDialupError(std::uint32_t code) { return code > kDialupErrorBase && code <= DialupCode(800); }

// Why no dial-up client can run here, in the user's words; empty when nothing is missing.
std::string DialupClientProblemText(pf::ras::DialupClientProblem problem) {
    using P = pf::ras::DialupClientProblem;
    // Each problem returns its own sentence. None leaves the switch and gives the empty string,
    // which ResultDetails takes as no line to add.
    switch (problem) {
        case P::NoPppd: return "Das Einwahlprogramm pppd ist nicht installiert (Debian-Paket ppp)";
        case P::PppdNotPermitted: {
            // The login name goes into the adduser command so that the user can type it as shown.
            // getpwuid gives null for a user id without an account entry, and the placeholder
            // BENUTZER then takes its place. The name is converted because the sentence around it
            // is already in code page 1252; the pointer is used at once, as a later getpwuid call
            // may overwrite what it points to.
            const passwd* user = ::getpwuid(::getuid());
            return "Diese Sitzung darf pppd nicht starten: sie gehört nicht zur Gruppe dip (nach \"adduser "_cp +
                   pf::Cp1252FromUtf8(user ? user->pw_name : "BENUTZER") + " dip\" bitte neu anmelden)";
        }
        case P::NoKernelPpp: return "Dem Linux-Kernel fehlt die PPP-Unterstützung (kein /dev/ppp, Modul ppp_generic)"_cp;
        case P::PppdNotSetuid:
            return "pppd ist nicht set-user-id root: ein gewöhnlicher Benutzer kann damit nicht einwählen"_cp;
        case P::NoPeersFile: return "Die Einwahleinstellungen /etc/ppp/peers/mivory fehlen (scripts/run-wizard richtet sie ein)";
        case P::None: break;
    }
    return {};
}

// pppd's exit code when the kernel has no PPP support.
constexpr int kPppdNoKernelSupport = 4;

// What the system knows of a failed dial: the piece that keeps a dial-up client from working
// here, and pppd's last word.
struct DialFacts {
    // None means that nothing was found missing, or that the question was not asked because the
    // code has nothing to do with dialling or pppd left a message.
    pf::ras::DialupClientProblem missing = pf::ras::DialupClientProblem::None;
    // Still in the encoding pppd's line came in; ResultDetails converts it when it builds the
    // line. Empty when the code is no dial-up error or pppd left no message.
    std::string pppdSaid;
};

// Collects the facts in two steps, from the closest evidence to the more general. A dial-up error
// is first explained by what pppd itself left behind. Just when that gives neither a cause nor a
// message is the system examined for a missing piece. A code from another area, such as the PPPoE
// timeout 0x84200207, passes both conditions by and returns empty facts.
DialFacts FactsOf(std::uint32_t code) {
    DialFacts facts;
    const bool dialFailed = IsDialupError(code);
    if (dialFailed) {
        // Asked for dial-up errors alone, since otherwise the message of an earlier dial would be
        // shown beside a failure it has nothing to do with.
        const pf::ras::PppdFailure failure = pf::ras::LastPppdFailure();
        // This can be set together with a message: exit code 4 with a last line gives both facts,
        // and ResultDetails then returns two lines.
        if (failure.exitCode == kPppdNoKernelSupport) facts.missing = pf::ras::DialupClientProblem::NoKernelPpp;
        facts.pppdSaid = failure.lastLine;
    }
    // A known cause or a message from pppd makes the general check needless, and its finding could
    // compete with what pppd said. With 0x8410088D (error 691) and a last line from pppd, missing
    // stays None. With 0x84100805 pppd is not asked, both facts are still empty, and
    // WhyNoDialupClient decides.
    if (facts.missing == pf::ras::DialupClientProblem::None && facts.pppdSaid.empty() &&
        (dialFailed || code == kWanTapiDeviceNotFound || code == kWanRasDialFailed))
        facts.missing = pf::ras::WhyNoDialupClient();
    return facts;
}

}  // namespace

std::string ResultText(std::uint32_t code) {
    // Finds the first row whose code is not below the wanted one, which need not be a match. The
    // comparison takes a row on the left and a bare code on the right, as lower_bound calls it.
    const auto found = std::lower_bound(kResultTexts.begin(), kResultTexts.end(), code,
                                        [](const ResultTextEntry& e, std::uint32_t c) { return e.code < c; });
    // Both checks are needed. A code above 0x90003FFF gives end, which must not be read, and
    // 0x84100833 lands on the row of 0x84200001, which is a different error.
    if (found != kResultTexts.end() && found->code == code) return found->text;
    // Reached by codes the large table lacks. Error 678, for instance, arrives as 0x84100880 and
    // finds its text here.
    for (const ResultTextEntry& entry : kDialupTexts)
        if (entry.code == code) return entry.text;
    char text[64];
    // The same 32 bits are printed twice, the second time as a signed number: 0xFFFFFFFF gives
    // "Unbekannter Fehler = 0xFFFFFFFF (-1)". The longest result has 45 characters, so the 64 of
    // the buffer are enough.
    std::snprintf(text, sizeof text, "Unbekannter Fehler = 0x%.8X (%d)", static_cast<unsigned>(code),
                  static_cast<int>(static_cast<std::int32_t>(code)));
    return text;
}

// Gives no line, one or two. The missing piece comes before pppd's message, so the cause stands
// ahead of the evidence.
TMivStrings ResultDetails(std::uint32_t code) {
    const DialFacts facts = FactsOf(code);
    TMivStrings lines;
    if (std::string why = DialupClientProblemText(facts.missing); !why.empty()) lines.push_back(std::move(why));
    if (!facts.pppdSaid.empty()) lines.push_back("Letzte Meldung von pppd : " + pf::Cp1252FromUtf8(facts.pppdSaid));
    return lines;
}

// Takes its sentence from the same function as ResultDetails, so while the facts stay the same the
// two match word for word and a caller can compare them. It gathers the facts anew, which may mean
// examining the system a second time.
std::string MissingKernelPpp(std::uint32_t code) {
    return FactsOf(code).missing == pf::ras::DialupClientProblem::NoKernelPpp
               ? DialupClientProblemText(pf::ras::DialupClientProblem::NoKernelPpp)
               : std::string();
}
