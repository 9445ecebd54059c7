// The SOCKS box: every negotiation above a scripted proxy, whole and one byte at a time, with
// the bytes that come behind a reply; then against real proxies in a network namespace
// (dante-server with SOCKS 4 and SOCKS 5 with user name and password, microsocks without and
// with authentication) and a SOCKS 4a proxy of the test that answers one byte per segment.
#include "oxaBoxSocks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "oxaBoxIPWin32.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaNames.h"
#include "oxaStreamFixtures.h"
#include "tests/support/etc_overlay.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/temp_folders.h"

using streamtest::Bytes;
using streamtest::Hex;

namespace {

// The same pair goes into the box's settings, the dante user database and the microsocks command
// line. The hash below belongs to the password, so the two have to be changed together.
constexpr const char* kUser = "mivsocks";
constexpr const char* kPassword = "Geheim-42";
// The password's SHA-512 crypt form, for the proxy's own user database.
constexpr const char* kPasswordHash =
    "$6$mivtestsalt$tgLUgKAuydLkKrnGBT/x4Hs.nCwsS9v6qqz.g0INkgrdGHupq/k.ovQEJQdzBBBzQzaeO/CJZ2.B2KcYIW1ey.";

// One configuration of the SOCKS box. The defaults ask for SOCKS 5 and port 80 and leave the
// target open: a test has to give an address or a host name before an open can succeed. The texts
// are plain pointers and must live until Apply has run.
struct Settings {
    OxaInt version = 5;
    OxaInt address = 0;  // host byte order
    const char* host = "";
    OxaInt port = 80;
    const char* user = "";
    const char* password = "";
    OxaInt proxyResolves = 1;
};

// Has to run while the box is closed, as settings are refused on an open one; the results are not
// looked at. The remote address is set twice on purpose, once as a number and once as text,
// because the box keeps the two apart.
void Apply(OXAObject& object, const Settings& s) {
    object.SetProperty(OXAProperty_SocksVersion, s.version);
    object.SetProperty(OXAProperty_SocksRemoteAddress, s.address);
    object.SetProperty(OXAProperty_SocksRemoteAddress, s.host);
    object.SetProperty(OXAProperty_SocksRemotePort, s.port);
    object.SetProperty(OXAProperty_SocksUserName, s.user);
    object.SetProperty(OXAProperty_SocksPassword, s.password);
    object.SetProperty(OXAProperty_SocksProxyResolvesDNS, s.proxyResolves);
}

// A SOCKS box above a scripted proxy.
struct ScriptedSocks {
    // The boxes are added from the bottom up, so the scripted box plays the proxy's side of the
    // connection. No core is needed.
    ScriptedSocks() : conduit(std::make_unique<OXAConduit>(nullptr)) {
        below = new streamtest::ScriptedBelow;
        socks = new OXABoxSocks(nullptr);
        conduit->AddBox(below);
        conduit->AddBox(socks);
        reports.Attach(*conduit);
    }
    ~ScriptedSocks() {
        conduit->Close();
        // Members are destroyed in reverse order, so the reports would go before the conduit that
        // is still attached to them. Dropping the conduit by hand avoids that.
        conduit.reset();
    }
    std::unique_ptr<OXAConduit> conduit;
    streamtest::ScriptedBelow* below;
    OXABoxSocks* socks;
    streamtest::Reports reports;
};

// Keeps one entry per write, so a test also notices when a message is split over two writes or two
// are joined.
std::vector<std::string> HexAll(const std::vector<std::string>& writes) {
    std::vector<std::string> out;
    for (const std::string& w : writes) out.push_back(Hex(w));
    return out;
}

// Version 5, one method offered, and that method is 2, user name and password.
const std::string kGreeting = "05 01 02";
const std::string kConnect10123 = "05 01 00 01 0A 01 02 03 00 50";

}  // namespace

TEST(SocksNegotiation, EveryExchangeWholeAndOneByteAtATime) {
    // One exchange: the settings, what the proxy answers, what the open must return and, in hex,
    // what the box must have written. A failing row lists the writes up to the point where the box
    // gave up.
    struct Case {
        const char* name;
        Settings settings;
        std::vector<std::string> replies;  // one per message, in order
        OXAResult result;
        std::vector<std::string> writes;
        // Left at 0 where the box is to show no bound address. That includes granted SOCKS 4
        // replies and SOCKS 5 replies that carry a host name or an IPv6 address, even when a port
        // stands in them.
        OxaInt boundAddress = 0;
        OxaInt boundPort = 0;
    };
    Settings v4;
    v4.version = 4;
    v4.address = 0x0A010203;
    v4.user = "u";
    Settings v4a = v4;
    v4a.address = 0;
    v4a.host = "example.test";
    Settings v5;
    v5.address = 0x0A010203;
    Settings v5auth = v5;
    v5auth.user = "Ulrike7";
    // The authentication message for this pair is 01, length 07, the name, length 02 and then 70
    // 77 for the two letters.
    v5auth.password = "pw";
    Settings v5host = v5;
    v5host.address = 0;
    v5host.host = "front.end";
    // A user name without a password is found out late: the greeting has gone out, and the open
    // fails when the proxy picks method 2.
    Settings v5nopw = v5;
    v5nopw.user = "Ulrike7";
    // Version 6 is turned down before anything is written, so its row has neither replies nor
    // writes.
    Settings v6 = v5;
    v6.version = 6;
    const std::string granted = Bytes({0, 90, 0, 80, 10, 1, 2, 3});
    const std::string ok5 = Bytes({5, 0, 0, 1, 192, 168, 1, 2, 0x04, 0xD2});
    const Case cases[] = {
        {"SOCKS 4", v4, {granted}, OXAResult_NoError, {"04 01 00 50 0A 01 02 03 75 00"}},
        {"SOCKS 4 rejected", v4, {Bytes({0, 91, 0, 0, 0, 0, 0, 0})}, OXAResult_SocksGeneralError,
         {"04 01 00 50 0A 01 02 03 75 00"}},
        {"SOCKS 4 answered as 4", v4, {Bytes({4, 90, 0, 0, 0, 0, 0, 0})}, OXAResult_SocksGeneralError,
         {"04 01 00 50 0A 01 02 03 75 00"}},
        {"SOCKS 4a", v4a, {granted}, OXAResult_NoError,
         {"04 01 00 50 00 00 00 01 75 00 " + Hex("example.test") + " 00"}},
        {"no acceptable method", v5, {Bytes({5, 0xFF})}, OXAResult_SocksMethodUnacceptable, {kGreeting}},
        {"no authentication", v5, {Bytes({5, 0}), ok5}, OXAResult_NoError, {kGreeting, kConnect10123}, 0xC0A80102, 1234},
        {"user name and password", v5auth, {Bytes({5, 2}), Bytes({1, 0}), ok5}, OXAResult_NoError,
         {kGreeting, "01 07 " + Hex("Ulrike7") + " 02 70 77", kConnect10123}, 0xC0A80102, 1234},
        {"password refused", v5auth, {Bytes({5, 2}), Bytes({1, 1})}, OXAResult_SocksAuthenticationFailed,
         {kGreeting, "01 07 " + Hex("Ulrike7") + " 02 70 77"}},
        {"no password to give", v5nopw, {Bytes({5, 2})}, OXAResult_InvalidConfiguration, {kGreeting}},
        {"host name", v5host, {Bytes({5, 0}), Bytes({5, 0, 0, 3, 4, 'a', 'b', 'c', 'd', 0, 80})}, OXAResult_NoError,
         {kGreeting, "05 01 00 03 09 " + Hex("front.end") + " 00 50"}},
        {"bound to an IPv6 address", v5, {Bytes({5, 0}), Bytes({5, 0, 0, 4}) + std::string(16, '\x01') + Bytes({0, 1})},
         OXAResult_NoError, {kGreeting, kConnect10123}},
        {"blocked by a rule", v5, {Bytes({5, 0}), Bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})}, OXAResult_SocksBlockedByRule,
         {kGreeting, kConnect10123}},
        {"network unreachable", v5, {Bytes({5, 0}), Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})},
         OXAResult_SocksNetworkUnreachable, {kGreeting, kConnect10123}},
        {"host unreachable", v5, {Bytes({5, 0}), Bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})},
         OXAResult_SocksHostUnreachable, {kGreeting, kConnect10123}},
        {"connection refused", v5, {Bytes({5, 0}), Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})},
         OXAResult_SocksConnectionRefused, {kGreeting, kConnect10123}},
        {"another method", v5, {Bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0})}, OXAResult_SocksMethodUnacceptable, {kGreeting}},
        {"other reply code", v5, {Bytes({5, 0}), Bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})}, OXAResult_SocksGeneralError,
         {kGreeting, kConnect10123}},
        {"a reply of another version", v5, {Bytes({5, 0}), Bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})},
         OXAResult_SocksInvalidVersion, {kGreeting, kConnect10123}},
        {"an unknown version", v6, {}, OXAResult_SocksInvalidVersion, {}},
    };
    // The second pass cuts every reply into single bytes. The results and writes must be the same,
    // so the box has to gather a message until it is complete and may not count on getting it in
    // one piece.
    for (bool oneByte : {false, true}) {
        for (const Case& t : cases) {
            SCOPED_TRACE(std::string(t.name) + (oneByte ? ", one byte at a time" : ""));
            ScriptedSocks s;
            Apply(*s.socks, t.settings);
            // All answers are queued before the open, which runs the whole negotiation before it
            // returns.
            for (const std::string& reply : t.replies)
                s.below->Answer(oneByte ? streamtest::OneBytePieces(reply) : std::vector<std::string>{reply});
            EXPECT_EQ(s.conduit->Open(), t.result);
            EXPECT_EQ(HexAll(s.below->Writes()), t.writes);
            // A failed negotiation has to leave the box closed; there is no bound address to look
            // at then.
            if (t.result != OXAResult_NoError) {
                EXPECT_EQ(s.socks->GetState(), OXAObjectState_Closed);
                continue;
            }
            // Starting from 7 shows that a 0 was really written by the getter.
            OxaInt bound = 7;
            EXPECT_EQ(s.socks->GetProperty(OXAProperty_SocksBoundAddress, &bound), OXAResult_NoError);
            EXPECT_EQ(bound, t.boundAddress);
            EXPECT_EQ(s.socks->GetProperty(OXAProperty_SocksBoundPort, &bound), OXAResult_NoError);
            EXPECT_EQ(bound, t.boundPort);
            // Nothing of the replies went upward.
            EXPECT_EQ(streamtest::DrainConduit(*s.conduit), "");
            // Reply bytes must not raise a data notification either, or the user above would read
            // and find nothing.
            EXPECT_EQ(s.reports.Count(OXAResult_IncomingDataAvailable), 0u);
        }
    }
}

TEST(SocksNegotiation, ProgressAndNoSecretInTheLog) {
    ScriptedSocks s;
    Settings settings;
    settings.address = 0x0A010203;
    settings.user = "Ulrike7";
    settings.password = "Geheim-42";
    Apply(*s.socks, settings);
    // Three answers for the three steps: method 2 chosen, the pair accepted, the connect granted.
    s.below->Answer({Bytes({5, 2})});
    s.below->Answer({Bytes({1, 0})});
    s.below->Answer({Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})});
    // Both are in place before the open, so that the whole negotiation falls into the captured
    // output.
    mivtest::DebugKey key(true);
    mivtest::LogCapture capture;
    ASSERT_EQ(s.conduit->Open(), OXAResult_NoError);
    // Closing before the output is read puts messages from the close under the same search.
    s.conduit->Close();
    const std::string out = capture.Stdout();
    const auto texts = capture.DebugTexts();
    // This line proves that the output was captured and that the authentication step ran. Without
    // it the searches below would also pass on an empty log.
    EXPECT_NE(out.find("OXABoxSocks::DoSocks5MethodUserNamePassword()"), std::string::npos);
    EXPECT_EQ(out.find("Ulrike7"), std::string::npos);
    EXPECT_EQ(out.find("Geheim-42"), std::string::npos);
    for (const std::string& line : texts) {
        EXPECT_EQ(line.find("Ulrike7"), std::string::npos) << line;
        EXPECT_EQ(line.find("Geheim-42"), std::string::npos) << line;
    }
    // The comparison covers the order and the number of steps: a missing, doubled or swapped
    // report fails it.
    EXPECT_EQ(s.reports.Progress(s.socks),
              (std::vector<OxaInt>{OXAProgress_SocksStarting, OXAProgress_SocksAuthenticating,
                                   OXAProgress_SocksAuthenticated, OXAProgress_SocksConnected}));
}

// Bytes that come in the same piece as the last reply go upward once the box is open; nothing
// of the reply goes with them.
TEST(SocksNegotiation, BytesBehindTheReplyGoUpwardAfterTheOpen) {
    // The reply is the last one of the negotiation. The four forms differ in length (8, 10, 9 and
    // 22 bytes), so the box has to work out from the content where the reply ends and the server's
    // data begins.
    struct Case {
        const char* name;
        OxaInt version;
        std::string reply;
    };
    const Case cases[] = {
        {"SOCKS 4", 4, Bytes({0, 90, 0, 0, 0, 0, 0, 0})},
        {"IPv4", 5, Bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 9})},
        {"host name", 5, Bytes({5, 0, 0, 3, 2, 'h', 'n', 0, 9})},
        {"IPv6", 5, Bytes({5, 0, 0, 4}) + std::string(16, '\x06') + Bytes({0, 9})},
    };
    for (bool oneByte : {false, true}) {
        for (const Case& t : cases) {
            SCOPED_TRACE(std::string(t.name) + (oneByte ? ", one byte at a time" : ""));
            ScriptedSocks s;
            Settings settings;
            settings.version = t.version;
            settings.address = 0x0A010203;
            Apply(*s.socks, settings);
            // SOCKS 5 needs its method answer first; SOCKS 4 has a single reply.
            if (t.version == 5) s.below->Answer({Bytes({5, 0})});
            const std::string reply = t.reply + "Server speaks first";
            // In the whole form the text arrives in the same piece as the reply and has to be kept
            // by the box. In the other form it follows byte by byte.
            s.below->Answer(oneByte ? streamtest::OneBytePieces(reply) : std::vector<std::string>{reply});
            ASSERT_EQ(s.conduit->Open(), OXAResult_NoError);
            // Read right after the open returns; the text must already be there in full.
            EXPECT_EQ(streamtest::DrainConduit(*s.conduit), "Server speaks first");
            // Afterwards data passes both ways unchanged.
            s.below->Deliver("later data");
            EXPECT_EQ(streamtest::DrainConduit(*s.conduit), "later data");
            ASSERT_EQ(s.conduit->Write("upward?", 7), OXAResult_NoError);
            // The last write is compared because the negotiation's own messages come before it in
            // the list.
            EXPECT_EQ(s.below->Writes().back(), "upward?");
        }
    }
}

TEST(SocksNegotiation, ConfigurationAndState) {
    ScriptedSocks s;
    OxaInt value = 0;
    // The defaults before anything is set: version 5, a time-out of 30 seconds, and names resolved
    // by the proxy.
    EXPECT_EQ(s.socks->GetProperty(OXAProperty_SocksVersion, &value), OXAResult_NoError);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(s.socks->GetProperty(OXAProperty_SocksConnectTimeout, &value), OXAResult_NoError);
    EXPECT_EQ(value, 30u);
    EXPECT_EQ(s.socks->GetProperty(OXAProperty_SocksProxyResolvesDNS, &value), OXAResult_NoError);
    EXPECT_EQ(value, 1u);
    // There is a bound address only once a proxy has granted a connection.
    EXPECT_EQ(s.socks->GetProperty(OXAProperty_SocksBoundAddress, &value), OXAResult_PropertyNotGettable);

    // Neither address nor host, or no port.
    EXPECT_EQ(s.socks->Open(), OXAResult_InvalidConfiguration);
    s.socks->SetProperty(OXAProperty_SocksRemoteAddress, "host.example");
    // Now a host is given but the port is 0, so this open fails for the port alone.
    s.socks->SetProperty(OXAProperty_SocksRemotePort, static_cast<OxaInt>(0));
    EXPECT_EQ(s.socks->Open(), OXAResult_InvalidConfiguration);
    // Both refusals come before the first byte goes out.
    EXPECT_TRUE(s.below->Writes().empty());

    // The address as text and as number are kept apart.
    char text[OXAPropertyStringSize];
    // The type of the argument selects the form: a character buffer gets the text, a number gets
    // the numeric address, which was not set and stays 0.
    EXPECT_EQ(s.socks->GetProperty(OXAProperty_SocksRemoteAddress, text), OXAResult_NoError);
    EXPECT_STREQ(text, "host.example");
    EXPECT_EQ(s.socks->GetProperty(OXAProperty_SocksRemoteAddress, &value), OXAResult_NoError);
    EXPECT_EQ(value, 0u);

    // The missing port completes the configuration, and the host name set above is still in force.
    s.socks->SetProperty(OXAProperty_SocksRemotePort, static_cast<OxaInt>(443));
    s.below->Answer({Bytes({5, 0})});
    s.below->Answer({Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})});
    ASSERT_EQ(s.conduit->Open(), OXAResult_NoError);
    EXPECT_EQ(s.socks->Open(), OXAResult_ObjectBusy);
    // Refused while open; the 443 read back after the close shows that the 1 was not stored.
    EXPECT_EQ(s.socks->SetProperty(OXAProperty_SocksRemotePort, static_cast<OxaInt>(1)), OXAResult_PropertyNotSettable);
    ASSERT_EQ(s.conduit->Close(), OXAResult_NoError);
    // The settings survive the close.
    EXPECT_EQ(s.socks->GetProperty(OXAProperty_SocksRemotePort, &value), OXAResult_NoError);
    EXPECT_EQ(value, 443u);

    OXACore* core = OXACore::Create();
    OXABox* made = nullptr;
    EXPECT_EQ(core->GetRegistrar()->Create(OXABoxType_Socks, &made), OXAResult_NoError);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetType(), OXABoxType_Socks);
    // The box belongs to no conduit, so the test deletes it, and does so before the core is
    // released.
    delete made;
    OXACore::Release(core);
}

TEST(SocksNegotiation, NoReplyWithinTheTimeOut) {
    ScriptedSocks s;
    Settings settings;
    settings.address = 0x0A010203;
    Apply(*s.socks, settings);
    // The property counts in seconds. No answer is queued, so the open must wait the full second,
    // 1000 ms, and then give up.
    s.socks->SetProperty(OXAProperty_SocksConnectTimeout, static_cast<OxaInt>(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.conduit->Open(), OXAResult_SocksTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(SocksNegotiation, ACloseDuringTheWaitCancelsIt) {
    ScriptedSocks s;
    Settings settings;
    settings.address = 0x0A010203;
    Apply(*s.socks, settings);
    // An asynchronous conduit returns Executing from the open and negotiates on another thread,
    // which leaves this thread free to close it.
    s.conduit->SetProperty(OXAProperty_ConduitIsAsync, static_cast<OxaInt>(1));
    ASSERT_EQ(s.conduit->Open(), OXAResult_Executing);
    // Waiting for the first progress report makes sure that the negotiation has begun; an earlier
    // close would test something else.
    ASSERT_TRUE(s.reports.WaitFor(OXAResult_ProgressIndication, OXAProgress_SocksStarting, 1, 10000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.conduit->Close(), OXAResult_NoError);
    ASSERT_TRUE(s.reports.WaitForAny(OXAResult_OperationCancelled, 1, 10000));
    // The time-out is at its default of 30 seconds, so ending sooner shows that the close ended
    // the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // not the time-out
}

// ---- real proxies

namespace {

// The address of the dummy interface that SetUp adds to the namespace. The proxies and the echo
// server all listen on it, told apart by their ports.
constexpr const char* kHere = "10.77.0.1";
constexpr std::uint16_t kEchoPort = 7000;

// An echo server of the test: each connection gets back what it sends, until it closes.
class EchoServer {
public:
    // A socket belongs to the network namespace of the thread that makes it, so this object has to
    // be created inside InNamespace. The thread starts in the body, after all members exist;
    // without a listener there is none.
    EchoServer() : m_listener(SOCK_STREAM, kHere, kEchoPort) {
        if (m_listener.Ok()) m_thread = std::thread([this] { Run(); });
    }
    ~EchoServer() {
        // The loop looks at the flag after at most 50 ms of waiting, so the join is short.
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    bool Ok() const { return m_listener.Ok(); }

private:
    void Run() {
        std::vector<streamtest::PeerSocket> connections;
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listener.Fd(), POLLIN, 0}};
            // The list is rebuilt every round: entry 0 is the listener, and entry i belongs to
            // connection i - 1.
            for (auto& c : connections) fds.push_back({c.Fd(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            // Added at the end, so the existing indexes hold. The loop below runs over the polled
            // entries and leaves the new connection for the next round.
            if (fds[0].revents & POLLIN) connections.push_back(m_listener.Accept(0));
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buffer[4096];
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n > 0)
                    connections[i - 1].Send(std::string(buffer, static_cast<std::size_t>(n)));
                else
                    connections[i - 1].Close();
            }
            // Closed connections are taken out after the loop; removing them inside it would shift
            // the indexes that the loop still uses.
            std::erase_if(connections, [](const streamtest::PeerSocket& c) { return c.Fd() < 0; });
        }
    }

    streamtest::PeerSocket m_listener;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A SOCKS 4a proxy of the test: it takes a request whose address is 0.0.0.x (x not 0), reads the
// user name and the host name, connects to the echo server for a host it knows, answers one
// byte per segment and then relays.
class Socks4aProxy {
public:
    // tapBefore is the number of bytes the tap had counted before this reply, so that the wait for
    // each byte can start from there. The tap is borrowed and has to outlive the proxy.
    Socks4aProxy(std::uint16_t port, streamtest::ChunkTap* tap, std::uint64_t tapBefore)
        : m_listener(SOCK_STREAM, kHere, port), m_tap(tap), m_tapBefore(tapBefore) {
        if (m_listener.Ok()) m_thread = std::thread([this] { Run(); });
    }
    ~Socks4aProxy() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    bool Ok() const { return m_listener.Ok(); }
    // Filled in by the proxy's thread. The user, host and address are complete before the first
    // reply byte is sent, so a test may read them once its open has succeeded.
    std::string user, host, problem;
    std::uint32_t address = 0;

private:
    // Reads single bytes so that nothing behind the closing zero is taken from the stream. The
    // zero is consumed but not stored. False means that the peer closed or a byte took longer than
    // 10 seconds.
    static bool ReadText(streamtest::PeerSocket& peer, std::string* text) {
        std::string c;
        text->clear();
        while (peer.ReadExact(1, &c, 10000)) {
            if (c[0] == '\0') return true;
            *text += c;
        }
        return false;
    }
    void Run() {
        // Serves one client and then ends.
        streamtest::PeerSocket client = m_listener.Accept(10000);
        std::string head;
        // The fixed part of a request has 8 bytes: version, command, two for the port and four for
        // the address.
        if (!client.Ok() || !client.ReadExact(8, &head, 10000)) {
            problem = "no request";
            return;
        }
        // The bytes go through unsigned char because a plain char may be signed, and values from
        // 128 up would then spill into the higher bits. 0, 0, 0, 1 gives 1.
        address = (static_cast<std::uint32_t>(static_cast<unsigned char>(head[4])) << 24) |
                  (static_cast<unsigned char>(head[5]) << 16) | (static_cast<unsigned char>(head[6]) << 8) |
                  static_cast<unsigned char>(head[7]);
        if (head[0] != 4 || head[1] != 1 || address == 0 || address > 255) {
            problem = "not a SOCKS 4a connect: " + Hex(head);
            return;
        }
        if (!ReadText(client, &user) || !ReadText(client, &host)) {
            problem = "no user or host";
            return;
        }
        // The high byte comes first: 1B 58 is 27 * 256 + 88, which is 7000.
        const int port = (static_cast<unsigned char>(head[2]) << 8) | static_cast<unsigned char>(head[3]);
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = streamtest::Ip(kHere);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        // The name is compared and not looked up; the one known host stands for the echo server on
        // the namespace's own address. Another name or a failed connect is answered with 91, a
        // refusal.
        if (host != "echo.mivtest" || ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            client.Send(Bytes({0, 91, 0, 0, 0, 0, 0, 0}));
            ::close(upstream);
            return;
        }
        streamtest::PeerSocket target(upstream);
        // One byte per segment: the next goes only once the box has taken the one before.
        const std::string reply = Bytes({0, 90}) + head.substr(2, 2) + Bytes({10, 77, 0, 1});
        for (std::size_t i = 0; i < reply.size(); ++i) {
            client.Send(reply.substr(i, 1));
            // For byte i the tap must have counted i + 1 bytes more than before. Without this wait
            // TCP could join several bytes, and the box would get them in one piece.
            if (!m_tap->WaitForBytes(m_tapBefore + i + 1, 10000)) {
                problem = "the box did not take byte " + std::to_string(i);
                return;
            }
        }
        while (!m_stop) {
            pollfd fds[2] = {{client.Fd(), POLLIN, 0}, {target.Fd(), POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) continue;
            // Index 0 carries data from the client to the target, index 1 the other way. The relay
            // ends as soon as either side closes.
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buffer[4096];
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                (i == 0 ? target : client).Send(std::string(buffer, static_cast<std::size_t>(n)));
            }
        }
    }

    streamtest::PeerSocket m_listener;
    streamtest::ChunkTap* m_tap;
    std::uint64_t m_tapBefore;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Runs the SOCKS box against real proxy processes in a network namespace made for each test. The
// proxies are started from outside it, while the test's own sockets are made on a thread inside it
// through InNamespace.
class SocksProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // Where the machine does not allow namespaces the test is skipped. TearDown still runs
        // then, so it has to cope with members that were not set.
        if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
        m_folders = std::make_unique<mivtest::TempFolders>(
            "mivt-socks", std::initializer_list<mivtest::TempFolders::Variable>{}, true);
        m_ns = std::make_unique<mivtest::NetNamespace>();
        ASSERT_TRUE(m_ns->Ok()) << m_ns->Error();
        ASSERT_TRUE(m_ns->AddDummy("d0", std::string(kHere) + "/24"));
        m_core = OXACore::Create();
        ASSERT_NE(m_core, nullptr);
    }
    void TearDown() override {
        // The order matters: dante ends first, then the namespace goes, and the folder with
        // dante's configuration is removed last.
        StopDante();
        m_ns.reset();
        for (int fd : m_outputs) ::close(fd);
        if (m_core) OXACore::Release(m_core);
        m_folders.reset();
    }
    // The body runs on another thread. An ASSERT inside it leaves just the body, so the test goes
    // on after this call.
    void InNamespace(const std::function<void()>& body) { ASSERT_TRUE(m_ns->RunInThread(body)); }

    // dante-server on port 1080 of the namespace. It checks user names and passwords against
    // the system's user database: its process sees a user database of the test in place of the
    // machine's, in a mount namespace of its own, so that the machine's files stay untouched.
    void StartDante() {
        const std::string danted = mivtest::FindProgram("danted");
        ASSERT_FALSE(danted.empty()) << "dante-server is not installed";
        const std::string root = m_folders->Root();
        // Prepared in this process, but mounted in the child alone.
        const mivtest::EtcOverlay etc(root);
        ASSERT_TRUE(etc.Ok()) << etc.Error();
        // The configuration below runs dante as root and nobody, so both have to exist in this
        // database besides the test's user. Each stream closes at the end of its statement, so the
        // files are complete before the fork.
        std::ofstream(etc.Folder() + "/passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                           "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                                        << kUser << ":x:64999:65534::/nonexistent:/usr/sbin/nologin\n";
        std::ofstream(etc.Folder() + "/shadow") << "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n"
                                                << kUser << ":" << kPasswordHash << ":19000:0:99999:7:::\n";
        ::chmod((etc.Folder() + "/shadow").c_str(), 0600);
        std::ofstream(root + "/danted.conf") << "logoutput: stdout\n"
                                                "internal: "
                                             << kHere << " port = 1080\nexternal: " << kHere
                                             << "\nsocksmethod: username none\nclientmethod: none\n"
                                                "user.privileged: root\nuser.unprivileged: nobody\n"
                                                "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                                                "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
        const std::string conf = root + "/danted.conf", pidFile = root + "/danted.pid";
        std::vector<std::string> argv{danted, "-f", conf, "-p", pidFile};
        // Built before the fork, so that the child does not have to allocate for it. The pointers
        // lead into the strings of argv, which must not change any more, and execv needs the null
        // at the end.
        std::vector<char*> pointers;
        for (std::string& s : argv) pointers.push_back(s.data());
        pointers.push_back(nullptr);
        int pipeFds[2];
        // Both ends close on exec. The copies that dup2 puts on 1 and 2 do not have that flag, so
        // dante keeps its output and nothing else of the pipe.
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        const int nsFd = m_ns->Fd();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leads a process group of its own, so that StopDante can reach the processes
        // dante forks as well.
        if (pid == 0) {
            ::setpgid(0, 0);
            // The steps depend on their order: join the test's network, leave the shared mount
            // namespace, make all mounts private, and only then mount the overlay. Without the
            // private step the overlay could spread to the machine's own mounts. An exit code of
            // 126 means that one of these failed, 127 that the program could not be started.
            if (::setns(nsFd, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !etc.Mount())
                ::_exit(126);
            ::dup2(pipeFds[1], 1);
            ::dup2(pipeFds[1], 2);
            ::execv(danted.c_str(), pointers.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        // Stored before the wait below, so that TearDown stops the process even if it does not get
        // ready.
        m_dante = pid;
        // The read end stays open until TearDown; if it closed earlier, dante's next output would
        // go to a broken pipe.
        m_outputs.push_back(pipeFds[0]);
        std::string seen;
        ASSERT_TRUE(mivtest::WaitForOutput(pipeFds[0], "running", 10000, &seen)) << "danted said: " << seen;
    }
    void StopDante() {
        if (m_dante <= 0) return;
        ::kill(-m_dante, SIGTERM);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Asks politely first and looks every 10 ms for the end. After 2 seconds the whole group
        // is killed, and the blocking wait collects the process so that no zombie is left.
        while (::waitpid(m_dante, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(-m_dante, SIGKILL);
                ::waitpid(m_dante, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Makes a second call return at once.
        m_dante = 0;
    }
    void StartMicrosocks(std::uint16_t port, bool authenticate) {
        ASSERT_FALSE(mivtest::FindProgram("microsocks").empty()) << "microsocks is not installed";
        std::vector<std::string> argv{"microsocks", "-i", kHere, "-p", std::to_string(port)};
        if (authenticate) argv.insert(argv.end(), {"-u", kUser, "-P", kPassword});
        // This does not wait until the proxy listens; the test has to do that before it connects.
        ASSERT_NE(m_ns->Spawn(argv), 0);
    }

    // The socket box connected to the proxy, a tap, and the SOCKS box on top.
    struct ProxyConduit {
        // From the bottom up: the socket box, the tap, the SOCKS box. The tap therefore sees the
        // pieces just as the SOCKS box gets them from the socket.
        ProxyConduit(OXACore* core, std::uint16_t proxyPort) : conduit(std::make_unique<OXAConduit>(core)) {
            ip = new OXABoxIP(nullptr);
            tap = new streamtest::ChunkTap;
            socks = new OXABoxSocks(nullptr);
            conduit->AddBox(ip);
            conduit->AddBox(tap);
            conduit->AddBox(socks);
            reports.Attach(*conduit);
            // The socket box is pointed at the proxy. The real target goes into the SOCKS box's
            // settings, through Apply.
            ip->SetProperty(OXAProperty_IPRemoteAddress, kHere);
            ip->SetProperty(OXAProperty_IPRemotePort, static_cast<OxaInt>(proxyPort));
        }
        ~ProxyConduit() {
            conduit->Close();
            conduit.reset();
        }
        // A message to the echo server behind the proxy comes back.
        void ExchangeBothWays() {
            const std::string message = "through the proxy and back";
            ASSERT_EQ(conduit->Write(message.data(), static_cast<std::uint32_t>(message.size())), OXAResult_NoError);
            std::string echoed;
            // The echo may come back in several pieces. Round n waits until n data notifications
            // have been reported in all and adds what can be read, until the message is complete.
            for (std::size_t n = 1; echoed.size() < message.size(); ++n) {
                ASSERT_TRUE(reports.WaitForAny(OXAResult_IncomingDataAvailable, n, 10000)) << echoed;
                echoed += streamtest::DrainConduit(*conduit);
            }
            EXPECT_EQ(echoed, message);
        }
        std::unique_ptr<OXAConduit> conduit;
        OXABoxIP* ip;
        streamtest::ChunkTap* tap;
        OXABoxSocks* socks;
        streamtest::Reports reports;
    };

    std::unique_ptr<mivtest::TempFolders> m_folders;
    std::unique_ptr<mivtest::NetNamespace> m_ns;
    OXACore* m_core = nullptr;
    pid_t m_dante = 0;
    std::vector<int> m_outputs;
};

// A target without a user name; a test that needs one adds it to the result.
Settings ToEcho(OxaInt version) {
    Settings s;
    s.version = version;
    s.address = 0x0A4D0001;  // 10.77.0.1
    s.port = kEchoPort;
    return s;
}

}  // namespace

TEST_F(SocksProxyTest, DanteSocks4) {
    // Called outside InNamespace, because the child enters the namespace by itself.
    StartDante();
    InNamespace([&] {
        // Declared before the conduit, so the echo server is still running when the conduit
        // closes.
        EchoServer echo;
        ASSERT_TRUE(echo.Ok());
        ProxyConduit c(m_core, 1080);
        Settings s = ToEcho(4);
        // SOCKS 4 carries a user name but no password.
        s.user = "u";
        Apply(*c.socks, s);
        ASSERT_EQ(c.conduit->Open(), OXAResult_NoError);
        c.ExchangeBothWays();
    });
}

TEST_F(SocksProxyTest, DanteSocks5WithUserNameAndPassword) {
    StartDante();
    InNamespace([&] {
        EchoServer echo;
        ASSERT_TRUE(echo.Ok());
        {
            // The block closes this conduit before the next one connects.
            ProxyConduit c(m_core, 1080);
            Settings s = ToEcho(5);
            s.user = kUser;
            s.password = kPassword;
            Apply(*c.socks, s);
            ASSERT_EQ(c.conduit->Open(), OXAResult_NoError);
            EXPECT_EQ(c.reports.Progress(c.socks),
                      (std::vector<OxaInt>{OXAProgress_SocksStarting, OXAProgress_SocksAuthenticating,
                                           OXAProgress_SocksAuthenticated, OXAProgress_SocksConnected}));
            // Asked of the conduit, not of the box, so this also shows that the property is
            // reachable from there.
            OxaInt bound = 0;
            EXPECT_EQ(c.conduit->GetProperty(OXAProperty_SocksBoundAddress, &bound), OXAResult_NoError);
            EXPECT_EQ(bound, 0x0A4D0001u);  // the proxy's own side, in host byte order
            c.ExchangeBothWays();
        }
        {
            ProxyConduit c(m_core, 1080);
            Settings s = ToEcho(5);
            s.user = kUser;
            // The user exists, so the refusal is due to the password alone.
            s.password = "wrong";
            Apply(*c.socks, s);
            EXPECT_EQ(c.conduit->Open(), OXAResult_SocksAuthenticationFailed);
        }
    });
}

TEST_F(SocksProxyTest, MicrosocksWithoutAndWithAuthentication) {
    StartMicrosocks(1081, false);
    StartMicrosocks(1082, true);
    InNamespace([&] {
        // The proxies were started without a wait, so a connect before they listen would be
        // refused.
        ASSERT_TRUE(streamtest::WaitForListener(kHere, 1081, 10000));
        ASSERT_TRUE(streamtest::WaitForListener(kHere, 1082, 10000));
        EchoServer echo;
        ASSERT_TRUE(echo.Ok());
        {
            // The box offers only user name and password, which this proxy does not take.
            ProxyConduit c(m_core, 1081);
            Apply(*c.socks, ToEcho(5));
            EXPECT_EQ(c.conduit->Open(), OXAResult_SocksMethodUnacceptable);
        }
        {
            ProxyConduit c(m_core, 1082);
            Settings s = ToEcho(5);
            s.user = kUser;
            s.password = kPassword;
            Apply(*c.socks, s);
            ASSERT_EQ(c.conduit->Open(), OXAResult_NoError);
            c.ExchangeBothWays();
        }
    });
}

TEST_F(SocksProxyTest, Socks4aWithARepliedByteAtATime) {
    InNamespace([&] {
        EchoServer echo;
        ASSERT_TRUE(echo.Ok());
        ProxyConduit c(m_core, 1090);
        // Made after the conduit because it needs the tap, and therefore destroyed before it. The
        // count starts at 0, since nothing has passed the tap before the open.
        Socks4aProxy proxy(1090, c.tap, 0);
        ASSERT_TRUE(proxy.Ok());
        Settings s;
        s.version = 4;
        // The address stays 0, so the box has to pass the name on to the proxy.
        s.host = "echo.mivtest";
        s.port = kEchoPort;
        s.user = "u4a";
        Apply(*c.socks, s);
        ASSERT_EQ(c.conduit->Open(), OXAResult_NoError) << proxy.problem;
        EXPECT_EQ(proxy.problem, "");
        EXPECT_EQ(proxy.address, 1u);
        EXPECT_EQ(proxy.user, "u4a");
        EXPECT_EQ(proxy.host, "echo.mivtest");
        // The eight reply bytes arrived as eight pieces. This has to be checked before the
        // exchange, which adds pieces of its own.
        EXPECT_EQ(c.tap->Chunks(), std::vector<std::uint32_t>(8, 1u));
        c.ExchangeBothWays();
    });
}

TEST_F(SocksProxyTest, AProxyThatHangsUpOrStaysSilent) {
    InNamespace([&] {
        streamtest::PeerSocket listener(SOCK_STREAM, kHere, 1095);
        ASSERT_TRUE(listener.Ok());
        {
            // Hangs up after the request: the open fails at once, not after the time-out.
            ProxyConduit c(m_core, 1095);
            Apply(*c.socks, ToEcho(5));
            streamtest::Joining hangUp([&] {
                streamtest::PeerSocket peer = listener.Accept(10000);
                std::string greeting;
                // Takes the 3 bytes of the greeting. The peer then goes out of scope at the end of
                // the body, and that hangs up.
                peer.ReadExact(3, &greeting, 10000);
            });
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(c.conduit->Open(), OXAResult_SocksGeneralError);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        }
        {
            ProxyConduit c(m_core, 1095);
            Apply(*c.socks, ToEcho(5));
            c.socks->SetProperty(OXAProperty_SocksConnectTimeout, static_cast<OxaInt>(1));
            // Declared outside the thread's body so that the connection stays open during the
            // whole wait; a peer local to the body would hang up and give the other error. It also
            // comes before the thread object, which is gone before the peer is destroyed.
            streamtest::PeerSocket peer;
            streamtest::Joining silent([&] { peer = listener.Accept(10000); });
            EXPECT_EQ(c.conduit->Open(), OXAResult_SocksTimeout);
        }
    });
}
