// The wizard on the whole road (tests/support/road_lab.h): its window and executors run in the
// lab's PC guest, offscreen, with the real engine, and go through the five steps as a user would.
// The pictures of each step, the HTML report and the text protocol of every run are kept under
// the build folder (screenshots/wizard-lab/<run>), with wizard.txt, which also says the process's
// memory during the connect test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text/cp1252.h"
#include "tests/support/road_lab.h"
#include "tests/support/trusted_files.h"

namespace {

using namespace std::chrono_literals;
namespace lab = mivtest::lab;

const char* const kShots[] = {"step1_init", "step2_local", "step2_local_ping", "step3_pinglac", "step4_connect",
                              "step5_final"};

struct WizardRun {
    std::multimap<std::string, std::string> said;  // wizard.txt, key to value
    std::string html, protocol, left;

    std::string One(const std::string& key) const {
        const auto at = said.find(key);
        return at == said.end() ? std::string() : at->second;
    }
    std::vector<std::string> All(const std::string& key) const {
        std::vector<std::string> values;
        for (auto [at, end] = said.equal_range(key); at != end; ++at) values.push_back(at->second);
        return values;
    }
};

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string KeepFolder(const std::string& run) {
    std::string path = std::string(MIV_BINARY_DIR) + "/screenshots";
    mkdir(path.c_str(), 0755);
    path += "/wizard-lab";
    mkdir(path.c_str(), 0755);
    path += "/" + run;
    mkdir(path.c_str(), 0755);
    return path;
}

class WizardRoad : public testing::Test {
protected:
    // The guest's root loads the engine from the build's folder, as the wizard does from its own
    // (without root no lab runs at all, which each test says).
    void SetUp() override {
        std::string why;
        if (geteuid() == 0 && !mivtest::BuildTreeTrusted(0, 0, &why)) GTEST_SKIP() << why;
    }

    // Runs the wizard in the PC guest; as an ordinary user (pc-user.sh) when asUser; with
    // after-end.sh (what is left once it ended, left.txt) and the program's arguments; on an X
    // server of the guest's own (x-session.sh) with xSession, else offscreen. Unless toTheEnd
    // is false, the program runs until it has said all (the session's end under it stops it
    // where it is).
    WizardRun Run(lab::RoadConfig config, const std::string& name, bool asUser = false,
                  const std::vector<std::string>& arguments = {}, bool xSession = false, bool toTheEnd = true) {
        const std::string program = lab::RoadLab::ProgramPath("mivlab_pc_wizard");
        if (asUser)
            config.pcProgram = {"/bin/sh", MIV_SOURCE_DIR "/tests/lab/wizard/guest/pc-user.sh",
                                program.substr(0, program.rfind('/')), "mivlab_pc_wizard"};
        else if (!arguments.empty())
            config.pcProgram = {"/bin/sh", MIV_SOURCE_DIR "/tests/lab/wizard/guest/after-end.sh", program};
        else
            config.pcProgram = {program};
        if (xSession)
            config.pcProgram.insert(config.pcProgram.begin(),
                                    {"/bin/sh", MIV_SOURCE_DIR "/tests/lab/wizard/guest/x-session.sh"});
        config.pcProgram.insert(config.pcProgram.end(), arguments.begin(), arguments.end());
        config.pcEnv.push_back("QT_QPA_PLATFORM=offscreen");
        std::string error;
        road = lab::RoadLab::Start(config, &error);
        if (!road) {
            ADD_FAILURE() << error;
            return {};
        }
        if (!road->RunPc(6min, &error)) {
            ADD_FAILURE() << error;
            return {};
        }
        EXPECT_EQ(road->PcExitStatus().value_or(-1), 0) << road->Diagnostics();
        WizardRun run;
        const std::string folder = KeepFolder(name);
        for (const std::string file : {"wizard.txt", "report.html", "protocol.txt", "left.txt"}) {
            const auto content = road->PcOutput(file);
            if (!content) continue;
            std::ofstream(folder + "/" + file, std::ios::binary) << *content;
        }
        for (const char* shot : kShots) {
            const auto content = road->PcOutput(std::string(shot) + ".png");
            if (content) std::ofstream(folder + "/" + shot + ".png", std::ios::binary) << *content;
        }
        std::istringstream said(road->PcOutput("wizard.txt").value_or(""));
        for (std::string line; std::getline(said, line);) {
            const auto space = line.find(' ');
            run.said.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
        }
        run.html = road->PcOutput("report.html").value_or("");
        run.left = road->PcOutput("left.txt").value_or("");
        run.protocol = road->PcOutput("protocol.txt").value_or("");
        if (toTheEnd) {
            EXPECT_EQ(run.One("done"), "1") << road->PcLog() << road->Diagnostics();
        }
        std::cout << "wizard memory (" << name << "): " << run.One("memory") << "\n";
        return run;
    }

    std::unique_ptr<lab::RoadLab> road;
};

TEST_F(WizardRoad, PingNamesTheConcentratorAndAllNineChecksPass) {
    MIV_ROAD_REQUIRE();
    lab::RoadConfig config;
    const WizardRun run = Run(config, "passing");
    ASSERT_TRUE(road);  // a road that did not start leaves nothing to look at
    EXPECT_EQ(run.One("error"), "");
    EXPECT_EQ(run.All("page"), (std::vector<std::string>{"MivFrmDockInit", "MivFrmDockLocal", "MivFrmDockPingLAC",
                                                         "MivFrmDockConnectVEK", "MivFrmDockFinal"}))
        << road->PcLog();
    // The ping: the lab's concentrator on the PC's one adapter.
    EXPECT_EQ(run.One("concentrator"), config.acName);
    EXPECT_EQ(run.One("concentrator_mac").size(), 17u);
    EXPECT_NE(run.One("adapter").find("vec0"), std::string::npos) << run.One("adapter");
    // The connect test: the five results passed, and the final page's nine pictures are "passed" (3).
    EXPECT_EQ(run.All("status"),
              (std::vector<std::string>{"TREE_CONNECTPPP_VEKNET=1", "TREE_CONNECTIPT_VEKNET=1", "TREE_FINDTERP_VEKNET=1",
                                        "TREE_LOOKUPVEK_VEKNET=1", "TREE_LOOKUPPROXY_VEKNET=1"}))
        << road->Diagnostics();
    EXPECT_EQ(run.One("final"), "3,3,3,3,3,3,3,3,3");
    EXPECT_EQ(run.said.count("shot"), std::size(kShots));
    for (const std::string& shot : run.All("shot")) EXPECT_NE(shot.find(" ok"), std::string::npos) << shot;
    // Both reports name the concentrator and the front end found.
    EXPECT_NE(run.html.find(config.acName), std::string::npos);
    EXPECT_NE(run.protocol.find(config.acName), std::string::npos);
    EXPECT_NE(run.protocol.find(config.tfepIp), std::string::npos);
    EXPECT_NE(run.protocol.find(config.mainHostIp), std::string::npos);
}

TEST_F(WizardRoad, ARefusedLoginShowsOnTheConnectPageAndInBothReports) {
    MIV_ROAD_REQUIRE();
    lab::RoadConfig config;
    config.acceptedLogin = "somebody-else@vek.lab";
    const WizardRun run = Run(config, "refused_login");
    ASSERT_TRUE(road);  // a road that did not start leaves nothing to look at
    EXPECT_EQ(run.One("error"), "");
    EXPECT_EQ(run.One("concentrator"), config.acName);
    EXPECT_EQ(run.All("status"),
              (std::vector<std::string>{"TREE_CONNECTPPP_VEKNET=2", "TREE_CONNECTIPT_VEKNET=0", "TREE_FINDTERP_VEKNET=0",
                                        "TREE_LOOKUPVEK_VEKNET=0", "TREE_LOOKUPPROXY_VEKNET=0"}))
        << road->Diagnostics();
    // The page's failure and the error entry of a refused login in both reports.
    std::string connect;
    for (const std::string& line : run.All("connect")) connect += line + "\n";
    EXPECT_NE(connect.find("PPP - Falsche Zugangsdaten bei der PPP Authentifizierung"), std::string::npos) << connect;
    const std::string entry = "fremdes Netzwerk versucht wurde.";
    EXPECT_NE(run.html.find(entry), std::string::npos);
    EXPECT_NE(run.protocol.find(entry), std::string::npos);
    // The cause once, without the concentrator's hang-up after it, and the PPP link started once:
    // on the page and in the protocol's connection log.
    const std::string* const texts[] = {&connect, &run.protocol};
    for (const std::string* text : texts) {
        EXPECT_EQ(Count(*text, "Fehler : 1   PPP - Falsche Zugangsdaten bei der PPP Authentifizierung"), 1u) << *text;
        EXPECT_EQ(Count(*text, "PADT"), 0u) << *text;
        EXPECT_EQ(Count(*text, "Phase 1 : Aufbau einer PPP Verbindung wird gestartet"), 1u) << *text;
    }
}

// A dial-up that fails: the connect page, the connection log of the text protocol and the
// dial-up result say what failed and what the system knows of it, not an unknown error.
TEST_F(WizardRoad, AFailedDialUpSaysWhyOnThePageAndInTheProtocol) {
    MIV_ROAD_REQUIRE();
    struct Case {
        const char* name;
        lab::DialupPeer dialup;
        bool kernelPpp;
        std::vector<std::string> lines;  // on the connect page, in this order
        std::size_t detailInProtocol;    // the connection log's; the dial-up result's when it is its failure;
                                         // the PPP result's when the PC has no PPP at all
        bool pppPassed;                  // the PPP check (without kernel PPP this PC has none)
    };
    const Case cases[] = {
        // pppd refuses the engine's PPP server, which cannot authenticate itself.
        {"dialup_refused", lab::DialupPeer::Refusing, true,
         {"Fehler : 2   WAN - Die Identität der Gegenstelle konnte nicht bestätigt werden",
          "    Letzte Meldung von pppd : Peer  failed CHAP authentication"},
         1, true},
        {"dialup_missing", lab::DialupPeer::Missing, true,
         {"Fehlende Netzwerkverbindungskomponente (WAN) - Bitte Protokol lesen",
          "    Das Einwahlprogramm pppd ist nicht installiert (Debian-Paket ppp)"},
         2, true},
        {"no_kernel_ppp", lab::DialupPeer::Pppd, false,
         {"Fehler : 2   WAN - Fehlende Verbindungskomponente",
          "    Dem Linux-Kernel fehlt die PPP-Unterstützung (kein /dev/ppp, Modul ppp_generic)"},
         3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lab::RoadConfig config;
        config.dialup = c.dialup;
        config.pcKernelPpp = c.kernelPpp;
        const WizardRun run = Run(config, c.name);
        ASSERT_TRUE(road);
        const std::string ppp = c.pppPassed ? "1" : "2";
        EXPECT_EQ(run.All("status"),
                  (std::vector<std::string>{"TREE_CONNECTPPP_VEKNET=" + ppp, "TREE_CONNECTIPT_VEKNET=2", "TREE_FINDTERP_VEKNET=0",
                                            "TREE_LOOKUPVEK_VEKNET=0", "TREE_LOOKUPPROXY_VEKNET=0"}))
            << road->PcLog() << road->Diagnostics();
        // Both quick overviews say what the details say.
        EXPECT_EQ(Count(run.protocol, c.pppPassed ? "    Netzwerk (PPP) : war erfolgreich\r\n"
                                                  : "    Netzwerk (PPP) : ist FEHLGESCHLAGEN\r\n"),
                  1u)
            << run.protocol;
        EXPECT_EQ(Count(run.html, std::string("<td width=300>Netzwerk (PPP)</td>\r\n<td width=350><FONT COLOR=") +
                                      (c.pppPassed ? "\"#004080\">Erfolgreich" : "\"#FF0000\">Fehlgeschlagen")),
                  1u)
            << run.html;
        std::string connect;
        for (const std::string& line : run.All("connect")) connect += line + "\n";
        std::size_t at = 0;
        for (const std::string& line : c.lines) {
            at = connect.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << connect;
        }
        EXPECT_EQ(connect.find("Unbekannter Fehler"), std::string::npos) << connect;
        EXPECT_EQ(connect.find("Misc - Interner Setup Fehler"), std::string::npos) << connect;
        // The protocol's connection log carries the detail line too, and so does the dial-up
        // result when the dial's failure is its last (a refused peer is followed by the PPP
        // server's own failure).
        const std::string detail = pf::Cp1252FromUtf8(c.lines.back().substr(4));
        EXPECT_EQ(Count(run.protocol, detail), c.detailInProtocol) << run.protocol;
        road.reset();
    }
}

// The user of a desktop: no capability of its own, in the group dip; the helper holds CAP_NET_RAW,
// the routing server runs as root, the dial-up's pppd takes its privileged options from
// /etc/ppp/peers/mivory. The ping, phase 1 and the dial-up of phase 2 run as for root.
TEST_F(WizardRoad, AnOrdinaryUserRunsTheWholeTest) {
    MIV_ROAD_REQUIRE();
    // The guest's user 1000 runs copies of the program and the engine, with the build's libraries.
    std::string why;
    if (!mivtest::BuildTreeReachable(1000, 1000, &why)) GTEST_SKIP() << why;
    lab::RoadConfig config;
    const WizardRun run = Run(config, "ordinary_user", true);
    ASSERT_TRUE(road);  // a road that did not start leaves nothing to look at
    EXPECT_EQ(run.One("error"), "");
    EXPECT_EQ(run.One("concentrator"), config.acName) << road->PcLog();
    EXPECT_EQ(run.All("status"),
              (std::vector<std::string>{"TREE_CONNECTPPP_VEKNET=1", "TREE_CONNECTIPT_VEKNET=1", "TREE_FINDTERP_VEKNET=1",
                                        "TREE_LOOKUPVEK_VEKNET=1", "TREE_LOOKUPPROXY_VEKNET=1"}))
        << road->PcLog() << road->Diagnostics();
    EXPECT_EQ(run.One("final"), "3,3,3,3,3,3,3,3,3");
    // The dial-up came up: the concentrator's pppd gave the PC its address.
    EXPECT_TRUE(road->Ac()->WaitForEvent("ip-up", std::chrono::seconds(1)));
}

// How the program is ended while its test runs: the user presses "&Beenden", or the session
// ends under it (its X server ends, SIGTERM or SIGHUP comes).
enum class How { Beenden, XServerEnded, Sigterm, Sighup };

struct EndingCase {
    const char* name;
    How how;
    const char* during;   // mivlab_pc_wizard's --end-during
    bool concentrator;    // without it the ping waits for its time-out
    bool tfep;            // a silent front end keeps phase 3 waiting
    bool dnsSilent;       // a silent name server keeps phase 4 waiting
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class WizardEnding : public WizardRoad, public testing::WithParamInterface<EndingCase> {};

// The program ended while the engine runs a test. "&Beenden": the window says at once that the
// program ends, and the program ends when the engine's call has returned. An ended session: the
// program says so in one German line and ends at once, without waiting for the call. Either way
// nothing it started is left running 5 s later: the packet driver's helper and the dial-up's
// pppd end with it, and the dial-up's link and routes with pppd.
TEST_P(WizardEnding, AnEndDuringATestLeavesNoProcessBehind) {
    MIV_ROAD_REQUIRE();
    const EndingCase& c = GetParam();
    // The guest's X server is the machine's own Xvfb.
    if (c.how == How::XServerEnded && access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    lab::RoadConfig config;
    config.concentrator = c.concentrator;
    config.tfep = c.tfep;
    config.dnsSilent = c.dnsSilent;
    const char* const by[] = {"beenden", "xserver", "sigterm", "sighup"};
    const bool beenden = c.how == How::Beenden;
    const WizardRun run = Run(config, std::string("ending_") + c.name, false,
                              {"--end-during", c.during, "--end-by", by[static_cast<int>(c.how)]},
                              c.how == How::XServerEnded, beenden);
    ASSERT_TRUE(road);  // a road that did not start leaves nothing to look at
    EXPECT_EQ(run.One("error"), "");
    EXPECT_EQ(run.One("ending_at"), c.during) << road->PcLog();
    EXPECT_EQ(run.One("ending_by"), by[static_cast<int>(c.how)]);
    const std::string log = road->PcLog();
    if (beenden) {
        EXPECT_EQ(run.One("ending_showing"), "1");
        EXPECT_EQ(run.One("ending_hourglass"), "1");
        const std::string ending = "Das Programm wird beendet, sobald der laufende Test abgeschlossen ist. Bitte warten ...";
        EXPECT_EQ(std::string(c.during) == "ping" ? run.One("ending_local") : run.One("ending_connect"), ending);
        EXPECT_EQ(run.One("closed"), "1");
    } else {
        const char* const why[] = {"", "Die Verbindung zur Anzeige ist verloren gegangen (die Sitzung wurde beendet)",
                                   "Das Programm soll sich beenden (SIGTERM)", "Die Sitzung wurde beendet (SIGHUP)"};
        const std::string line = std::string("mivory: ") + why[static_cast<int>(c.how)] +
                                 ": der laufende Test wird abgebrochen und das Programm beendet.\n";
        EXPECT_EQ(Count(log, line), 1u) << log;
        for (const char* toolkit : {"X11 connection broke", "terminate called", "Aborted"})
            EXPECT_EQ(log.find(toolkit), std::string::npos) << log;
        // It ended where it was: nothing of what follows the end ran.
        EXPECT_EQ(run.One("closed"), "");
        EXPECT_EQ(run.One("done"), "");
    }
    // The steps after the one that ran did not run.
    if (std::string(c.during) == "ping") {
        EXPECT_EQ(run.All("page").size(), 2u);
    }
    // "&Beenden" waits for what the test started to end; an ended session cannot wait, and its
    // helper and pppd end after the program. Nothing came up later; the dial-up's link went with
    // its routes.
    EXPECT_NE(run.left.find(beenden ? "at_end\n" : "at_end"), std::string::npos) << run.left << log;
    EXPECT_EQ(run.left.substr(0, run.left.find('\n')), "left") << run.left << log;
    EXPECT_NE(run.left.find("\nppp_links\n"), std::string::npos) << run.left;
    EXPECT_NE(run.left.find("\nppp_routes 0\n"), std::string::npos) << run.left;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WizardEnding,
    testing::Values(EndingCase{"DuringThePing", How::Beenden, "ping", false, true, false},
                    EndingCase{"DuringPhase1", How::Beenden, "phase1", true, true, false},
                    EndingCase{"DuringPhase2", How::Beenden, "phase2", true, true, false},
                    EndingCase{"DuringPhase3", How::Beenden, "phase3", true, false, false},
                    EndingCase{"DuringPhase4", How::Beenden, "phase4", true, true, true},
                    EndingCase{"XServerEndedDuringPhase2", How::XServerEnded, "phase2", true, true, false},
                    EndingCase{"XServerEndedDuringPhase4", How::XServerEnded, "phase4", true, true, true},
                    EndingCase{"SigtermDuringPhase3", How::Sigterm, "phase3", true, false, false},
                    EndingCase{"SighupDuringThePing", How::Sighup, "ping", false, true, false}),
    [](const testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

}  // namespace
