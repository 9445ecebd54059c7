// The sections of the ten result objects, in the states that decide what they write.
#include <gtest/gtest.h>

#include <string>

#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_adapterlist.h"
#include "wizard/miv_cla_bas_format.h"
#include "wizard/miv_cla_dat_adapter.h"
#include "wizard/miv_cla_dat_appinit.h"
#include "wizard/miv_cla_dat_boot.h"
#include "wizard/miv_cla_dat_caches.h"
#include "wizard/miv_cla_dat_connectIPT.h"
#include "wizard/miv_cla_dat_connectPPP.h"
#include "wizard/miv_cla_dat_connectionlog.h"
#include "wizard/miv_cla_dat_pingLAC.h"
#include "wizard/miv_cla_dat_terp.h"
#include "wizard/miv_cla_dat_vekaro.h"
#include "wizard/miv_cla_bas_const.h"

using namespace pf::cp1252_literals;
using namespace std::string_literals;

namespace {

// Expected rows are built with TextRowLine, so the expectations carry its column layout and the
// tests spell out only the names, the values and their order.
std::string Row(const std::string& name, const std::string& value) {
    return TMivDataCustom::TextRowLine(name, value, false);
}
std::string InfoRow(const std::string& value) { return TMivDataCustom::TextRowLine("", value, true); }

// The text section without its two header lines, the empty line after them and the footer.
TMivStrings Body(TMivDataCustom& data) {
    // Five lines are the least a section has: two of header, an empty one and two empty ones at
    // the end. With exactly five the returned list is empty. Spacers that belong to the section's
    // own content stay in, which is why many expected lists end with an empty line.
    TMivStrings lines;
    data.WriteText(lines);
    EXPECT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[lines.size() - 1], "");
    EXPECT_EQ(lines[lines.size() - 2], "");
    return TMivStrings(lines.begin() + 3, lines.end() - 2);
}

// The separator is shared state, so each test starts with "." whatever the machine's locale says,
// and TearDown goes back to the locale's so that the fixed one does not carry over to other tests.
class ResultSections : public testing::Test {
protected:
    void SetUp() override { SetThousandsSeparator("."); }
    void TearDown() override { UseLocaleThousandsSeparator(); }
};

// A boot result writes its rows even when it was never run, showing the start values: -1 for
// version and build, 0 for memory. The three empty lines are the spacers after the memory row, the
// processor block and the modem block, which stand even when the blocks are empty.
TEST_F(ResultSections, BootNeverFilled) {
    TMivDataBoot boot;
    EXPECT_EQ(boot.Caption(), "Lokaler PC");
    EXPECT_EQ(Body(boot), (TMivStrings{Row("Betriebssystem", ""), Row("ServicePack", "-1.-1"),
                                       Row("Build Nummer", "-1"), Row("Hauptspeicher", "0  MBytes"), "", "", "",
                                       Row("Capi-Dateien", "Keine gefunden")}));
}

TEST_F(ResultSections, BootMemoryProcessorsModemsAndCapiFiles) {
    TMivDataBoot boot;
    boot.MemorySize = 536870912;
    auto cpu = std::make_unique<TMivProcessor>();
    // A new processor starts at 0, which differs from the -1 for a clock that is not reported;
    // both come out as unbekannt, as this test and the next one show.
    EXPECT_EQ(cpu->SpeedMHz, 0);
    cpu->SpeedMHz = -1;  // not reported
    cpu->Identifier = "x86 Family 6";
    cpu->VendorIdentifier = "GenuineIntel";
    boot.Processors.push_back(std::move(cpu));
    // Only a speed above zero earns a row: "115200" has one, while "0", the empty text and "-9600"
    // have none.
    for (const char* speed : {"115200", "0", "", "-9600"}) {
        auto modem = std::make_unique<TMivModem>();
        modem->FriendlyName = std::string("Modem mit ") + speed;
        modem->Port = "/dev/ttyS0";
        modem->InitString = "ATZ";
        modem->MaxPortSpeed = speed;
        boot.Modems.push_back(std::move(modem));
    }
    auto capi = std::make_unique<TMivCapiFile>();
    capi->FileName = "Capi2032.dll";
    capi->Path = "/usr/lib/Capi2032.dll";
    capi->Company = "AVM";
    capi->FileVersion = "3.11.07";
    capi->Created = "01.02.2003";
    boot.CapiFiles.push_back(std::move(capi));

    // The memory row counts in millions of bytes: 536870912 / 1,000,000 is 536.87 and rounds to
    // 537. In units of 1024 * 1024 it would read 512.
    EXPECT_EQ(Body(boot), (TMivStrings{
                              Row("Betriebssystem", ""), Row("ServicePack", "-1.-1"), Row("Build Nummer", "-1"),
                              Row("Hauptspeicher", "537  MBytes"), "",
                              // A clock the system does not report is unknown, not 4294967295 MHz.
                              Row("Prozessor 1", "unbekannt"), InfoRow("x86 Family 6"),
                              InfoRow("GenuineIntel"), "",
                              // Four rows with a speed, three without.
                              Row("Modem 1", "Modem mit 115200"), InfoRow("/dev/ttyS0"), InfoRow("115200"),
                              InfoRow("ATZ"),
                              Row("Modem 2", "Modem mit 0"), InfoRow("/dev/ttyS0"), InfoRow("ATZ"),
                              Row("Modem 3", "Modem mit "), InfoRow("/dev/ttyS0"), InfoRow("ATZ"),
                              Row("Modem 4", "Modem mit -9600"), InfoRow("/dev/ttyS0"), InfoRow("ATZ"), "",
                              Row("Capi-Datei", "Capi2032.dll"), Row("Pfad", "/usr/lib/Capi2032.dll"),
                              Row("Hersteller", "AVM"), Row("Dateiversion", "3.11.07"),
                              Row("Erstellt", "01.02.2003"), "",
                          }));

    // Memory past 4 GiB is not cut to 32 bits.
    boot.MemorySize = 25769803776ull;  // 24 GiB
    // Index 3 is the memory row, after system, service pack and build. 25769803776 / 1,000,000 is
    // 25769.80, hence 25.770. The value is six times 2^32, so its low 32 bits are all zero and a
    // cut would show 0.
    EXPECT_EQ(Body(boot)[3], Row("Hauptspeicher", "25.770  MBytes"));

    // ResetData has to empty the lists as well as the plain fields: devices are appended, so a
    // second fill would otherwise add to the first.
    boot.ResetData();
    EXPECT_TRUE(boot.Processors.empty() && boot.Modems.empty() && boot.CapiFiles.empty());
    EXPECT_EQ(boot.PlatformId, -1);
    EXPECT_EQ(boot.MemorySize, 0u);
}

TEST_F(ResultSections, AFilledBootResultShowsTheRealSystemAndLeavesMissingValuesOut) {
    TMivDataBoot boot;
    // The version rules ran on the personality; the report shows the real system.
    boot.OsName = "Debian GNU/Linux 12 (bookworm)";
    // With ShowsRealSystem set, these numbers stay out of the section: the build row shows
    // SystemBuild, not 2600, and service pack 3.0 is left out because SystemServicePack is empty.
    boot.PlatformId = 2;
    boot.MajorVersion = 5;
    boot.MinorVersion = 1;
    boot.ServicePackMajor = 3;
    boot.ServicePackMinor = 0;
    boot.BuildNumber = 2600;
    boot.ShowsRealSystem = true;
    boot.SystemBuild = "6.1.0-18-amd64";
    boot.MemorySize = 536870912;
    for (const std::int32_t speed : {2400, 0}) {
        auto cpu = std::make_unique<TMivProcessor>();
        cpu->SpeedMHz = speed;
        cpu->Identifier = "ARMv8 Processor rev 4 (v8l)";
        cpu->VendorIdentifier = "ARM";
        boot.Processors.push_back(std::move(cpu));
    }
    auto modem = std::make_unique<TMivModem>();
    modem->FriendlyName = "ISDN-Controller 1";
    modem->Port = "CAPI 1";
    boot.Modems.push_back(std::move(modem));
    auto capi = std::make_unique<TMivCapiFile>();
    capi->FileName = "libcapi20.so.3";
    capi->Path = "/usr/lib/x86_64-linux-gnu/libcapi20.so.3";
    capi->FileVersion = "3.0.6";
    capi->Created = "18.02.2023 11:42:07";
    boot.CapiFiles.push_back(std::move(capi));

    EXPECT_EQ(Body(boot), (TMivStrings{
                              Row("Betriebssystem", "Debian GNU/Linux 12 (bookworm)"),
                              Row("Build Nummer", "6.1.0-18-amd64"), Row("Hauptspeicher", "537  MBytes"), "",
                              Row("Prozessor 1", "2.400  MHz"), InfoRow("ARMv8 Processor rev 4 (v8l)"), InfoRow("ARM"),
                              Row("Prozessor 2", "unbekannt"), InfoRow("ARMv8 Processor rev 4 (v8l)"), InfoRow("ARM"),
                              "",
                              // No speed and no initialisation string: no rows for them.
                              Row("Modem 1", "ISDN-Controller 1"), InfoRow("CAPI 1"), "",
                              // No maker: no row.
                              Row("Capi-Datei", "libcapi20.so.3"), Row("Pfad", "/usr/lib/x86_64-linux-gnu/libcapi20.so.3"),
                              Row("Dateiversion", "3.0.6"), Row("Erstellt", "18.02.2023 11:42:07"), "",
                          }));
    // A system with a service pack shows it.
    boot.SystemServicePack = "Service Pack 3";
    // The service pack row goes in between system and build, so index 1, which was the build row
    // above, now holds it.
    EXPECT_EQ(Body(boot)[1], Row("ServicePack", "Service Pack 3"));

    // The reset also switches back to the numeric form, so the row returns with -1.-1 and not with
    // the text set above.
    boot.ResetData();
    EXPECT_FALSE(boot.ShowsRealSystem);
    EXPECT_EQ(Body(boot)[1], Row("ServicePack", "-1.-1"));
}

// Rounding comes before grouping: 999.5 becomes 1000 and only then 1.000. Halves move away from
// zero, so -1234.5 gives -1.235 where rounding to even would give -1.234. 4294967295 is past the
// signed 32-bit range, and an empty separator turns grouping off.
TEST_F(ResultSections, ThousandsAndRounding) {
    struct Case {
        double value;
        const char* sep;
        const char* text;
    };
    const Case cases[] = {
        {0, ".", "0"},          {999.4, ".", "999"},           {999.5, ".", "1.000"},
        {536.870912, ".", "537"}, {4294967295.0, ".", "4.294.967.295"}, {1234567, ",", "1,234,567"},
        {1000, "", "1000"},     {-1234.5, ".", "-1.235"},
    };
    for (const Case& c : cases) {
        SetThousandsSeparator(c.sep);
        EXPECT_EQ(FormatNumber0(c.value), c.text) << c.value;
    }
}

TEST_F(ResultSections, ThousandsSeparatorOfTheLocale) {
    // Undoes the fixed separator from SetUp, without which the environment would have no effect.
    UseLocaleThousandsSeparator();
    const char* old = std::getenv("LC_ALL");
    // Copied before setenv, which may invalidate the pointer from getenv. After that, old is only
    // compared with null.
    const std::string saved = old ? old : "";
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(ThousandsSeparator(), ".");  // the C locale has none
    EXPECT_EQ(FormatNumber0(12345), "12.345");
    // An unset variable is not the same as an empty one, so the two cases are restored separately.
    // The checks above are EXPECT, not ASSERT, so a failed one still reaches this restore.
    if (old)
        setenv("LC_ALL", saved.c_str(), 1);
    else
        unsetenv("LC_ALL");
}

TEST_F(ResultSections, AppInitSuccessAndFailure) {
    TMivDataAppInit appInit;
    EXPECT_EQ(Body(appInit), (TMivStrings{Row("Status", "Noch nicht ausgeführt"_cp)}));
    appInit.Status = 1;
    EXPECT_EQ(Body(appInit), (TMivStrings{Row("Programmumgebung", "Erfolgreich geladen")}));
    appInit.Status = 2;
    appInit.AddInfoLine(ERR_DLL_NOT_FOUND, "DLL : /opt/mivory/mivorydll.so");
    TMivStrings html;
    appInit.WriteHtml(html);
    // ASSERT stops the test here if the section is short, so that the fixed indexes below, up to
    // 11, stay inside it.
    ASSERT_GE(html.size(), 3u + 15u);
    EXPECT_EQ(html[5], "  <td width=300>Fehler 1</td>");
    EXPECT_EQ(html[6], "  <td width=350><FONT COLOR=\"#004080\">"s + "Eine benötigte DLL wurde nicht gefunden"_cp +
                           "</FONT></td>");
    EXPECT_EQ(html[11], "    <td width=350><FONT COLOR=\"#004080\">DLL : /opt/mivory/mivorydll.so</FONT></td>");
}

// VerdictLines picks the text from status code, cable and router finding. Codes 0 and 5 depend on
// the other two: no cable wins over a router, and with a cable the router finding chooses between
// the router text and the plain refusal. Code 0 differs from 5 by one more line when the cable is
// missing.
TEST_F(ResultSections, AdapterVerdicts) {
    const std::string noCable[] = {"Entwerder ist kein Kabel angeschlossen", "Oder das Modem ist ausgeschaltet",
                                   "Überprüfen Sie die Verkabelung"_cp};
    const TMivStrings router = {"Möglicherweise ist das Netzwerkkabel mit einem Router oder LAN verbunden"_cp,
                                "Dieser Test kann nicht mit einem Router im Routermode durchgeführt werden"_cp};
    const TMivStrings noTest = {"Mit diesem Adapter kann kein DSL Netzwerktest durchgeführt werden"_cp};
    TMivStrings noCable0(std::begin(noCable), std::end(noCable));
    noCable0.push_back("Möglicherweise sollte das Modem aus- und wieder eingeschaltet werden"_cp);
    struct Case {
        std::int32_t code;
        bool cable;
        bool router;
        TMivStrings lines;
    };
    // Code 4 gives the same text with both cable and router as with neither. 7 and -1 have no
    // verdict and yield an empty list, not an error.
    const Case cases[] = {
        {4, false, false, {"Noch nicht auf DSL Fähigkeiten überprüft"_cp}},
        {4, true, true, {"Noch nicht auf DSL Fähigkeiten überprüft"_cp}},
        {2, false, true, {"Gerät kann für DSL Verbindung benutzt werden"_cp}},
        {5, false, false, TMivStrings(std::begin(noCable), std::end(noCable))},
        {5, false, true, TMivStrings(std::begin(noCable), std::end(noCable))},
        {5, true, true, router},
        {5, true, false, noTest},
        {0, false, true, noCable0},
        {0, true, true, router},
        {0, true, false, noTest},
        {1, true, false, {"Mit diesem Adapter ist keine DSL Verbindung möglich"_cp}},
        {6, false, false, {"Der Test für diesen Adapter konnte aufgrund eines Fehlers nicht durchgeführt werden"_cp}},
        {3, true, false, {"Dieser Adapter wurde nicht getestet, da bereits ein anderer Adapter erfolgreich auf DSL Fähigkeit überprüft wurde"_cp}},
        {7, true, true, {}},
        {-1, false, false, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TMivDataAdapter::VerdictLines(c.code, c.cable, c.router), c.lines)
            << c.code << " " << c.cable << " " << c.router;

        // The same lines in the section, under the adapter's name, with the router finding
        // taken from the boot check.
        TMivDataAdapter adapters([&] { return c.router; });
        auto adapter = std::make_unique<TMivAdapter>();
        adapter->Name = "eth0";
        adapter->Tested = true;
        adapter->StatusCode = c.code;
        adapter->MediaConnected = c.cable;
        adapters.ActiveAdapters->AddAdapter(std::move(adapter));
        adapters.Status = 1;
        // Count row, spacer and name row, then one line per verdict text. The two empty lines
        // added at the end are the adapter's own spacer and the one that closes the list, so for
        // code 7 they follow the name directly.
        TMivStrings expected = {Row("Aktive Netzwerkadapter", "1"), "", Row("Netzwerkadapter", "eth0")};
        for (const std::string& line : c.lines) expected.push_back(InfoRow(line));
        expected.insert(expected.end(), {"", ""});
        EXPECT_EQ(Body(adapters), expected) << c.code;
    }
}

TEST_F(ResultSections, AdapterListsAndStatus) {
    TMivDataAdapter adapters;
    EXPECT_EQ(Body(adapters), (TMivStrings{Row("Status", "Noch nicht ausgeführt"_cp)}));
    adapters.Status = 2;
    adapters.AddInfoTitle(ERR_PPPOE_SESSIONINITFAILED);
    EXPECT_EQ(Body(adapters), (TMivStrings{Row("Fehler", "PPPoE Sitzung konnte nicht initialisiert werden")}));

    adapters.ResetData();
    adapters.Status = 1;
    EXPECT_EQ(Body(adapters), (TMivStrings{Row("Netzwerkadapter", "Keine gefunden"), ""}));

    // An adapter that is not marked tested gets only its spacer; deactivated ones are listed by
    // name with a spacer each and one more after the last.
    auto untested = std::make_unique<TMivAdapter>();
    untested->Name = "eth9";
    adapters.ActiveAdapters->AddAdapter(std::move(untested));
    // A null entry is not stored: the expected count below stays 1.
    adapters.ActiveAdapters->AddAdapter(nullptr);
    for (const char* name : {"wlan0", "eno2"}) {
        auto off = std::make_unique<TMivAdapter>();
        off->Name = name;
        adapters.DeactivatedAdapters->AddAdapter(std::move(off));
    }
    // After the count row and its spacer come two more empty lines: one for eth9, whose name is
    // not written because it is untested, and one that closes the active list.
    EXPECT_EQ(Body(adapters), (TMivStrings{Row("Aktive Netzwerkadapter", "1"), "", "", "",
                                           Row("Anzahl deaktivierter Aadapter", "2"), InfoRow("wlan0"), "",
                                           InfoRow("eno2"), "", ""}));
}

TEST_F(ResultSections, PingResult) {
    TMivDataPingLAC ping;
    EXPECT_EQ(ping.Caption(), "Hardwareverbindung");
    ping.Status = 1;
    // Success is not taken from the status alone: with status 1 but no concentrator data the row
    // still says Fehlgeschlagen.
    EXPECT_EQ(Body(ping), (TMivStrings{Row("Suche nach Breitband-PoP", "Fehlgeschlagen")}));
    ping.ConcentratorName = "bras-1";
    ping.ConcentratorAddress = "00-0A-1B-2C-3D-4E";
    ping.AdapterName = "eth0";
    // The Device row is written even though its value is empty, unlike the name server rows of the
    // IP result, which drop out.
    EXPECT_EQ(Body(ping), (TMivStrings{Row("Suche nach Breitband-PoP", "Erfolgreich"), "", Row("Name", "bras-1"),
                                       Row("MAC Addresse", "00-0A-1B-2C-3D-4E"), Row("Adaptername", "eth0"),
                                       Row("Device", ""), ""}));
    ping.ResetData();
    EXPECT_TRUE(ping.ConcentratorName.empty() && ping.ConcentratorAddress.empty() && ping.AdapterName.empty());
    EXPECT_EQ(ping.CallResult, -1);
}

TEST_F(ResultSections, ConnectionResults) {
    TMivDataConnectPPP ppp;
    ppp.ChapHosts = {"bras-a", "bras-b"};
    ppp.Status = 1;
    EXPECT_EQ(Body(ppp), (TMivStrings{Row("Anzahl CHAP Zugangsverhandlungen", "2"), Row("Server 1", "bras-a"),
                                      Row("Server 2", "bras-b"), ""}));
    // The hosts are still in the object, but a failed section writes its error rows and no server
    // rows.
    ppp.Status = 2;
    ppp.AddInfo(ERR_PPP_AUTHERROR, {"Dieser Fehler sollte in der aktuellen Version nur in "});
    EXPECT_EQ(Body(ppp), (TMivStrings{Row("Fehler", "Die PPP Zugangsdaten sind nicht korrekt"),
                                      TMivDataCustom::TextRowLine("Info", "Dieser Fehler sollte in der aktuellen "
                                                                          "Version nur in ", true)}));
    ppp.ResetData();
    EXPECT_TRUE(ppp.ChapHosts.empty());

    TMivDataConnectIPT ip;
    ip.OwnAddress = "10.0.0.2";
    ip.ServerAddress = "10.0.0.1";
    ip.FirstDnsServer = "10.0.0.53";
    ip.Status = 1;
    EXPECT_EQ(Body(ip), (TMivStrings{Row("Eigene IP Addresse", "10.0.0.2"), Row("Server IP Addresse", "10.0.0.1"),
                                     Row("Erster DNS Server", "10.0.0.53"), ""}));

    TMivDataTerp terp;
    EXPECT_EQ(terp.Port, -1);
    // With no address the port is left out too, so its start value of -1 does not show as a row.
    terp.Status = 1;
    EXPECT_EQ(Body(terp), (TMivStrings{Row("IP Addresse", "Nicht ermittelbar")}));
    terp.Address = "10.0.0.1";
    terp.Port = 13784;
    EXPECT_EQ(Body(terp), (TMivStrings{Row("IP Addresse", "10.0.0.1"), Row("Port", "13784")}));  // no spacer

    TMivDataVekaro main;
    TMivDataCaches proxy;
    // The casts give both pointers the base type, because the braced list needs a single element
    // type. The two classes must behave alike with an empty address.
    for (TMivDataCustom* host : {static_cast<TMivDataCustom*>(&main), static_cast<TMivDataCustom*>(&proxy)}) {
        host->Status = 1;
        EXPECT_EQ(Body(*host), (TMivStrings{Row("IP Addresse", "Nicht gefunden"), ""}));
        host->Status = 3;  // not resolved: header and footer only
        TMivStrings lines;
        host->WriteText(lines);
        EXPECT_EQ(lines.size(), 5u);
    }
    main.Address = "10.70.1.10";
    main.Status = 1;
    EXPECT_EQ(Body(main), (TMivStrings{Row("IP Addresse", "10.70.1.10"), ""}));
    EXPECT_EQ(proxy.Caption(), "VEK Netzwerk (III)");
}

// The dial-up gives one name server, two or none: a server it did not give has no row, in the
// text protocol and in the HTML report.
TEST_F(ResultSections, AMissingNameServerHasNoRow) {
    struct Case {
        const char* what;
        const char* first;
        const char* second;
        TMivStrings rows;  // after the two address rows
    };
    const Case cases[] = {
        {"one", "10.0.0.53", "", {Row("Erster DNS Server", "10.0.0.53")}},
        {"two", "10.0.0.53", "10.0.0.54", {Row("Erster DNS Server", "10.0.0.53"), Row("Zweiter DNS Server", "10.0.0.54")}},
        {"none", "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TMivDataConnectIPT ip;
        ip.OwnAddress = "10.0.0.2";
        ip.ServerAddress = "10.0.0.1";
        ip.FirstDnsServer = c.first;
        ip.SecondDnsServer = c.second;
        ip.Status = 1;
        // The address rows and the closing spacer are the same in each case; only the rows between
        // them change. With no name server at all the spacer follows the server address.
        TMivStrings expected = {Row("Eigene IP Addresse", "10.0.0.2"), Row("Server IP Addresse", "10.0.0.1")};
        expected.insert(expected.end(), c.rows.begin(), c.rows.end());
        expected.push_back("");
        EXPECT_EQ(Body(ip), expected);

        TMivStrings html;
        ip.WriteHtml(html);
        std::string all;
        for (const std::string& line : html) all += line + "\n";
        // Shows that the HTML has the address rows at all, so that a name server row missing below
        // means something.
        EXPECT_NE(all.find("<td width=300>Server IP Addresse</td>"), std::string::npos) << all;
        EXPECT_EQ(all.find("<td width=300>Erster DNS Server</td>") != std::string::npos, *c.first != 0) << all;
        EXPECT_EQ(all.find("<td width=300>Zweiter DNS Server</td>") != std::string::npos, *c.second != 0) << all;
        // The searched text is a value cell with nothing between its tags.
        EXPECT_EQ(all.find("\"#004080\"></FONT>"), std::string::npos) << "no row without a value\n" << all;
    }
}

TEST_F(ResultSections, ConnectionLog) {
    TMivDataConnectionLog log;
    EXPECT_TRUE(log.Hidden());
    const TMivStrings empty = {Row("Keine Daten verfügbar"_cp, "Verbindungsprotokoll ist leer")};
    EXPECT_EQ(Body(log), empty);
    log.AddInfoLines({"Phase 1 : Aufbau einer PPP Verbindung wird gestartet", "Fehler : 1   PPP - Zeit"});
    EXPECT_EQ(Body(log), empty);  // items, but not status 1
    log.Status = 1;
    // A second call starts a new block. Lines keep their text with four spaces in front, without
    // the name and value columns, and an empty line follows each block. The first lines were added
    // before the status was set and still appear.
    log.AddInfoLines({"zweiter Lauf"});
    EXPECT_EQ(Body(log), (TMivStrings{"    Phase 1 : Aufbau einer PPP Verbindung wird gestartet",
                                      "    Fehler : 1   PPP - Zeit", "", "    zweiter Lauf", ""}));
}

}  // namespace
