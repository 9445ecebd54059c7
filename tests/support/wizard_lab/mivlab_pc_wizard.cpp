// The wizard on the lab's PC (tests/support/road_lab.h): the program's own window and executors,
// offscreen, with the real engine beside it; a user's clicks through the five steps are made
// here. Each step is photographed; at the end the HTML report and the text protocol are written,
// with wizard.txt that says what the pages showed (one "key value" line each) and the process's
// memory around the connect test. Everything goes into $MIV_LAB_OUT.
//
//   mivlab_pc_wizard [--end-during ping|phase1|phase2|phase3|phase4 [--end-by beenden|xserver|sigterm|sighup]]
//
// With --end-during the program is ended while the ping runs, or once the connect page shows
// the first line of that phase: the user presses "&Beenden" (what the window showed then is
// "ending_*" in wizard.txt), or the session ends under the program: its X server ends
// (MIV_LAB_XSERVER_PID, tests/lab/wizard/guest/x-session.sh), or SIGTERM or SIGHUP comes.
#include <signal.h>
#include <unistd.h>

#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "oxaLog.h"
#include "platform/gui/application.h"
#include "platform/gui/controls.h"
#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_const.h"
#include "wizard/miv_cla_bas_executors.h"
#include "wizard/miv_dmo_global.h"
#include "wizard/miv_dmo_resulttree.h"
#include "wizard/miv_frm_appstart.h"
#include "wizard/miv_frm_dock_connectvek.h"
#include "wizard/miv_frm_dock_final.h"
#include "wizard/miv_frm_dock_local.h"
#include "wizard/miv_frm_dock_pinglac.h"

using pf::gui::Application;

namespace {

std::string g_out;
std::ofstream g_summary;

void Say(const std::string& key, const std::string& value) {
    g_summary << key << ' ' << pf::Cp1252ToUtf8(value) << '\n';
    g_summary.flush();
}

void Shoot(const pf::gui::Control& control, const std::string& name) {
    Application::ProcessMessages();
    Say("shot", name + (pf::gui::SaveScreenshot(control, g_out + "/" + name + ".png") ? " ok" : " failed"));
}

// A line of /proc/self/status in kB ("VmHWM", "VmRSS"), -1 when it is not there.
long StatusKb(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return -1;
}

// The resident kB of the mappings of the engine's files (mivorydll.so, libmivplatform.so).
long EngineMappedKb() {
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    bool engine = false;
    long kb = 0;
    while (std::getline(maps, line)) {
        // A mapping's first line begins with its range ("7f..-7f.. r-xp ..."); its fields follow.
        const std::size_t dash = line.find('-');
        const bool range = dash != std::string::npos && dash > 0 &&
                           line.find_first_not_of("0123456789abcdef") == dash;
        if (range) {
            engine = line.find("/mivorydll.so") != std::string::npos || line.find("/libmivplatform.so") != std::string::npos;
        } else if (engine && line.compare(0, 4, "Rss:") == 0) {
            kb += std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    return kb;
}

// Sets the peak of the resident set back to its present size.
bool ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

void WriteLines(const std::string& name, const TMivStrings& lines) {
    std::ofstream file(g_out + "/" + name, std::ios::binary);
    for (const std::string& line : lines) file << line << "\r\n";
}

void Page(const std::string& key, const pf::gui::Memo& memo) {
    for (const std::string& line : memo.Lines()) Say(key, line);
}

// Ends the program once, as `by` says, when the test named by `when` has got as far.
class EndDuring {
public:
    EndDuring(TMivFrmAppStart& w, std::string when, std::string by)
        : m_window(w), m_when(std::move(when)), m_by(by.empty() ? "beenden" : std::move(by)) {
        if (m_when.empty()) return;
        // Timers run while the engine pumps the window's events.
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start(20);
    }

private:
    bool Due() const {
        if (m_when == "ping") {
            const auto lines = MivFrmDockLocal->memo_Status.Lines();
            return !lines.empty() && lines.front().rfind("Hardware Verbindungstest wird gestartet", 0) == 0;
        }
        const std::string prefix = "Phase " + m_when.substr(m_when.size() - 1) + " : ";
        for (const std::string& line : MivFrmDockConnectVEK->memo_Status.Lines())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }
    void Poll() {
        if (m_done || !Due()) return;
        m_done = true;
        m_timer.stop();
        Say("ending_at", m_when);
        Say("ending_by", m_by);
        // The session's end comes through the event loop, which the engine pumps on.
        if (m_by == "xserver") {
            // Outright: Xvfb may note a SIGTERM only when its next wait ends, minutes later.
            const char* server = std::getenv("MIV_LAB_XSERVER_PID");
            if (!server || std::atoi(server) <= 0 || kill(std::atoi(server), SIGKILL) != 0) Say("error", "no X server to end");
            return;
        }
        if (m_by == "sigterm" || m_by == "sighup") {
            kill(getpid(), m_by == "sigterm" ? SIGTERM : SIGHUP);
            return;
        }
        m_window.btn_OK.Click();
        Say("ending_showing", m_window.Showing() ? "1" : "0");
        Say("ending_hourglass", Application::CurrentCursor() == pf::gui::Cursor::Hourglass ? "1" : "0");
        Say("ending_local", MivFrmDockLocal->memo_Status.Lines().empty() ? "" : MivFrmDockLocal->memo_Status.Lines().back());
        Say("ending_connect", MivFrmDockConnectVEK->lbl_Status.Text());
    }

    TMivFrmAppStart& m_window;
    std::string m_when;
    std::string m_by;
    QTimer m_timer;
    bool m_done = false;
};

void Drive(TMivFrmAppStart& w) {
    w.Show();
    Application::ProcessMessages();
    Say("page", w.ActivePage() ? w.ActivePage()->Name() : "none");
    Shoot(w, "step1_init");

    // Step 2 finds the adapters; "Weiter" runs the ping.
    w.btn_Next.Click();
    Say("page", w.ActivePage() ? w.ActivePage()->Name() : "none");
    Page("local", MivFrmDockLocal->memo_Status);
    Shoot(w, "step2_local");
    w.btn_Next.Click();
    if (!w.Showing()) return;
    Page("ping", MivFrmDockLocal->memo_Status);
    if (MivFrmDockLocal->lv_Adapters.Count() > 0) MivFrmDockLocal->lv_Adapters.SetSelected(0);
    Shoot(w, "step2_local_ping");
    if (!w.btn_Next.Enabled()) return;

    // Step 3: what the ping found.
    w.btn_Next.Click();
    Say("page", w.ActivePage() ? w.ActivePage()->Name() : "none");
    Say("concentrator", MivFrmDockPingLAC->lbl_PoPName.Text());
    Say("concentrator_mac", MivFrmDockPingLAC->lbl_PoPMAC.Text());
    Say("adapter", MivFrmDockPingLAC->lbl_AdapterName.Text());
    Shoot(w, "step3_pinglac");

    // Step 4 runs the connect test when it is entered.
    const long before = StatusKb("VmRSS");
    const bool reset = ResetPeak();
    w.btn_Next.Click();
    if (!w.Showing()) {
        Say("closed_after", "connect");
        return;
    }
    const long peak = StatusKb("VmHWM");
    Say("memory", "rss_before_kb=" + std::to_string(before) + " peak_kb=" + std::to_string(peak) +
                      " peak_reset=" + (reset ? "1" : "0") + " engine_files_kb=" + std::to_string(EngineMappedKb()));
    Say("page", w.ActivePage() ? w.ActivePage()->Name() : "none");
    Page("connect", MivFrmDockConnectVEK->memo_Status);
    Say("connect_status", MivFrmDockConnectVEK->lbl_Status.Text());
    Shoot(w, "step4_connect");
    if (!w.btn_Next.Enabled()) return;

    // Step 5: the nine checks.
    w.btn_Next.Click();
    Say("page", w.ActivePage() ? w.ActivePage()->Name() : "none");
    std::string pictures;
    for (int i = 0; i < 9; ++i) pictures += std::to_string(MivFrmDockFinal->Steps(i)->ImageIndex()) + (i < 8 ? "," : "");
    Say("final", pictures);
    Shoot(w, "step5_final");
}

}  // namespace

int main(int argc, char** argv) {
    const char* out = std::getenv("MIV_LAB_OUT");
    g_out = out && *out ? out : ".";
    g_summary.open(g_out + "/wizard.txt");
    Application::Initialize(argc, argv);
    Application::SetTitle("VEK VUD Avev Tool v2");
    OxaSetLogEnabled(0);
    UseWizardExecutors();
    try {
        TMivFrmAppStart window;
        if (window.Terminated()) {
            Say("error", "terminated at start");
        } else {
            std::string endDuring, endBy;
            for (int i = 1; i + 1 < argc; ++i) {
                if (std::string(argv[i]) == "--end-during") endDuring = argv[i + 1];
                if (std::string(argv[i]) == "--end-by") endBy = argv[i + 1];
            }
            EndDuring ending(window, endDuring, endBy);
            Drive(window);
            Say("closed", window.Showing() ? "0" : "1");
            TMivStrings html, text;
            MivResultTree->BuildHtmlReport(&html);
            MivResultTree->BuildTextReport(&text);
            WriteLines("report.html", html);
            WriteLines("protocol.txt", text);
            for (const char* name : {TREE_CONNECTPPP_VEKNET, TREE_CONNECTIPT_VEKNET, TREE_FINDTERP_VEKNET,
                                     TREE_LOOKUPVEK_VEKNET, TREE_LOOKUPPROXY_VEKNET})
                Say("status", std::string(name) + "=" + std::to_string(MivResultTree->GetDataStatus(name)));
        }
        Application::Guarded([&] { window.FormDestroy(); });
    } catch (const std::exception& error) {
        Say("error", error.what());
    }
    Say("done", "1");
    return 0;
}
