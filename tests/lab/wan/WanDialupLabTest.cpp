// A real pppd dials the WAN miniport and meets the engine's PPP server: conduit B of the connect
// test (the WAN adapter box under the PPP box in server mode). pppd cannot run on this host, so
// the dial runs it inside a user-mode Linux guest whose serial line is the miniport's pty.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "OxaBoxPpp/oxaBoxPPP.h"
#include "oxaBoxDorvWanAdapter.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "platform/ras/pppd_runner.h"
#include "platform/services/service_manager.h"
#include "platform/wan/miniport.h"
#include "tests/support/uml_lab.h"
#include "tests/support/wan_test_support.h"

namespace {

using namespace std::chrono_literals;
namespace lab = mivtest::lab;

// Runs the dial's pppd in a lab guest: the guest's ttyS0 is the pty's far end, the login and
// the password the dial handed over go to the guest's own secrets.
class GuestPppdRunner : public pf::ras::PppdRunner {
public:
    ~GuestPppdRunner() override {
        m_stop = true;
        if (m_watcher.joinable()) m_watcher.join();
        m_guest.reset();
    }

    std::unique_ptr<pf::ras::PppdProcess> Start(const pf::ras::PppdLaunch& launch,
                                                std::shared_ptr<pf::ras::PppdEvents> events, int* error) override {
        char password[300] = {};
        const ssize_t n = launch.passwordFd >= 0 ? read(launch.passwordFd, password, sizeof password - 1) : 0;
        lab::GuestConfig cfg;
        cfg.name = "lab-dialup";
        cfg.role = lab::Role::DialupClient;
        cfg.dialup.user = launch.user;
        cfg.dialup.password.assign(password, n > 0 ? static_cast<std::size_t>(n) : 0);
        cfg.dialup.serialFd = launch.ttyFd;
        // The dial's own options, so that the guest's pppd proves them; the line, the login,
        // the password and the log are the guest's.
        const auto& a = launch.arguments;
        for (std::size_t i = 1; i < a.size(); ++i) {
            const bool valued = a[i] == "maxfail" || a[i] == "ipparam" || a[i] == "user" || a[i] == "plugin" ||
                                a[i] == "passwordfd" || a[i] == "logfd";
            const std::string value = valued && i + 1 < a.size() ? a[i + 1] : "";
            if (a[i] != "user" && a[i] != "plugin" && a[i] != "passwordfd" && a[i] != "logfd")
                cfg.dialup.extraPppdOptions.push_back(valued ? a[i] + " " + value : a[i]);
            if (valued) ++i;
        }
        std::string why;
        m_guest = lab::Guest::Boot(nullptr, cfg, &why);
        if (!m_guest) {
            bootError = why;
            if (error) *error = EIO;
            return nullptr;
        }
        m_watcher = std::thread([this, events] { Watch(events); });
        return std::make_unique<Process>(this);
    }

    lab::Guest* GuestNow() { return m_guest.get(); }
    std::string bootError;
    std::atomic<bool> hangUpAsked{false};

private:
    struct Process : pf::ras::PppdProcess {
        explicit Process(GuestPppdRunner* runner) : m_runner(runner) {}
        bool HangUp() override {
            m_runner->hangUpAsked = true;
            return m_runner->m_guest && m_runner->m_guest->SignalDaemon("pppd");
        }
        bool Kill() override {
            if (m_runner->m_guest) m_runner->m_guest->Kill();
            return true;
        }
        pid_t Pid() const override { return 0; }
        GuestPppdRunner* m_runner;
    };

    void Watch(const std::shared_ptr<pf::ras::PppdEvents>& events) {
        std::string why;
        if (!m_guest->WaitReady(90s, &why)) {
            events->OnLog("lab guest did not come up: " + why);
            events->OnExit(-1);
            return;
        }
        bool up = false;
        while (!m_stop) {
            if (!up) {
                if (auto e = m_guest->WaitForEvent("ip-up", 100ms)) {
                    up = true;
                    events->OnLinkUp(e->Field("iface"), e->Field("local"), e->Field("remote"));
                    std::lock_guard<std::mutex> l(lock);
                    ipUp = *e;
                    changed.notify_all();
                }
            }
            if (auto e = m_guest->WaitForEvent("exit", 100ms, "pppd")) {
                int code = -1;
                std::sscanf(e->words.c_str(), "pppd %d", &code);
                {
                    std::lock_guard<std::mutex> l(lock);
                    exitCode = code;
                    exitAt = std::chrono::steady_clock::now();
                    changed.notify_all();
                }
                events->OnExit(code);
                return;
            }
        }
    }

public:
    std::mutex lock;
    std::condition_variable changed;
    std::optional<lab::Event> ipUp;
    std::optional<int> exitCode;
    std::chrono::steady_clock::time_point exitAt;

private:
    std::unique_ptr<lab::Guest> m_guest;
    std::thread m_watcher;
    std::atomic<bool> m_stop{false};
};

std::uint32_t Address(const char* text) { return inet_addr(text); }

// Waits for the WAN adapter box's report that the dial is connected.
struct DialReports {
    static void Callback(OXAConduit*, OXABox*, std::uint32_t, OXAResult result, OxaInt parameter, OxaInt refCon) {
        auto* self = reinterpret_cast<DialReports*>(refCon);
        if (result != OXAResult_ProgressIndication || parameter != OXAProgress_DUNConnected) return;
        std::lock_guard<std::mutex> l(self->lock);
        self->connected = true;
        self->changed.notify_all();
    }
    bool WaitConnected(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, limit, [&] { return connected; });
    }
    std::mutex lock;
    std::condition_variable changed;
    bool connected = false;
};

TEST(WanDialupLab, RealPppdReachesIpcpWithOurPppServerAndHangsUpInTime) {
    MIV_LAB_REQUIRE();
    mivtest::wan::Sandbox box;
    pf::wan::SetMiniportPresenceForTest(1);
    pf::SetProgramDirectoryForTest(box.Path() + "/program/");
    auto runner = std::make_shared<GuestPppdRunner>();
    pf::ras::SetPppdRunner(runner);

    OXACore* core = OXACore::Create();
    ASSERT_NE(nullptr, core);
    auto* conduit = new OXAConduit(core, "B");
    auto* wan = new OXABoxDorvWanAdapter(conduit);
    auto* ppp = new OXABoxPPP(conduit);
    DialReports reports;
    conduit->SetProperty(OXAProperty_ConduitRefCon, reinterpret_cast<OxaInt>(&reports));
    conduit->SetProperty(OXAProperty_ConduitCallback, reinterpret_cast<OxaInt>(&DialReports::Callback));
    ASSERT_EQ(OXAResult_NoError, wan->SetProperty(OXAProperty_DorvWanAdapterUserName, "lab-user"));
    ASSERT_EQ(OXAResult_NoError, wan->SetProperty(OXAProperty_DorvWanAdapterPassword, "lab-secret"));
    ASSERT_EQ(OXAResult_NoError, wan->SetProperty(OXAProperty_DorvWanAdapterSetDefaultRoute, static_cast<OxaInt>(0)));
    // The addresses go to the server before it opens, as conduit A's would.
    ASSERT_EQ(OXAResult_NoError, ppp->SetProperty(OXAProperty_PPPRunAsPPPServer, static_cast<OxaInt>(1)));
    ASSERT_EQ(OXAResult_NoError, ppp->SetProperty(OXAProperty_PPPMyIPAddress, static_cast<OxaInt>(Address("10.77.0.1"))));
    ASSERT_EQ(OXAResult_NoError,
              ppp->SetProperty(OXAProperty_PPPPeerIPAddress, static_cast<OxaInt>(Address("10.77.0.2"))));
    ASSERT_EQ(OXAResult_NoError, ppp->SetProperty(OXAProperty_PPPPeerDNS1, static_cast<OxaInt>(Address("10.77.0.53"))));

    ASSERT_EQ(OXAResult_NoError, conduit->OpenSync()) << runner->bootError;
    {
        std::unique_lock<std::mutex> l(runner->lock);
        ASSERT_TRUE(runner->changed.wait_for(l, 120s, [&] { return runner->ipUp.has_value() || runner->exitCode; }))
            << (runner->GuestNow() ? runner->GuestNow()->Diagnostics() : runner->bootError);
        ASSERT_TRUE(runner->ipUp) << runner->GuestNow()->Diagnostics();
        EXPECT_EQ("10.77.0.2", runner->ipUp->Field("local"));
        EXPECT_EQ("10.77.0.1", runner->ipUp->Field("remote"));
        EXPECT_EQ("10.77.0.53", runner->ipUp->Field("dns1"));
        // The dial's option list reached the real pppd: it asked for no VJ compression.
        const std::string log = runner->GuestNow()->ReadOutput("pppd.log").value_or("");
        EXPECT_NE(std::string::npos, log.find("IPCP ConfReq")) << log;
        EXPECT_EQ(std::string::npos, log.find("compress VJ")) << log;
    }
    // The dial reported the link: the box knows the client's address.
    ASSERT_TRUE(reports.WaitConnected(60s));
    OxaInt address = 0;
    EXPECT_EQ(OXAResult_NoError, wan->GetProperty(OXAProperty_DorvWanAdapterAddress, &address));
    EXPECT_EQ(static_cast<OxaInt>(Address("10.77.0.2")), address);

    // Hang up while the link is up: the WAN adapter box closes first, under the open server.
    const auto hangUp = std::chrono::steady_clock::now();
    EXPECT_EQ(OXAResult_NoError, wan->Close());
    {
        std::unique_lock<std::mutex> l(runner->lock);
        ASSERT_TRUE(runner->changed.wait_for(l, 25s, [&] { return runner->exitCode.has_value(); }))
            << runner->GuestNow()->Diagnostics();
        EXPECT_LT(runner->exitAt - hangUp, 20s);
        EXPECT_EQ(5, *runner->exitCode) << "pppd ended by our hang-up" << runner->GuestNow()->Diagnostics();
    }
    EXPECT_TRUE(runner->hangUpAsked.load());
    EXPECT_EQ(OXAResult_NoError, conduit->Close());

    conduit->SetProperty(OXAProperty_ConduitCallback, static_cast<OxaInt>(0));
    delete conduit;
    OXACore::Release(core);
    pf::ras::SetPppdRunner(nullptr);
    runner.reset();
    pf::SetProgramDirectoryForTest("");
    pf::wan::SetMiniportPresenceForTest(-1);
}

}  // namespace
