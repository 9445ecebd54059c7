/*
 * Builds result trees in fixed end states for the report tests, without running a check. A
 * scenario's fill function looks up result objects in the tree by their TREE_ constants and writes
 * fields, info texts and Status straight into them; the small fillers hold what several scenarios
 * share. The adapters are filled before the ping, because the marking functions write verdicts
 * onto adapters already in the list. MakeScenarioTree joins the parts: it fixes the number format,
 * creates the tree with the network finding and then calls the fill function.
 */
#include "tests/wizard/report_scenarios.h"

#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_const.h"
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

using namespace pf::cp1252_literals;

namespace mivtest {
namespace {

// Text from the system (sysfs, os-release) is UTF-8 and enters the results as code page 1252.
std::string FromSystem(const char* utf8) { return pf::Cp1252FromUtf8(utf8); }

// Shared by the scenarios that get past the boot check. The numeric version fields and the
// system's own strings are both filled; with ShowsRealSystem set the report takes the build from
// SystemBuild, so 2600 does not appear, and with no SystemServicePack there is no service pack
// row.
void FillBoot(TMivResultTree& tree) {
    auto* boot = tree.Find<TMivDataBoot>(TREE_BOOT);
    boot->OsName = FromSystem("Debian GNU/Linux 12 (bookworm)");
    boot->PlatformId = 2;
    boot->MajorVersion = 5;
    boot->MinorVersion = 1;
    boot->ServicePackMajor = 3;
    boot->ServicePackMinor = 0;
    boot->BuildNumber = 2600;
    // What the boot check shows of the real system.
    boot->ShowsRealSystem = true;
    boot->SystemBuild = "6.1.0-18-amd64";
    // The report divides by 1,000,000 and rounds, so this value reads 8.590 MBytes.
    boot->MemorySize = 8589934592ull;  // 8 GiB: past what 32 bits hold
    auto cpu = std::make_unique<TMivProcessor>();
    cpu->SpeedMHz = 2400;
    cpu->Identifier = "Intel(R) Xeon(R) Gold 6248 CPU @ 2.50GHz";
    cpu->VendorIdentifier = "GenuineIntel";
    boot->Processors.push_back(std::move(cpu));
    cpu = std::make_unique<TMivProcessor>();
    // -1 makes the report write unbekannt where the first processor gets 2.400 MHz.
    cpu->SpeedMHz = -1;  // the system does not report it
    cpu->Identifier = "ARMv8 Processor rev 4 (v8l)";
    cpu->VendorIdentifier = "ARM";
    boot->Processors.push_back(std::move(cpu));
    auto modem = std::make_unique<TMivModem>();
    modem->FriendlyName = FromSystem("Vekaro Analogmodem für Tests");
    modem->Port = "/dev/ttyACM0";
    modem->MaxPortSpeed = "115200";
    boot->Modems.push_back(std::move(modem));
    modem = std::make_unique<TMivModem>();
    modem->FriendlyName = "IAX2 Softmodem";
    modem->Port = "/dev/pts/7";
    // Only this modem has an initialisation string, and its speed of "0" yields no speed row; the
    // first modem is the reverse, so both optional rows are seen present and absent.
    modem->InitString = "AT&F";
    modem->MaxPortSpeed = "0";
    boot->Modems.push_back(std::move(modem));
    auto capi = std::make_unique<TMivCapiFile>();
    capi->FileName = "libcapi20.so.3";
    capi->Path = "/usr/lib/x86_64-linux-gnu/libcapi20.so.3";
    capi->Company = "Rolf Leggewie";
    capi->FileVersion = "3.0.7";
    capi->Created = "18.02.2023 11:42:07";
    boot->CapiFiles.push_back(std::move(capi));
    boot->Status = TMivDataCustom::kSuccessful;
}

void FillAppInit(TMivResultTree& tree) { tree.FindData(TREE_APPINIT)->Status = TMivDataCustom::kSuccessful; }

// The list owns the adapter after the move. The returned pointer is taken before it, because
// adapter is null afterwards, and is good only as long as the list keeps the object. An empty
// device name means not tested: device[0] is then the terminating zero, so device must not be
// null.
TMivAdapter* AddAdapter(TMivAdapterList& list, const char* name, const char* device, bool cable) {
    auto adapter = std::make_unique<TMivAdapter>();
    adapter->Name = FromSystem(name);
    adapter->Description = device;
    adapter->MediaConnected = cable;
    adapter->Tested = device[0] != 0;
    TMivAdapter* raw = adapter.get();
    list.AddAdapter(std::move(adapter));
    return raw;
}

// What the Local page does with the adapters after a successful ping.
void MarkDslAdapter(TMivDataAdapter& adapters, const std::string& adapterName, const std::string& concentrator) {
    // Exactly one note is left on each active adapter, since the old ones are cleared first. With
    // the names from FillAdaptersAndPing, eth0 matches and gets kDslAdapter while usb0 gets
    // kNotExamined. Both are marked tested, because the report writes a verdict only for tested
    // adapters.
    for (std::size_t i = 0; i < adapters.ActiveAdapters->Count(); ++i) {
        TMivAdapter& a = *adapters.ActiveAdapters->Items(i);
        a.Tested = true;
        a.Notes.clear();
        a.ExtraNotes.clear();
        if (a.Name == adapterName) {
            a.StatusCode = TMivDataAdapter::kDslAdapter;
            a.Notes.push_back("Verbindung mit Breitband PoP " + concentrator +
                              " wurde hergestellt. Der Adapter ist DSL tauglich");
        } else {
            a.StatusCode = TMivDataAdapter::kNotExamined;
            a.Notes.push_back("Der Adapter wurde nicht untersucht, da bereits ein DSL Adapter gefunden wurde");
        }
    }
}

void FillAdaptersAndPing(TMivResultTree& tree, const char* concentrator) {
    auto* adapters = tree.Find<TMivDataAdapter>(TREE_ADAPTERS);
    AddAdapter(*adapters->ActiveAdapters, "Intel Corporation Ethernet Connection I219-LM (eth0)", "eth0", true);
    AddAdapter(*adapters->ActiveAdapters, "Realtek RTL8153 Gigabit Ethernet Adapter (usb0)", "usb0", true);
    AddAdapter(*adapters->DeactivatedAdapters, "Intel Wireless-AC 9560 (wlp0s20f3)", "", false);
    adapters->Status = TMivDataCustom::kSuccessful;

    auto* ping = tree.Find<TMivDataPingLAC>(TREE_PINGLAC);
    ping->ConcentratorName = concentrator;
    ping->ConcentratorAddress = "00-0A-1B-2C-3D-4E";
    // Copied from the list and not written out again, so that the exact comparison in
    // MarkDslAdapter finds it. Items(0) needs the active list to be filled already.
    ping->AdapterName = adapters->ActiveAdapters->Items(0)->Name;
    ping->Status = TMivDataCustom::kSuccessful;
    MarkDslAdapter(*adapters, ping->AdapterName, ping->ConcentratorName);
}

// Taken by value so that the callers' lists can be moved on into the log. The status matters as
// much as the lines: the log section treats its lines as absent until it is successful.
void FillConnectionLog(TMivResultTree& tree, TMivStrings lines) {
    auto* log = tree.FindData(TREE_CONNECTION_LOG);
    log->AddInfoLines(std::move(lines));
    log->Status = TMivDataCustom::kSuccessful;
}

void NothingRun(TMivResultTree&) {}

void AllPassed(TMivResultTree& tree) {
    FillBoot(tree);
    FillAppInit(tree);
    // The name holds <, & and quotation marks, which HTML treats as markup. It goes to two places:
    // the concentrator name and the note on the first adapter.
    FillAdaptersAndPing(tree, "BRAS-Nord <Vekaro & \"Partner\">");

    auto* ppp = tree.Find<TMivDataConnectPPP>(TREE_CONNECTPPP_VEKNET);
    ppp->ChapHosts = {"bras-nord-01", "lns-ffm <2> & co"};
    ppp->Status = TMivDataCustom::kSuccessful;
    auto* ip = tree.Find<TMivDataConnectIPT>(TREE_CONNECTIPT_VEKNET);
    ip->OwnAddress = "10.64.12.7";
    ip->ServerAddress = "10.64.12.1";
    ip->FirstDnsServer = "10.64.0.53";
    ip->Status = TMivDataCustom::kSuccessful;  // the second DNS server stays empty
    auto* terp = tree.Find<TMivDataTerp>(TREE_FINDTERP_VEKNET);
    terp->Address = "10.64.12.1";
    terp->Port = 13784;
    terp->Status = TMivDataCustom::kSuccessful;
    auto* main = tree.Find<TMivDataVekaro>(TREE_LOOKUPVEK_VEKNET);
    main->Address = "10.70.1.10";
    main->Status = TMivDataCustom::kSuccessful;
    auto* proxy = tree.Find<TMivDataCaches>(TREE_LOOKUPPROXY_VEKNET);
    proxy->Address = "10.70.1.20";
    proxy->Status = TMivDataCustom::kSuccessful;

    // Only the lines with umlauts carry _cp: ASCII text has the same bytes in UTF-8 and code page
    // 1252, other characters do not.
    FillConnectionLog(tree, {
        "Phase 1 : Aufbau einer PPP Verbindung wird gestartet",
        "Phase 1 : Verbunden mit Breitband PoP",
        "Phase 1 : CHAP Zugangsverhandlungen haben begonnen",
        "Phase 1 : CHAP Verhandlungen erfolgreich beendet",
        "Phase 1 : IP Protocol wird aufgebaut",
        "Phase 1 : IP Protocol ist verfügbar"_cp,
        "Phase 2 : Datenaustausch über IP hat begonnen"_cp,
        "Phase 3 : Verbindung zum VEK Netzwerk wird gestartet",
        "Phase 3 : Addresse des VEK Netzwerks aufgelöst"_cp,
        "Phase 4 : DNS Suche wird gestartet",
        "Phase 4 : DNS Suche war erfolgreich. Die IP wurde aufgelöst"_cp,
    });
}

// What the Local page does after a failed ping: every adapter gets the same case; only the
// no-cable case looks at the adapter itself.
void MarkPingFailure(TMivDataAdapter& adapters, TMivDataPingLAC& ping, bool router) {
    // Adds one info entry to the ping per active adapter, headed by the adapter's name, and sets
    // the status code that selects its verdict. The missing cable is tested first, so it wins over
    // a router. For PingFailedOverThreeAdapters, where router is true, eth0 and usb0 get the
    // router case and eth1, without a cable, gets kNoCableOrOther.
    for (std::size_t i = 0; i < adapters.ActiveAdapters->Count(); ++i) {
        TMivAdapter& a = *adapters.ActiveAdapters->Items(i);
        a.Tested = true;
        TMivStrings details = {"Adapter : " + a.Name};
        const char* error = nullptr;
        if (!a.MediaConnected) {
            details.push_back("Überprüfen Sie die Verkabelung zwischen Ihrem PC und der Peripherie"_cp);
            error = ERR_HARDWARE_MEDIANOTCONNECTED;
            a.StatusCode = TMivDataAdapter::kNoCableOrOther;
        } else if (router) {
            details.insert(details.end(), {"Der Test kann nicht durchgeführt werden, wenn das Kabel mit "_cp,
                                           "einem Router im Routermode oder einem anderen Netzwerk",
                                           "verbunden ist "});
            error = ERR_HARDWARE_NETWORKCONNECTED;
            a.StatusCode = TMivDataAdapter::kTimedOutOrRouter;
        } else {
            // The _cp suffix on the last piece covers the whole text, because adjacent literals
            // are joined into one.
            details.push_back("Eine Zeitüberschreitung in dieser Testphase weist daraufhin, dass mit dem "
                              "entsprechenden Gerät keine DSL Verbindung möglich ist"_cp);
            error = ERR_PPPOE_DISCOVERYTIMEOUT;
            a.StatusCode = TMivDataAdapter::kTimedOutOrRouter;
        }
        ping.AddInfo(error, std::move(details));
    }
}

void PingFailedOverThreeAdapters(TMivResultTree& tree) {
    FillBoot(tree);
    FillAppInit(tree);
    auto* adapters = tree.Find<TMivDataAdapter>(TREE_ADAPTERS);
    AddAdapter(*adapters->ActiveAdapters, "Intel Corporation Ethernet Connection I219-LM (eth0)", "eth0", true);
    AddAdapter(*adapters->ActiveAdapters, "Netzwerkkarte für DSL-Modem (eth1)", "eth1", false);
    AddAdapter(*adapters->ActiveAdapters, "Realtek RTL8153 Gigabit Ethernet Adapter (usb0)", "usb0", true);
    AddAdapter(*adapters->DeactivatedAdapters, "Intel Wireless-AC 9560 (wlp0s20f3)", "", false);
    AddAdapter(*adapters->DeactivatedAdapters, "Broadcom BCM5720 (eno2)", "", false);
    adapters->Status = TMivDataCustom::kSuccessful;

    auto* ping = tree.Find<TMivDataPingLAC>(TREE_PINGLAC);
    ping->CallResult = 0;
    // The code is too large for a positive signed 32-bit number. The cast keeps the bits, so the
    // field holds -2078277113.
    ping->ResultCode = static_cast<std::int32_t>(0x84200207u);
    ping->Status = TMivDataCustom::kFailed;
    // The true here has to agree with networkReachable in this scenario's table entry; otherwise
    // the ping's texts and the tree's network finding would describe different states.
    MarkPingFailure(*adapters, *ping, true);
}

void Phase2FailedWithoutWanDriver(TMivResultTree& tree) {
    FillBoot(tree);
    FillAppInit(tree);
    FillAdaptersAndPing(tree, "ffm-bras-07");

    auto* ppp = tree.Find<TMivDataConnectPPP>(TREE_CONNECTPPP_VEKNET);
    ppp->ChapHosts = {"ffm-bras-07"};
    ppp->Status = TMivDataCustom::kSuccessful;
    auto* ip = tree.Find<TMivDataConnectIPT>(TREE_CONNECTIPT_VEKNET);
    ip->ResultCode = static_cast<std::int32_t>(0x84100805u);
    ip->CallResult = 0;
    // These lines are added without an error title, unlike the failure in
    // Phase2FailedWithoutKernelPpp, which passes an error constant.
    ip->AddInfoLines({
        "Eine benötigte Funktionalität wurde nicht gefunden"_cp,
        "Diese wird normalerweise bei der Installation der",
        "VEK Client Software mitinstalliert.",
        "Um den Test komplett durchzuführen, müssen Sie entweder"_cp,
        "den VEK Client installieren oder führen Sie das folgende"_cp,
        "Programm aus : Tollbrook.exe",
        "Hinweis : Unter Win 98 und ME ist ein Windows Neustart erforderlich",
        "Danach starten Sie bitte diesen Test wieder",
    });
    ip->Status = TMivDataCustom::kFailed;

    FillConnectionLog(tree, {
        "Phase 1 : Aufbau einer PPP Verbindung wird gestartet",
        "Phase 1 : Verbunden mit Breitband PoP",
        "Phase 1 : CHAP Zugangsverhandlungen haben begonnen",
        "Phase 1 : CHAP Verhandlungen erfolgreich beendet",
        "Phase 1 : IP Protocol ist verfügbar"_cp,
        "Fehlende Netzwerkverbindungskomponente (WAN) - Bitte Protokol lesen",
    });
}

// A PC whose kernel has no PPP: the engine's own session to the access server came up, the
// dial-up could not start; both PPP and IP have failed.
void Phase2FailedWithoutKernelPpp(TMivResultTree& tree) {
    FillBoot(tree);
    FillAppInit(tree);
    FillAdaptersAndPing(tree, "ffm-bras-07");

    // One text for the PPP result, the IP result and the last log line, so the three cannot drift
    // apart.
    const char* const noPpp = "Dem Linux-Kernel fehlt die PPP-Unterstützung (kein /dev/ppp, Modul ppp_generic)"_cp;
    auto* ppp = tree.Find<TMivDataConnectPPP>(TREE_CONNECTPPP_VEKNET);
    ppp->ChapHosts = {"ffm-bras-07"};
    ppp->ResultCode = static_cast<std::int32_t>(0x84100805u);
    ppp->CallResult = 0;
    ppp->AddInfoLine(ERR_OXA_SOMEERROR, noPpp);
    ppp->Status = TMivDataCustom::kFailed;
    auto* ip = tree.Find<TMivDataConnectIPT>(TREE_CONNECTIPT_VEKNET);
    ip->ResultCode = static_cast<std::int32_t>(0x84100805u);
    ip->CallResult = 0;
    ip->AddInfo(ERR_OXA_SOMEERROR, {"WAN - Fehlende Verbindungskomponente", noPpp});
    ip->Status = TMivDataCustom::kFailed;

    // The first two lines stand in the reverse order of the other logs: the access server was
    // reached before the dial-up began. The last entry needs std::string, since two plain
    // character pointers cannot be added.
    FillConnectionLog(tree, {
        "Phase 1 : Verbunden mit Breitband PoP",
        "Phase 1 : Aufbau einer PPP Verbindung wird gestartet",
        "Phase 1 : CHAP Zugangsverhandlungen haben begonnen",
        "Phase 1 : IP Protocol wird aufgebaut",
        "Phase 1 : IP Protocol ist verfügbar"_cp,
        "Fehler : 2   WAN - Fehlende Verbindungskomponente",
        std::string("    ") + noPpp,
    });
}

// Does not use FillBoot, because the refused system has its own version: 4.0 with build 1381 in
// place of 5.1 with 2600. The other result objects stay as constructed.
void RefusedBoot(TMivResultTree& tree) {
    auto* boot = tree.Find<TMivDataBoot>(TREE_BOOT);
    boot->OsName = FromSystem("Debian GNU/Linux 12 (bookworm)");
    boot->PlatformId = 2;
    boot->MajorVersion = 4;
    boot->MinorVersion = 0;
    boot->ServicePackMajor = 6;
    boot->ServicePackMinor = 0;
    boot->BuildNumber = 1381;
    boot->ShowsRealSystem = true;
    boot->SystemBuild = "6.1.0-18-amd64";
    boot->MemorySize = 536870912;
    auto cpu = std::make_unique<TMivProcessor>();
    cpu->SpeedMHz = 1800;
    cpu->Identifier = "AMD EPYC 7302P 16-Core Processor";
    cpu->VendorIdentifier = "AuthenticAMD";
    boot->Processors.push_back(std::move(cpu));
    // The later assignment decides: the result ends as failed, with the system data still filled
    // and the refusal as its info title.
    boot->Status = TMivDataCustom::kSuccessful;
    boot->AddInfoTitle("Windows NT wird nicht unterstützt"_cp);
    boot->Status = TMivDataCustom::kFailed;
}

}  // namespace

const std::vector<ReportScenario>& ReportScenarios() {
    // Built on the first call and kept for the whole run, so the returned reference and references
    // to its entries stay valid.
    static const std::vector<ReportScenario> scenarios = {
        {"nothing_run", &NothingRun, false},
        {"all_passed", &AllPassed, false},
        {"ping_failed", &PingFailedOverThreeAdapters, true},
        {"phase2_no_wan_driver", &Phase2FailedWithoutWanDriver, false},
        {"phase2_no_kernel_ppp", &Phase2FailedWithoutKernelPpp, false},
        {"refused_boot", &RefusedBoot, false},
    };
    return scenarios;
}

std::unique_ptr<TMivResultTree> MakeScenarioTree(const ReportScenario& scenario) {
    // The separator is state outside the tree and stays at "." after the return. A test that wants
    // the locale's own must call UseLocaleThousandsSeparator.
    SetThousandsSeparator(".");
    // Copied so that the callback owns its value; the tree can then outlive the scenario it was
    // made from.
    const bool reachable = scenario.networkReachable;
    auto tree = std::make_unique<TMivResultTree>([reachable] { return reachable; });
    scenario.fill(*tree);
    return tree;
}

}  // namespace mivtest
