// The route table against the kernel of a network namespace made by each test, against the
// real routing service (oxaroutingd) in that namespace, and against a scripted service.
#include "oxaRouteWin32.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipes/message_pipe.h"
#include "platform/routing/routing_protocol.h"
#include "platform/system/os_version.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/temp_folders.h"

namespace fs = std::filesystem;
using namespace pf::routing;

namespace {

constexpr uid_t kNobody = 65534;

// The result is in network byte order, as the route and interface entries hold it, so the tests
// compare values without converting.
std::uint32_t Ip(const char* dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

bool Logged(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line;
    return all;
}

// A routing service that plays a script: for each request it reads, the next list of reply
// messages, optionally hanging up after them.
class ScriptedService {
public:
    // One step answers one request, however many messages that takes. After hangUp the connection
    // closes and later steps aren't played.
    struct Step {
        std::vector<std::vector<std::uint8_t>> replies;
        bool hangUp = false;
    };

    // The service waits acceptMs for its one client.
    explicit ScriptedService(std::vector<Step> script, int acceptMs = 5000)
        : m_script(std::move(script)), m_acceptMs(acceptMs) {
        // Listening starts in the constructor, before the test makes its OXARouteTable, since the
        // table tries to connect while it is being constructed. The thread is started only when
        // listening worked, so Join checks whether there is one.
        m_listening = pf::pipes::Server::Listen(kPipeName, pf::pipes::PeerPolicy::RootOrSelf(), &m_server) ==
                      pf::pipes::Status::Ok;
        if (m_listening) m_thread = std::thread([this] { Run(); });
    }
    ~ScriptedService() { Join(); }

    bool Listening() const { return m_listening; }
    // Waits for Run to end, after which the recorded requests can be read without a lock. Run ends
    // when the client goes or a wait times out, so the table should be destroyed before this is
    // called; the tests do that by keeping it local to the InNamespace body.
    void Join() {
        if (m_thread.joinable()) m_thread.join();
        m_server.Close();
    }
    // The requests received, after Join.
    const std::vector<std::vector<std::uint8_t>>& Requests() const { return m_requests; }
    bool HadClient() const { return m_hadClient; }

private:
    void Run() {
        pf::pipes::Connection client;
        if (m_server.Accept(m_acceptMs, &client) != pf::pipes::Status::Ok) return;
        m_hadClient = true;
        for (const Step& step : m_script) {
            std::uint8_t buffer[256];
            std::size_t size = 0;
            // A request that doesn't come within 10 seconds ends the script, so a stuck test can't
            // block Join for good.
            if (client.Read(buffer, sizeof buffer, &size, 10000) != pf::pipes::Status::Ok) return;
            m_requests.emplace_back(buffer, buffer + size);
            for (const auto& reply : step.replies) client.Write(reply.data(), reply.size(), 5000);
            // Returning destroys client, and the table sees the connection close.
            if (step.hangUp) return;
        }
        // Wait for the client to go.
        std::uint8_t buffer[256];
        std::size_t size = 0;
        // Requests beyond the script are recorded but not answered, so a test that counts them
        // notices extra ones.
        while (client.Read(buffer, sizeof buffer, &size, 10000) == pf::pipes::Status::Ok) {
            m_requests.emplace_back(buffer, buffer + size);
        }
    }

    std::vector<Step> m_script;
    int m_acceptMs;
    pf::pipes::Server m_server;
    bool m_listening = false;
    bool m_hadClient = false;
    std::vector<std::vector<std::uint8_t>> m_requests;
    std::thread m_thread;
};

// Gives each test its own network namespace with two interfaces, and its own pipe folder. No
// service runs unless the test starts one, so by default a table works through the kernel. Code
// that must see the namespace goes through InNamespace, Spawn or RunInChild.
class OXARouteTableTest : public ::testing::Test {
protected:
    mivtest::SavedEnvironment m_savedEnv{"MIV_PIPE_DIR"};
    void SetUp() override {
        std::string why;
        // A skip or failure here still leads to TearDown, which therefore has to cope with members
        // that were never set: an empty folder, server 0 and output -1.
        if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
        ASSERT_TRUE(m_ns.Ok()) << m_ns.Error();
        ASSERT_TRUE(m_ns.AddDummy("d0", "10.0.0.5/24"));
        ASSERT_TRUE(m_ns.AddDummy("d1"));
        // d1 is point-to-point: its own address ends in 5 and its only neighbour is the peer
        // ending in 1. That gives the tests a link on which another gateway is not directly
        // reachable.
        ASSERT_TRUE(m_ns.Ip({"addr", "add", "10.64.0.5", "peer", "10.64.0.1/32", "dev", "d1"}));
        m_d0 = m_ns.InterfaceIndex("d0");
        m_d1 = m_ns.InterfaceIndex("d1");
        char pattern[] = "/tmp/miv-routetable-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        // mkdtemp makes the folder for its owner alone; other users must be able to pass through
        // it to reach the pipe in the test that gives up root.
        ASSERT_EQ(::chmod(m_folder.c_str(), 0755), 0);
        ::setenv("MIV_PIPE_DIR", m_folder.c_str(), 1);
    }
    void TearDown() override {
        pf::SetOsPersonalityForTest(nullptr);
        if (m_server) m_ns.Stop(m_server);
        if (m_output >= 0) ::close(m_output);
        std::error_code ignored;
        if (!m_folder.empty()) fs::remove_all(m_folder, ignored);
    }

    void StartServer() {
        std::vector<std::string> argv{std::string(MIV_BINARY_DIR) + "/bin/oxaroutingd"};
        // Root's server needs a user to become; a bare uid:gid needs no account on the machine.
        if (::geteuid() == 0) argv.insert(argv.end(), {"--user", "64123:64123"});
        m_server = m_ns.Spawn(argv, &m_output);
        ASSERT_NE(m_server, 0);
        std::string seen;
        // Without this wait a table could be built before the service listens and would then use
        // the kernel.
        ASSERT_TRUE(mivtest::WaitForOutput(m_output, "ready\n", 10000, &seen)) << seen;
    }

    static void UsePersonality(std::uint32_t platform, std::uint32_t major, std::uint32_t minor) {
        pf::OsPersonality os;
        os.platformId = platform;
        os.majorVersion = major;
        os.minorVersion = minor;
        pf::SetOsPersonalityForTest(&os);
    }

    // Asks the ip tool rather than OXARouteTable, so changes are checked by a second source. The
    // test thread can call it because m_ns runs the command inside the namespace.
    std::string Routes() const {
        std::string out;
        m_ns.Ip({"-4", "route", "show"}, &out);
        return out;
    }

    // Runs the body on a thread inside the namespace; a test never reaches the machine's routes.
    void InNamespace(const std::function<void()>& body) { ASSERT_TRUE(m_ns.RunInThread(body)); }

    mivtest::NetNamespace m_ns;
    unsigned m_d0 = 0, m_d1 = 0;
    fs::path m_folder;
    pid_t m_server = 0;
    int m_output = -1;
};

TEST_F(OXARouteTableTest, ReadsTheKernelsInterfacesAndRoutes) {
    InNamespace([&] {
        OXARouteTable table;
        EXPECT_EQ(table.GetStatus(), OXAResult_NoError);
        EXPECT_FALSE(table.IsServiceConnected());
        OXAInterfaceEntry* interfaces = nullptr;
        std::uint16_t count = 0;
        ASSERT_EQ(table.GetInterfaces(&interfaces, &count), OXAResult_NoError);
        // GetInterfaces and GetRoutes hand over arrays that the caller must release with delete[].
        std::unique_ptr<OXAInterfaceEntry[]> owned(interfaces);
        ASSERT_EQ(count, 3u) << "lo, d0, d1";
        EXPECT_EQ(interfaces[0].address, Ip("127.0.0.1"));
        EXPECT_EQ(interfaces[0].interfaceIndex, 1u);
        EXPECT_EQ(interfaces[1].address, Ip("10.0.0.5"));
        EXPECT_EQ(interfaces[1].mask, Ip("255.255.255.0"));
        EXPECT_EQ(interfaces[1].interfaceIndex, m_d0);
        EXPECT_EQ(interfaces[2].address, Ip("10.64.0.5"));
        EXPECT_EQ(interfaces[2].interfaceIndex, m_d1);
        EXPECT_EQ(std::string(interfaces[2].name, sizeof interfaces[2].name), std::string(8, '\0'));

        OXARouteEntry* routes = nullptr;
        ASSERT_EQ(table.GetRoutes(&routes, &count), OXAResult_NoError);
        std::unique_ptr<OXARouteEntry[]> ownedRoutes(routes);
        // The order of the kernel's routes is not relied on: each expected route sets a flag, and
        // the flags are checked after the loop.
        bool link = false, peer = false;
        for (std::uint16_t i = 0; i < count; ++i) {
            if (routes[i].destination == Ip("10.0.0.0")) {
                link = true;
                EXPECT_EQ(routes[i].mask, Ip("255.255.255.0"));
                EXPECT_EQ(routes[i].nextHop, 0u) << "on the link";
                EXPECT_EQ(routes[i].interfaceIndex, m_d0);
            }
            if (routes[i].destination == Ip("10.64.0.1")) peer = routes[i].interfaceIndex == m_d1;
            EXPECT_EQ(routes[i].reserved, 0u);
        }
        EXPECT_TRUE(link);
        EXPECT_TRUE(peer);
    });
}

TEST_F(OXARouteTableTest, AddsAndDeletesRoutesInTheKernel) {
    InNamespace([&] {
        OXARouteTable table;
        EXPECT_EQ(table.AddRoute(Ip("198.51.100.0"), Ip("10.0.0.1"), Ip("10.0.0.5"), Ip("255.255.255.0"), 3),
                  OXAResult_NoError);
    });
    // The destination, gateway and metric 3 must come through unchanged, while d0 has to be found
    // from the interface address, since AddRoute is given no interface name or index.
    EXPECT_NE(Routes().find("198.51.100.0/24 via 10.0.0.1 dev d0 proto static metric 3"), std::string::npos)
        << Routes();
    InNamespace([&] {
        OXARouteTable table;
        // A new table deletes what another one added: the destination alone is enough, and nothing
        // needs to be remembered in the object. With the route gone, the second delete reports an
        // error.
        EXPECT_EQ(table.DeleteRoute(Ip("198.51.100.0")), OXAResult_NoError);
        EXPECT_EQ(table.DeleteRoute(Ip("198.51.100.0")), OXAResult_GeneralError);
        // A gateway no link reaches, with an interface address that is none of ours.
        EXPECT_EQ(table.AddRoute(Ip("198.51.100.0"), Ip("172.16.0.1"), Ip("192.0.2.99"), Ip("255.255.255.0"), 0),
                  OXAResult_GeneralError);
    });
    EXPECT_EQ(Routes().find("198.51.100.0"), std::string::npos) << Routes();
}

TEST_F(OXARouteTableTest, ProtectRouteMakesAHostRouteOverTheMadeUpGateway) {
    // The key is off, yet the lines below are still expected: these texts don't depend on it.
    mivtest::DebugKey key(false);
    mivtest::LogCapture capture;
    InNamespace([&] {
        OXARouteTable table;
        // The namespace has no default route, so no gateway is found for the interface and one is
        // made up: the local address less one, ending in 4 where the address ends in 5. The mask
        // is all ones, so the route covers one host.
        EXPECT_EQ(table.ProtectRoute(Ip("203.0.113.7"), Ip("10.0.0.5"), 0), OXAResult_NoError);
        // On a point-to-point link the made-up gateway is not on the link: it is added on-link.
        EXPECT_EQ(table.ProtectRoute(Ip("203.0.113.9"), Ip("10.64.0.5"), 0), OXAResult_NoError);
        EXPECT_EQ(table.ProtectRoute(0, Ip("10.0.0.5"), 0), OXAResult_NoError);
    });
    const std::vector<std::string> lines = capture.DebugTexts();
    const std::string routes = Routes();
    // The match runs to the end of the line, so a metric or an onlink flag would make it fail. In
    // the next check onlink must be there, because the made-up gateway is not d1's peer and the
    // kernel wouldn't accept it as a plain gateway.
    EXPECT_NE(routes.find("203.0.113.7 via 10.0.0.4 dev d0 proto static \n"), std::string::npos) << routes;
    EXPECT_NE(routes.find("203.0.113.9 via 10.64.0.4 dev d1 proto static onlink \n"), std::string::npos) << routes;
    EXPECT_TRUE(Logged(lines, "IP 10.0.0.5 is assigned to interface " + std::to_string(m_d0))) << Joined(lines);
    EXPECT_TRUE(Logged(lines, "Good gateway could not be found, assigning a default one"));
    EXPECT_TRUE(Logged(lines, "Protecting route to 203.0.113.7 through interface 10.0.0.5 using gateway 10.0.0.4"));
    EXPECT_TRUE(Logged(lines, "mask:       255.255.255.255"));
    EXPECT_TRUE(Logged(lines, "metric:     0"));
}

TEST_F(OXARouteTableTest, ProtectRouteFollowsTheBestRouteWhenNoLocalAddressIsGiven) {
    // Both defaults would serve; metric 10 beats 20, so d0's gateway must win.
    ASSERT_TRUE(m_ns.Ip({"route", "add", "default", "via", "10.0.0.1", "dev", "d0", "metric", "10"}));
    ASSERT_TRUE(m_ns.Ip({"route", "add", "default", "via", "10.64.0.1", "dev", "d1", "metric", "20"}));
    mivtest::LogCapture capture;
    InNamespace([&] {
        OXARouteTable table;
        // A local address of 0 leaves the interface open, so the default routes of both interfaces
        // compete.
        EXPECT_EQ(table.ProtectRoute(Ip("203.0.113.8"), 0, 0), OXAResult_NoError);
    });
    const std::vector<std::string> lines = capture.DebugTexts();
    EXPECT_NE(Routes().find("203.0.113.8 via 10.0.0.1 dev d0 proto static \n"), std::string::npos) << Routes();
    EXPECT_TRUE(Logged(lines, "Gateway changed to 10.0.0.1 with metric 10")) << Joined(lines);
    EXPECT_FALSE(Logged(lines, "Good gateway could not be found"));
}

TEST_F(OXARouteTableTest, TheRoutingServiceIsUsedFirst) {
    StartServer();
    mivtest::DebugKey key(true);
    mivtest::LogCapture capture;
    InNamespace([&] {
        OXARouteTable table;
        ASSERT_TRUE(table.IsServiceConnected());
        OXAInterfaceEntry* interfaces = nullptr;
        std::uint16_t count = 0;
        ASSERT_EQ(table.GetInterfaces(&interfaces, &count), OXAResult_NoError);
        std::unique_ptr<OXAInterfaceEntry[]> owned(interfaces);
        ASSERT_EQ(count, 3u);
        EXPECT_EQ(interfaces[1].address, Ip("10.0.0.5"));
        EXPECT_EQ(interfaces[1].interfaceIndex, m_d0);
        EXPECT_EQ(table.ProtectRoute(Ip("203.0.113.7"), Ip("10.0.0.5"), 0), OXAResult_NoError);
        EXPECT_TRUE(table.IsServiceConnected());
    });
    EXPECT_NE(Routes().find("203.0.113.7 via 10.0.0.4 dev d0 proto static"), std::string::npos) << Routes();
    // Leaving the first body destroyed its table and closed the connection; this table connects
    // afresh to remove the route.
    InNamespace([&] {
        OXARouteTable table;
        EXPECT_EQ(table.DeleteRoute(Ip("203.0.113.7")), OXAResult_NoError);
    });
    EXPECT_EQ(Routes().find("203.0.113.7"), std::string::npos) << Routes();
    const std::vector<std::string> lines = capture.DebugTexts();
    for (const char* text : {"Connecting to the routing service at '", "Connected to the routing service",
                             "Retrieving interface list from the service", "Received interface 10.0.0.5",
                             "Return code = 0x00000000 - all interfaces retrieved", "3 interfaces retrieved",
                             "Retrieving routes from the service", "Adding route", "Route added", "Deleting route",
                             "Disconnecting from the routing service"}) {
        EXPECT_TRUE(Logged(lines, text)) << text;
    }
    // This text is logged when the table adds a route through the kernel itself, so its absence
    // shows that the service did the work.
    EXPECT_FALSE(Logged(lines, "remoteAddr:")) << "the kernel path was not taken";
}

TEST_F(OXARouteTableTest, TheServiceChangesNoRouteForAnotherUser) {
    StartServer();
    // A process that gives up root this way can't take it back, so the steps run in a child. Each
    // failed step has its own exit code, 10 to 14, which is how rc tells the test where it
    // stopped.
    const int rc = m_ns.RunInChild([] {
        // The group goes first: after setuid the process has lost the right to change it.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 10;
        OXARouteTable table;
        if (!table.IsServiceConnected()) return 11;
        // Refused by the service; the kernel refuses an unprivileged user as well.
        if (table.AddRoute(Ip("203.0.113.20"), Ip("10.0.0.4"), Ip("10.0.0.5"), Ip("255.255.255.255"), 0) !=
            OXAResult_GeneralError)
            return 12;
        // This is the link route of d0, which exists, so an error here means refusal and not a
        // missing route. The test checks afterwards that it is still there.
        if (table.DeleteRoute(Ip("10.0.0.0")) != OXAResult_GeneralError) return 13;
        // Listing is open to everyone.
        OXAInterfaceEntry* interfaces = nullptr;
        std::uint16_t count = 0;
        table.GetInterfaces(&interfaces, &count);
        delete[] interfaces;
        return count == 3 && table.IsServiceConnected() ? 0 : 14;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Routes().find("203.0.113.20"), std::string::npos) << Routes();
    EXPECT_NE(Routes().find("10.0.0.0/24"), std::string::npos) << Routes();
}

TEST_F(OXARouteTableTest, MalformedServiceRepliesAreLoggedAndSkipped) {
    const std::vector<std::uint8_t> good = EncodeInterface({Ip("10.9.8.7"), Ip("255.0.0.0"), 42});
    // Six replies to one request. Four are bad: one too short for a code, an interface cut to 12
    // bytes, a message with the code 7, and an end message with two bytes too many. Each is passed
    // over and reading goes on until the proper end, so exactly one interface is kept. The 6-byte
    // message must not end the list early.
    ScriptedService service({{{
        {1, 2, 3},
        std::vector<std::uint8_t>(good.begin(), good.begin() + 12),
        {7, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3},
        good,
        {0, 0, 0, 0, 9, 9},
        EncodeEnd(0),
    }}});
    ASSERT_TRUE(service.Listening());
    mivtest::DebugKey key(true);
    mivtest::LogCapture capture;
    InNamespace([&] {
        OXARouteTable table;
        ASSERT_TRUE(table.IsServiceConnected());
        OXAInterfaceEntry* interfaces = nullptr;
        std::uint16_t count = 0;
        ASSERT_EQ(table.GetInterfaces(&interfaces, &count), OXAResult_NoError);
        std::unique_ptr<OXAInterfaceEntry[]> owned(interfaces);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(interfaces[0].address, Ip("10.9.8.7"));
        EXPECT_EQ(interfaces[0].mask, Ip("255.0.0.0"));
        EXPECT_EQ(interfaces[0].interfaceIndex, 42u);
        EXPECT_TRUE(table.IsServiceConnected());
    });
    service.Join();
    const std::vector<std::string> lines = capture.DebugTexts();
    EXPECT_TRUE(Logged(lines, "Invalid response - 3 bytes")) << Joined(lines);
    EXPECT_TRUE(Logged(lines, "Invalid interface packet - 12 bytes"));
    EXPECT_TRUE(Logged(lines, "Invalid return code packet - 6 bytes"));
    EXPECT_TRUE(Logged(lines, "Received interface 10.9.8.7"));
    EXPECT_TRUE(Logged(lines, "Return code = 0x00000000 - all interfaces retrieved"));
    EXPECT_TRUE(Logged(lines, "1 interfaces retrieved"));
    // One request only: bad replies don't make the table ask again. It is just the code 1 in four
    // bytes, lowest byte first.
    ASSERT_EQ(service.Requests().size(), 1u);
    EXPECT_EQ(service.Requests()[0], (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

TEST_F(OXARouteTableTest, OfTwoEqualRoutesTheLaterOneIsTaken) {
    // Routes and interfaces come from the script, in its order; the add goes to the script too.
    ScriptedService service({
        {{EncodeInterface({Ip("10.0.0.5"), Ip("255.255.255.0"), 2}), EncodeEnd(0)}},
        {{EncodeRoute({0, 0, Ip("10.0.0.1"), 2, 5}),
          {5, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3},
          EncodeRoute({0, 0, Ip("10.0.0.2"), 2, 5}),
          EncodeRoute({0, 0, Ip("10.0.0.3"), 2, 6}),
          EncodeRoute({Ip("203.0.113.0"), Ip("255.255.255.0"), Ip("10.0.0.9"), 7, 1}),
          EncodeEnd(0)}},
        {{EncodeEnd(0)}},
    });
    ASSERT_TRUE(service.Listening());
    mivtest::LogCapture capture;
    InNamespace([&] {
        OXARouteTable table;
        // Three requests follow: the interfaces, to find that the local address belongs to index
        // 2, then the routes, then the add. The default routes on index 2 have metrics 5, 5 and 6.
        // The first sets the best to 5, the second replaces it because an equal metric also wins,
        // and the third is worse. The route with metric 1 is on index 7 and doesn't count.
        EXPECT_EQ(table.ProtectRoute(Ip("203.0.113.7"), Ip("10.0.0.5"), 0), OXAResult_NoError);
    });
    service.Join();
    const std::vector<std::string> lines = capture.DebugTexts();
    EXPECT_TRUE(Logged(lines, "Invalid route packet - 16 bytes")) << Joined(lines);
    EXPECT_TRUE(Logged(lines, "Gateway changed to 10.0.0.1 with metric 5"));
    EXPECT_TRUE(Logged(lines, "Gateway changed to 10.0.0.2 with metric 5"));
    EXPECT_FALSE(Logged(lines, "Gateway changed to 10.0.0.3")) << "a worse metric";
    EXPECT_FALSE(Logged(lines, "Gateway changed to 10.0.0.9")) << "another interface";
    ASSERT_EQ(service.Requests().size(), 3u);
    Request add;
    // The third request is the add, and it must carry the later of the two equal gateways.
    ASSERT_TRUE(DecodeRequest(service.Requests()[2].data(), service.Requests()[2].size(), &add));
    EXPECT_EQ(add.code, kRequestAddRoute);
    EXPECT_EQ(add.destination, Ip("203.0.113.7"));
    EXPECT_EQ(add.gateway, Ip("10.0.0.2"));
    EXPECT_EQ(add.interfaceAddress, Ip("10.0.0.5"));
    EXPECT_EQ(add.mask, Ip("255.255.255.255"));
    EXPECT_EQ(add.metric, 0u);
    // The script only claims to have added the route, so the kernel has to stay without it; a
    // route here would mean that the table had also added it itself.
    EXPECT_TRUE(Routes().find("203.0.113.7") == std::string::npos) << "the service took the route";
}

TEST_F(OXARouteTableTest, AServiceThatHangsUpIsLeftForTheKernel) {
    ScriptedService service({{{EncodeRoute({Ip("192.0.2.0"), Ip("255.255.255.0"), Ip("10.0.0.1"), 2, 1})}, true}});
    ASSERT_TRUE(service.Listening());
    mivtest::LogCapture capture;
    InNamespace([&] {
        OXARouteTable table;
        OXARouteEntry* routes = nullptr;
        std::uint16_t count = 0;
        // The broken connection doesn't turn into an error: the list ends where the service
        // stopped.
        ASSERT_EQ(table.GetRoutes(&routes, &count), OXAResult_NoError);
        std::unique_ptr<OXARouteEntry[]> owned(routes);
        // What arrived before the hang-up is handed out.
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(routes[0].destination, Ip("192.0.2.0"));
        EXPECT_FALSE(table.IsServiceConnected());
        // From now on the kernel answers.
        OXAInterfaceEntry* interfaces = nullptr;
        ASSERT_EQ(table.GetInterfaces(&interfaces, &count), OXAResult_NoError);
        std::unique_ptr<OXAInterfaceEntry[]> ownedInterfaces(interfaces);
        ASSERT_EQ(count, 3u);
        EXPECT_EQ(interfaces[1].address, Ip("10.0.0.5"));
    });
    EXPECT_TRUE(Logged(capture.DebugTexts(), "ReadFile failed - Service is gone"));
}

TEST_F(OXARouteTableTest, WhatTheServiceRefusesGoesToTheKernel) {
    // The add is answered with a failure; the delete is not answered at all.
    ScriptedService service({{{EncodeEnd(5)}}, {{}, true}});
    ASSERT_TRUE(service.Listening());
    mivtest::LogCapture capture;
    InNamespace([&] {
        OXARouteTable table;
        // The answer 5 is a failure, so the table adds the route through the kernel and still
        // reports success. The service did answer, so the connection stays.
        EXPECT_EQ(table.AddRoute(Ip("198.51.100.0"), Ip("10.0.0.1"), Ip("10.0.0.5"), Ip("255.255.255.0"), 4),
                  OXAResult_NoError);
        EXPECT_TRUE(table.IsServiceConnected());
        EXPECT_NE(Routes().find("198.51.100.0/24 via 10.0.0.1 dev d0 proto static metric 4"), std::string::npos)
            << Routes();
        EXPECT_EQ(table.DeleteRoute(Ip("198.51.100.0")), OXAResult_NoError);
        // A hang-up instead of an answer drops the connection. The kernel has done the delete by
        // then, and the next delete goes to the kernel alone and fails.
        EXPECT_FALSE(table.IsServiceConnected());
        EXPECT_EQ(table.DeleteRoute(Ip("198.51.100.0")), OXAResult_GeneralError) << "already gone";
    });
    service.Join();
    const std::vector<std::string> lines = capture.DebugTexts();
    EXPECT_TRUE(Logged(lines, "remoteAddr: 198.51.100.0")) << Joined(lines);
    EXPECT_TRUE(Logged(lines, "metric:     4"));
    EXPECT_TRUE(Logged(lines, "ReadFile failed - Service is gone"));
    EXPECT_EQ(Routes().find("198.51.100.0"), std::string::npos) << Routes();
}

TEST_F(OXARouteTableTest, WhichSystemsTryTheService) {
    {
        // Windows 98: no pipe is tried, even with a service listening.
        UsePersonality(1, 4, 10);
        // No client is expected, so the service waits half a second and not the default five.
        ScriptedService service({}, 500);
        mivtest::DebugKey key(true);
        mivtest::LogCapture capture;
        InNamespace([&] {
            OXARouteTable table;
            EXPECT_FALSE(table.IsServiceConnected());
        });
        service.Join();
        EXPECT_FALSE(service.HadClient());
        EXPECT_FALSE(Logged(capture.DebugTexts(), "routing service"));
    }
    {
        // Windows 2000 without a service.
        UsePersonality(2, 5, 0);
        mivtest::DebugKey key(true);
        mivtest::LogCapture capture;
        InNamespace([&] {
            OXARouteTable table;
            EXPECT_FALSE(table.IsServiceConnected());
            // A missing service isn't an error; the table is ready to use the kernel.
            EXPECT_EQ(table.GetStatus(), OXAResult_NoError);
        });
        EXPECT_TRUE(Logged(capture.DebugTexts(), "Routing service is not available"));
    }
}

TEST_F(OXARouteTableTest, AServiceInAFolderOthersControlIsNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
    // The service has to listen before the folder changes hands, so that the folder's owner is
    // what makes the table refuse, not a missing pipe.
    ScriptedService service({}, 500);
    ASSERT_TRUE(service.Listening());
    ASSERT_EQ(::chown(m_folder.c_str(), kNobody, kNobody), 0);
    mivtest::DebugKey key(true);
    mivtest::LogCapture capture;
    InNamespace([&] {
        OXARouteTable table;
        EXPECT_FALSE(table.IsServiceConnected());
    });
    ASSERT_EQ(::chown(m_folder.c_str(), 0, 0), 0);
    service.Join();
    // The table turns away before it connects, so the service sees no client.
    EXPECT_FALSE(service.HadClient());
    const std::vector<std::string> lines = capture.DebugTexts();
    EXPECT_TRUE(Logged(lines, "is not trusted")) << Joined(lines);
    EXPECT_TRUE(Logged(lines, "Connection to the routing service failed"));
}

}  // namespace
