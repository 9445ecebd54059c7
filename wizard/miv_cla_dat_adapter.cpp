/*
 * Holds the found network adapters and writes their report section. Two lists keep active and
 * deactivated adapters apart; other code fills them and sets the status codes. WriteSection asks
 * once whether a network is already reachable and passes the answer with each tested adapter's
 * state to VerdictLines, which picks the German text without touching the object.
 */
#include "wizard/miv_cla_dat_adapter.h"

#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_const.h"

using namespace pf::cp1252_literals;

TMivDataAdapter::TMivDataAdapter(std::function<bool()> networkReachable)
    : TMivDataCustom(TREE_ADAPTERS, "Erkennung Netzwerkadapter", false),
      m_networkReachable(std::move(networkReachable)) {
    // Creates both lists, so the pointers are not null once the object exists. Within a
    // constructor the call runs this class's own version.
    ResetData();
}

void TMivDataAdapter::ResetData() {
    ActiveAdapters = std::make_unique<TMivAdapterList>();
    DeactivatedAdapters = std::make_unique<TMivAdapterList>();
    ResetBase();
}

TMivStrings TMivDataAdapter::VerdictLines(std::int32_t statusCode, bool mediaConnected, bool router) {
    static constexpr const char* kNoCable[] = {"Entwerder ist kein Kabel angeschlossen",
                                               "Oder das Modem ist ausgeschaltet",
                                               "Überprüfen Sie die Verkabelung"_cp};
    static constexpr const char* kRouter[] = {
        "Möglicherweise ist das Netzwerkkabel mit einem Router oder LAN verbunden"_cp,
        "Dieser Test kann nicht mit einem Router im Routermode durchgeführt werden"_cp};
    static constexpr const char* kNoTest = "Mit diesem Adapter kann kein DSL Netzwerktest durchgeführt werden"_cp;
    const TMivStrings noCable(std::begin(kNoCable), std::end(kNoCable));
    // The text for an adapter that has a link but gave no DSL answer: two lines about a router if
    // a network is reachable, else the one line that no test is possible.
    const TMivStrings cableLines = router ? TMivStrings(std::begin(kRouter), std::end(kRouter)) : TMivStrings{kNoTest};

    switch (statusCode) {
        case kNotChecked:
            return {"Noch nicht auf DSL Fähigkeiten überprüft"_cp};
        case kDslAdapter:
            return {"Gerät kann für DSL Verbindung benutzt werden"_cp};
        case kTimedOutOrRouter:
            // Without a link the router answer plays no part. Code 5 with a link and a reachable
            // network gives the two router lines; without a link it gives the three cable lines.
            return mediaConnected ? cableLines : noCable;
        case kNoCableOrOther:
            if (mediaConnected) return cableLines;
            {
                // Same choice as for code 5, but the cable text gets a fourth line about
                // restarting the modem.
                TMivStrings lines = noCable;
                lines.push_back("Möglicherweise sollte das Modem aus- und wieder eingeschaltet werden"_cp);
                return lines;
            }
        case kNoDsl:
            return {"Mit diesem Adapter ist keine DSL Verbindung möglich"_cp};
        case kAborted:
            return {"Der Test für diesen Adapter konnte aufgrund eines Fehlers nicht durchgeführt werden"_cp};
        case kNotExamined:
            return {"Dieser Adapter wurde nicht getestet, da bereits ein anderer Adapter erfolgreich auf DSL "
                    "Fähigkeit überprüft wurde"_cp};
        default:
            // An unknown code gives no lines, so the section shows the adapter's name without an
            // explanation.
            return {};
    }
}

void TMivDataAdapter::WriteSection(TMivStrings& lines) {
    WriteHeader(lines);
    // Unless the check was successful, only the status block is written and the lists are not
    // looked at.
    if (Status != kSuccessful) {
        WriteStatusBlock(lines);
    } else {
        // An empty function must not be called, as std::function would throw; it counts as not
        // reachable.
        const bool router = m_networkReachable && m_networkReachable();
        if (ActiveAdapters->Count() == 0) {
            WriteRow(lines, "Netzwerkadapter", "Keine gefunden");
        } else {
            // Counts untested adapters too, though the loop names only tested ones: with two
            // active and one tested, the row says 2 and one name follows.
            WriteRow(lines, "Aktive Netzwerkadapter", std::to_string(ActiveAdapters->Count()));
            WriteSpacer(lines);
            for (std::size_t i = 0; i < ActiveAdapters->Count(); ++i) {
                const TMivAdapter& adapter = *ActiveAdapters->Items(i);
                if (adapter.Tested) {
                    WriteRow(lines, "Netzwerkadapter", adapter.Name);
                    for (const std::string& line : VerdictLines(adapter.StatusCode, adapter.MediaConnected, router))
                        WriteInfoRow(lines, line);
                }
                WriteSpacer(lines);
            }
        }
        WriteSpacer(lines);
        // Independent of the active list, so deactivated adapters are also shown when no active
        // one was found.
        if (DeactivatedAdapters->Count() > 0) {
            WriteRow(lines, "Anzahl deaktivierter Aadapter", std::to_string(DeactivatedAdapters->Count()));
            for (std::size_t i = 0; i < DeactivatedAdapters->Count(); ++i) {
                WriteInfoRow(lines, DeactivatedAdapters->Items(i)->Name);
                WriteSpacer(lines);
            }
            WriteSpacer(lines);
        }
    }
    WriteFooter(lines);
}
