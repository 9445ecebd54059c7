// The dial-up networking box dials through a modem on a pty and gets a real PPP link: the
// scripted Hayes modem on the pty's far end bridges the call, once it has connected, to a pppd
// server in one lab guest; the dial's own pppd runs in a second guest whose serial line is the
// modem's pty (this host's kernel has no PPP).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "oxaBoxDUN.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "platform/ras/pppd_runner.h"
#include "platform/ras/ras.h"
#include "platform/wan/miniport.h"
#include "tests/support/dialup_test_support.h"
#include "tests/support/uml_lab.h"

namespace {

using namespace std::chrono_literals;
namespace lab = mivtest::lab;

constexpr char kUser[] = "dun-user";
constexpr char kPassword[] = "dun-lab-secret";

// Runs the dial's pppd in a lab guest whose serial line is the modem port the dial handed over.
// The dial's options go to the guest's pppd as they are, but for the line, the login, the
// password and the log, which are the guest's own, the modem lines, which a guest's serial
// line does not have, and the default route, which the guest's options forbid. The guest is booted and held by a thread of the runner, so that it lives
// until the runner goes whichever thread dialled.
class GuestDialRunner : public pf::ras::PppdRunner {
public:
    ~GuestDialRunner() override {
        {
            std::lock_guard<std::mutex> l(lock);
            m_stop = true;
        }
        changed.notify_all();
        if (m_keeper.joinable()) m_keeper.join();
    }

    std::unique_ptr<pf::ras::PppdProcess> Start(const pf::ras::PppdLaunch& launch,
                                                std::shared_ptr<pf::ras::PppdEvents> events, int* error) override {
        char password[300] = {};
        const ssize_t n = launch.passwordFd >= 0 ? read(launch.passwordFd, password, sizeof password - 1) : 0;
        lab::GuestConfig cfg;
        cfg.name = "dun-client";
        cfg.role = lab::Role::DialupClient;
        cfg.dialup.user = launch.user;
        cfg.dialup.password.assign(password, n > 0 ? static_cast<std::size_t>(n) : 0);
        explicit_bzero(password, sizeof password);
        cfg.dialup.serialFd = launch.ttyFd;
        const auto& a = launch.arguments;
        for (std::size_t i = 1; i < a.size(); ++i) {
            const std::string name = a[i];
            const bool valued = name == "maxfail" || name == "ipparam" || name == "user" || name == "plugin" ||
                                name == "passwordfd" || name == "logfd" || name == "mtu";
            std::string value;
            if (valued && i + 1 < a.size()) value = a[++i];
            if (name == "user" || name == "plugin" || name == "passwordfd" || name == "logfd") continue;
            // The guest's options forbid routes of pppd's own (nodefaultroute).
            if (name == "defaultroute" || name == "replacedefaultroute") continue;
            std::string option = valued ? name + " " + value : name;
            if (option == "modem") option = "local";
            if (option == "crtscts") option = "nocrtscts";
            cfg.dialup.extraPppdOptions.push_back(option);
            arguments.push_back(option);
        }
        std::promise<bool> booted;
        auto bootedFuture = booted.get_future();
        m_keeper = std::thread([this, cfg, events, &booted] {
            {
                std::string why;
                auto guest = lab::Guest::Boot(nullptr, cfg, &why);
                std::lock_guard<std::mutex> l(lock);
                m_guest = std::move(guest);
                bootError = why;
            }
            booted.set_value(m_guest != nullptr);
            if (m_guest) Watch(events);
            std::unique_lock<std::mutex> l(lock);
            changed.wait(l, [this] { return m_stop; });
            m_guest.reset();
        });
        if (!bootedFuture.get()) {
            if (error) *error = EIO;
            return nullptr;
        }
        return std::make_unique<Process>(this);
    }

    std::string Diagnostics() {
        std::lock_guard<std::mutex> l(lock);
        return m_guest ? m_guest->Diagnostics() : "client guest: " + bootError;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::optional<lab::Event> ipUp;
    std::optional<int> exitCode;
    std::vector<std::string> arguments;
    std::string bootError;
    std::atomic<bool> hangUpAsked{false};

private:
    struct Process : pf::ras::PppdProcess {
        explicit Process(GuestDialRunner* runner) : m_runner(runner) {}
        bool HangUp() override {
            m_runner->hangUpAsked = true;
            return m_runner->m_guest->SignalDaemon("pppd");
        }
        bool Kill() override {
            m_runner->m_guest->Kill();
            return true;
        }
        pid_t Pid() const override { return 0; }
        GuestDialRunner* m_runner;
    };

    void Watch(const std::shared_ptr<pf::ras::PppdEvents>& events) {
        std::string why;
        if (!m_guest->WaitReady(90s, &why)) {
            events->OnLog("lab guest did not come up: " + why);
            events->OnExit(-1);
            return;
        }
        bool up = false;
        for (;;) {
            {
                std::lock_guard<std::mutex> l(lock);
                if (m_stop) return;
            }
            if (!up) {
                if (auto e = m_guest->WaitForEvent("ip-up", 100ms)) {
                    up = true;
                    events->OnLink({e->Field("iface"), e->Field("local"), e->Field("remote"), e->Field("dns1"),
                                    e->Field("dns2")});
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
                    changed.notify_all();
                }
                events->OnExit(code);
                return;
            }
        }
    }

    std::unique_ptr<lab::Guest> m_guest;
    std::thread m_keeper;
    bool m_stop = false;
};

// Copies what the guest's serial line sends to the modem's line, until stopped; the modem's
// data sink does the other direction.
class Bridge {
public:
    Bridge(int guestLine, mivtest::FakeHayesModem& modem) : m_fd(guestLine), m_modem(modem) {
        m_thread = std::thread([this] {
            char buffer[4096];
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const ssize_t n = read(m_fd, buffer, sizeof buffer);
                if (n > 0) m_modem.SendData(std::string(buffer, static_cast<std::size_t>(n)));
                if (n == 0) break;
            }
        });
    }
    ~Bridge() {
        m_stop = true;
        m_thread.join();
    }

private:
    int m_fd;
    mivtest::FakeHayesModem& m_modem;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(DunModemLab, TheBoxDialsThroughAModemAndGetsTheAddressesAndNameServersOfTheLink) {
    MIV_LAB_REQUIRE();
    // The far end: pppd answering on a line, silent until the caller's first packet, asking for
    // PAP and giving the addresses and two name servers.
    lab::GuestConfig server;
    server.name = "dun-server";
    server.role = lab::Role::DialupClient;
    server.dialup.user = kUser;
    server.dialup.password = kPassword;
    server.dialup.extraPppdOptions = {"silent", "require-pap", "name dun-server", "10.40.0.1:10.40.0.2",
                                      "ms-dns 10.40.0.53", "ms-dns 10.40.0.54"};
    std::string why;
    auto serverGuest = lab::Guest::Boot(nullptr, server, &why);
    ASSERT_TRUE(serverGuest) << why;
    ASSERT_TRUE(serverGuest->WaitReady(90s, &why)) << why;
    const int serverLine = serverGuest->SerialFd();
    ASSERT_GE(serverLine, 0);

    pf::wan::SetMiniportPresenceForTest(0);
    mivtest::dialup::ModemLines lines;
    auto script = mivtest::dialup::Connecting("CONNECT 33600");
    script.escapeInDataMode = false;  // PPP frames may hold "+++"
    script.dataSink = [serverLine](const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(serverLine, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    };
    lines.Add("Lab Modem", std::move(script));
    Bridge bridge(serverLine, lines.Modem());
    auto runner = std::make_shared<GuestDialRunner>();
    pf::ras::SetPppdRunner(runner);

    OXACore* core = OXACore::Create();
    ASSERT_NE(nullptr, core);
    auto* conduit = new OXAConduit(core, "DUN");
    auto* box = new OXABoxDUN(conduit);
    ASSERT_EQ(OXAResult_NoError, box->SetProperty(OXAProperty_DUNDeviceType, "modem"));
    ASSERT_EQ(OXAResult_NoError, box->SetProperty(OXAProperty_DUNPhoneNumber, "0191011"));
    ASSERT_EQ(OXAResult_NoError, box->SetProperty(OXAProperty_DUNUserName, kUser));
    ASSERT_EQ(OXAResult_NoError, box->SetProperty(OXAProperty_DUNPassword, kPassword));

    auto open = std::async(std::launch::async, [conduit] { return conduit->OpenSync(); });
    if (open.wait_for(150s) != std::future_status::ready) {
        ADD_FAILURE() << "the dial did not end\n" << runner->Diagnostics() << serverGuest->Diagnostics();
        conduit->Close();
    }
    ASSERT_EQ(OXAResult_NoError, open.get()) << runner->Diagnostics() << serverGuest->Diagnostics();
    EXPECT_TRUE(lines.Modem().WaitForCommand("ATDT0191011", 0ms));

    const auto integer = [box](std::uint32_t id) {
        OxaInt value = 0;
        EXPECT_EQ(OXAResult_NoError, box->GetProperty(id, &value));
        return static_cast<std::uint32_t>(value);
    };
    EXPECT_EQ(inet_addr("10.40.0.2"), integer(OXAProperty_DUNMyIPAddress));
    EXPECT_EQ(inet_addr("10.40.0.1"), integer(OXAProperty_DUNPeerIPAddress));
    EXPECT_EQ(inet_addr("10.40.0.53"), integer(OXAProperty_DUNPeerDNS1));
    EXPECT_EQ(inet_addr("10.40.0.54"), integer(OXAProperty_DUNPeerDNS2));
    EXPECT_EQ(33600u, integer(OXAProperty_DUNReportedSpeed));
    {
        const std::string log = serverGuest->ReadOutput("pppd.log").value_or("");
        EXPECT_NE(std::string::npos, log.find("PAP peer authentication succeeded for dun-user")) << log;
    }

    const auto closing = std::chrono::steady_clock::now();
    EXPECT_EQ(OXAResult_NoError, conduit->Close());
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 25s);
    EXPECT_TRUE(runner->hangUpAsked.load());
    {
        std::lock_guard<std::mutex> l(runner->lock);
        ASSERT_TRUE(runner->exitCode.has_value()) << runner->Diagnostics();
        EXPECT_EQ(5, *runner->exitCode) << "the dial's pppd ended by our hang-up" << runner->Diagnostics();
    }
    EXPECT_EQ(1, lines.Modem().DtrDrops());

    delete conduit;
    OXACore::Release(core);
    pf::ras::SetPppdRunner(nullptr);
    runner.reset();
    pf::wan::SetMiniportPresenceForTest(-1);
}

}  // namespace
