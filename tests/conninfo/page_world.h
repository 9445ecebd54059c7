/*
 * Builds a fresh world for a test, hands out pages that run in it and reads back what they did.
 * SetUp installs the companions, enters the daemon's path in the registry and sets the message
 * handler; MakePage then ties a page to the profile, and the helpers look at its controls. Report
 * and Requests get their results from files, the profile and the daemon fixture's record, so they
 * also show what another process wrote there. TearDown takes back the process-wide settings, which
 * would otherwise reach into the next test.
 */
#pragma once
// The connection information page against the daemon fixture, offscreen: the service's folders
// and registry point into a temporary folder, the stand-ins of the daemon's companions (firewall
// finder, installer library, dialer) lie where the page looks for them, and message boxes are
// recorded and answered instead of shown.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QWidget>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "conninfo/ConPage.h"
#include "conninfo/Zur/Daemon/Win32/zurIPCProtocolWin32.h"
#include "conninfo/Zur/Source/Core/Win32/zurUtilsWin32.h"
#include "platform/gui/property_page.h"
#include "platform/ipc/shared_objects.h"
#include "platform/registry/registry_store.h"
#include "tests/support/gui_app.h"
#include "tests/support/zur_fixture.h"

namespace mivtest {

// A file that is missing or cannot be opened gives an empty string, so a report never written
// compares equal to "". Binary mode keeps CR LF as it stands.
inline std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline void CopyProgram(const std::string& from, const std::string& to) {
    WriteFileBytes(to, ReadFileBytes(from));
    // A file created through ofstream has no execute permission, and copying the bytes does not
    // carry the mode over.
    chmod(to.c_str(), 0755);
}

inline std::string DemoScenario() {
    return ReadFileBytes(std::string(MIV_SOURCE_DIR) + "/conninfo/Zur/Daemon/Fixture/scenarios/demo.json");
}

// The test framework constructs a new object for each test, so pages, messages and the answer
// start afresh.
class PageWorld : public testing::Test {
protected:
    explicit PageWorld(const std::string& scenario = DemoScenario()) : zur(scenario) {}

    void SetUp() override {
        EnsureGuiApplication();
        // The member zur is already constructed when SetUp runs, so these resets come after its
        // world is in place.
        ZURResetDataPathsForTest();
        ZURIPCResetLaunchStateForTest();
        ZURIPCSetPollPauseForTest(20);
        const std::string bin = std::string(MIV_BINARY_DIR) + "/bin/";
        CopyProgram(bin + "VEKFirewallMgr.dll", VekFolder() + "/VEKFirewallMgr.dll");
        CopyProgram(bin + "ZurInstall.dll", ServiceFolder() + "/ZurInstall.dll");
        CopyProgram(bin + "VEKDial.exe", ServiceFolder() + "/VEKDial.exe");
        using namespace pf::registry;
        Key key;
        // A failed ASSERT ends SetUp and the test body is not run, but TearDown still is.
        ASSERT_EQ(Key::RootKey(Root::LocalMachine).Create("Software\\Vekaro\\ZUR", &key), Status::Ok);
        const std::string daemon = zur.DaemonPath();
        // The stored string includes its terminating NUL: a path of 20 characters is written as 21
        // bytes.
        ASSERT_EQ(key.SetValue("ZURD", kTypeString, std::string(daemon.c_str(), daemon.size() + 1)), Status::Ok);
        profile = zur.Root() + "/Velsa.ini";
        // The handler captures this, so TearDown must remove it before the object goes. It reads
        // answer at each message, so a test can change the reply midway.
        pf::gui::SetPageMessageHandlerForTest([this](const pf::gui::PageMessage& m) {
            messages.push_back(m);
            return answer;
        });
    }

    void TearDown() override {
        // Pages go first, while the message handler and the registry entries they may use still
        // exist.
        pages.clear();
        pf::gui::SetPageMessageHandlerForTest({});
        pf::registry::Key::RootKey(pf::registry::Root::LocalMachine).DeleteTree("Software\\Vekaro");
        ZURIPCSetPollPauseForTest(0);
        ZURResetDataPathsForTest();
    }

    std::string ServiceFolder() const { return zur.Root() + "/common/VEK/ZUR"; }
    std::string VekFolder() const { return zur.Root() + "/common/VEK"; }
    // No daemon to be found or started.
    void RemoveDaemon() { unlink(zur.DaemonPath().c_str()); }
    // Replaces the whole file: "0x02" gives the section line and then Flags=0x02, each ended by CR
    // LF.
    void SetFirewalls(const std::string& flags) { WriteFileBytes(VekFolder() + "/FireWall.ini", "[FireWall]\r\nFlags=" + flags + "\r\n"); }

    // A page as the host makes it; with show, its window is made and the page activated.
    CConPage& MakePage(std::uint32_t hostValue = 0, bool show = true) {
        // Each page is held by pointer, so a returned reference stays valid when more pages are
        // added, until TearDown.
        pages.push_back(std::make_unique<Page>(hostValue));
        Page& p = *pages.back();
        // Must come before OnSetActive, because activation already writes the report to this file.
        p.page.m_strProfileFile = profile;
        if (show) {
            p.page.CreatePage(&p.host);
            p.page.OnSetActive();
            pf::gui::FlushPendingDrawing();
        }
        return p.page;
    }

    template <typename T>
    static T* Ctl(const CConPage& page, int id) {
        return page.Item<T>(id);
    }
    static std::string Text(const CConPage& page, int id) {
        const pf::gui::DialogItemWindow* c = page.GetDlgItem(id);
        // The marker tells a control that does not exist from one whose text is empty.
        return c ? c->Text() : std::string("<none>");
    }
    static bool Shown(const CConPage& page, int id) {
        const pf::gui::DialogItemWindow* c = page.GetDlgItem(id);
        return c && c->IsShown();
    }
    // Needs a page whose window has been made, since the control is dereferenced directly.
    static pf::gui::TreeControl& Tree(const CConPage& page) { return *page.Item<pf::gui::TreeControl>(7012); }
    static pf::gui::ListBoxControl& Devices(const CConPage& page) { return *page.Item<pf::gui::ListBoxControl>(7004); }
    // The tree's item at a path of child indices below the root.
    static pf::gui::TreeItem TreeAt(const CConPage& page, std::initializer_list<int> path) {
        pf::gui::TreeControl& tree = Tree(page);
        pf::gui::TreeItem item = tree.RootItem();
        for (int index : path) {
            // Each index steps down one level and then across: {1, 0} is the first child of the
            // root's second child, and an empty path is the root itself.
            item = tree.ChildItem(item);
            for (int i = 0; i < index && item; ++i) item = tree.NextSiblingItem(item);
        }
        return item;
    }

    std::string Report() const { return ReadFileBytes(profile); }
    // The lines of the report (without their CR LF).
    std::vector<std::string> ReportLines() const {
        std::vector<std::string> lines;
        std::istringstream in(Report());
        for (std::string line; std::getline(in, line);) {
            // getline removes only the LF; lines that end in a bare LF pass unchanged.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }
    // Requests of that command that the fixture received.
    int Requests(const char* command) const {
        // Counts lines that begin with REQ and the command, so a shortened command also counts the
        // longer ones it starts. With no record file the count is 0.
        std::istringstream in(ReadFileBytes(zur.RecordPath()));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.rfind(std::string("REQ ") + command, 0) == 0) ++n;
        return n;
    }
    std::string DialerRecord() const { return ReadFileBytes(ServiceFolder() + "/VEKDial.record"); }

    struct Page {
        explicit Page(std::uint32_t hostValue) : page(hostValue) {}
        // The window is destroyed while its parent still exists; after that the members go in
        // reverse order, page before host.
        ~Page() { page.DestroyWindow(); }
        QWidget host;
        CConPage page;
    };

    // Declared first, so it is destroyed last and its folder outlasts the other members.
    ZurWorld zur;
    std::string profile;
    std::vector<pf::gui::PageMessage> messages;
    pf::gui::MessageAnswer answer = pf::gui::MessageAnswer::Ok;
    std::vector<std::unique_ptr<Page>> pages;
};

}  // namespace mivtest
