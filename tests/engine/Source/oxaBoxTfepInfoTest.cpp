// The TFEP information box: its requests byte for byte, the parsing of answers (also cut,
// foreign and hostile ones), and the whole exchange against a SNAC responder of the test in a
// network namespace, with the routes it may and may not enter.
#include "oxaBoxTfepInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "oxaBoxIPWin32.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaNames.h"
#include "oxaStreamFixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"
#include "tests/support/temp_folders.h"

using streamtest::Bytes;
using streamtest::Hex;
using streamtest::Ip;

namespace {

constexpr const char* kLocal = "10.0.0.3";
constexpr const char* kTunnel = "10.0.0.1";  // host 1 of the local /24

// Builds the ten header bytes: food group, subtype and flags, each 16 bits with the high byte
// first, then four zero bytes. The defaults give an answer's header, 04 0B 00 0F and six zeros;
// requests carry subtype 0x000E instead.
std::string Header(int foodGroup = 0x040B, int subtype = 0x000F, int flags = 0) {
    return Bytes({foodGroup >> 8, foodGroup & 0xFF, subtype >> 8, subtype & 0xFF, flags >> 8, flags & 0xFF, 0, 0, 0,
                  0});
}
// Tag and length take 16 bits each, high byte first, followed by the data: Record(15, "ab") is 00
// 0F 00 02 61 62. The front-end finder's records, by contrast, have one byte for each.
std::string Record(int tag, const std::string& data) {
    const auto n = static_cast<int>(data.size());
    return Bytes({tag >> 8, tag & 0xFF, n >> 8, n & 0xFF}) + data;
}
// Copies the four bytes just as Ip holds them, without swapping, unlike the port below.
std::string AddressRecord(const char* dotted) {
    const std::uint32_t a = Ip(dotted);
    return Record(15, std::string(reinterpret_cast<const char*>(&a), 4));
}
// The port goes high byte first: 5190 is 0x1446, so the data is 14 46.
std::string PortRecord(int port) { return Record(18, Bytes({port >> 8, port & 0xFF})); }
std::string RouteRecord(int prefix, const char* dotted) {
    const std::uint32_t a = Ip(dotted);
    return Record(17, Bytes({prefix}) + std::string(reinterpret_cast<const char*>(&a), 4));
}
// The answer of the edge case: 10.0.0.9, port 5190 and the route 10.20.30.0/24.
std::string GoodAnswer() {
    // The single 0 after the header is the status byte. Any records follow it; the tests use 1 and
    // 2 there for a server error.
    return Header() + Bytes({0}) + AddressRecord("10.0.0.9") + PortRecord(5190) + RouteRecord(24, "10.20.30.0");
}

// A refused request becomes a text that no real request can equal, so a comparison with expected
// bytes fails visibly.
std::string Request(OXABoxTfepInfo& box) {
    std::vector<std::uint8_t> request;
    if (box.GenerateSNACRequest(&request) != OXAResult_NoError) return "<none>";
    return std::string(request.begin(), request.end());
}

// Counts lines that contain the text, not occurrences: each comparison adds 0 or 1.
std::size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : lines) n += line.find(text) != std::string::npos;
    return n;
}

// Starts from a value the tests do not expect, so an output left untouched is not mistaken for a
// property that reads 0.
OxaInt Get(OXAObject& object, std::uint32_t id) {
    OxaInt value = 0xDEAD;
    EXPECT_EQ(object.GetProperty(id, &value), OXAResult_NoError) << std::hex << id;
    return value;
}

}  // namespace

// ---- requests

TEST(TfepInfoRequest, OneRecordPerAskedBitInItsOrder) {
    struct Case {
        OxaInt queryType;
        OxaInt readBack;
        std::string records;
    };
    // A record in a request is just a tag with length 0, which asks the other side to fill it in.
    const std::string address = Bytes({0, 15, 0, 0}), port = Bytes({0, 18, 0, 0}), routes = Bytes({0, 17, 0, 0}),
                      realm = Bytes({0, 19, 0, 0});
    // The bits are 1 for the address, 2 for the port, 4 for routes, 8 for the realm and 16 for
    // entering routes. Type 7 is 1 + 2 + 4 and asks for tags 15, 18 and 17 in that order. Setting
    // 16 also sets 4, so it reads back as 20, yet it still asks for a single record.
    const Case cases[] = {
        {7, 7, address + port + routes},
        {15, 15, address + port + routes + realm},
        {1, 1, address},
        {8, 8, realm},
        {16, 20, routes},  // entering routes asks for them
        {20, 20, routes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queryType);
        OXABoxTfepInfo box(nullptr);
        ASSERT_EQ(box.SetProperty(OXAProperty_TfepInfoQueryType, c.queryType), OXAResult_NoError);
        EXPECT_EQ(Get(box, OXAProperty_TfepInfoQueryType), c.readBack);
        EXPECT_EQ(Hex(Request(box)), Hex(Bytes({0x04, 0x0B, 0x00, 0x0E, 0, 0, 0, 0, 0, 0}) + c.records));
    }
    OXABoxTfepInfo box(nullptr);
    // Ten header bytes and three empty records of four bytes each make 22.
    EXPECT_EQ(Request(box).size(), 22u);  // the default query type 7
    mivtest::LogCapture capture;
    // With no bit set there is nothing to ask for, so generating fails and logs one line instead
    // of producing a bare header.
    box.SetProperty(OXAProperty_TfepInfoQueryType, static_cast<OxaInt>(0));
    std::vector<std::uint8_t> request;
    EXPECT_EQ(box.GenerateSNACRequest(&request), OXAResult_TfepInfoUnavailable);
    EXPECT_EQ(CountLines(capture.DebugTexts(), "Query type is not set, not SNAC packet generated."), 1u);
}

TEST(TfepInfoProperties, DefaultsAndAccess) {
    OXABoxTfepInfo box(nullptr);
    EXPECT_EQ(box.GetType(), OXABoxType_TfepInfo);
    // Unlike the front-end finder's port, this one is readable before any answer and starts at the
    // default.
    EXPECT_EQ(Get(box, OXAProperty_TfepInfoTfepPort), 13784u);
    EXPECT_EQ(Get(box, OXAProperty_TfepInfoUdpQueryPort), 7425u);
    EXPECT_EQ(Get(box, OXAProperty_TfepInfoTunnelMask), Ip("255.255.255.0"));
    EXPECT_EQ(Get(box, OXAProperty_TfepInfoQueryMaxRetries), 45u);
    EXPECT_EQ(Get(box, OXAProperty_TfepInfoQueryTimeout), 1u);
    EXPECT_EQ(Get(box, OXAProperty_TfepInfoSetDestinationAddress), 1u);
    EXPECT_EQ(Get(box, OXAProperty_TfepInfoTfepAddress), 0u);
    // Address and port come from the answer, so a caller cannot set either of them, even before an
    // open.
    EXPECT_EQ(box.SetProperty(OXAProperty_TfepInfoTfepAddress, static_cast<OxaInt>(1)), OXAResult_PropertyNotSettable);
    EXPECT_EQ(box.SetProperty(OXAProperty_TfepInfoTfepPort, static_cast<OxaInt>(1)), OXAResult_PropertyNotSettable);
    char text[OXAPropertyStringSize];
    EXPECT_EQ(box.GetProperty(OXAProperty_TfepInfoReconnectString, text), OXAResult_UnknownProperty);  // not served
    EXPECT_EQ(box.SetProperty(OXAProperty_TfepInfoTunnelAddress, static_cast<OxaInt>(Ip("10.9.9.1"))),
              OXAResult_NoError);
    EXPECT_EQ(Get(box, OXAProperty_TfepInfoTunnelAddress), Ip("10.9.9.1"));
    // A given tunnel address survives a close.
    box.Close();
    EXPECT_EQ(Get(box, OXAProperty_TfepInfoTunnelAddress), Ip("10.9.9.1"));

    OXACore* core = OXACore::Create();
    // The registrar must know the type: Create makes a box from the type code alone, and that box
    // is then the caller's to delete.
    OXABox* made = nullptr;
    EXPECT_EQ(core->GetRegistrar()->Create(OXABoxType_TfepInfo, &made), OXAResult_NoError);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetType(), OXABoxType_TfepInfo);
    delete made;
    OXACore::Release(core);
}

// ---- answers

TEST(TfepInfoAnswer, AddressPortAndRouteAreTakenAndReported) {
    OXAConduit conduit(nullptr);
    auto* box = new OXABoxTfepInfo(nullptr);
    conduit.AddBox(box);
    streamtest::Reports reports;
    reports.Attach(conduit);
    const std::string answer = GoodAnswer();
    // The answer is handed to the parser directly, so no socket, namespace or core is needed. The
    // conduit is there to carry the reports.
    ASSERT_EQ(box->ProcessResponse(reinterpret_cast<const std::uint8_t*>(answer.data()),
                                   static_cast<std::uint32_t>(answer.size())),
              OXAResult_NoError);
    EXPECT_TRUE(box->Answered());
    EXPECT_EQ(Get(*box, OXAProperty_TfepInfoTfepAddress), Ip("10.0.0.9"));
    EXPECT_EQ(Get(*box, OXAProperty_TfepInfoTfepPort), 5190u);
    const auto routes = box->Routes();
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].destination, Ip("10.20.30.0"));
    EXPECT_EQ(routes[0].mask, Ip("255.255.255.0"));
    // Two reports for three records: the address and the route are announced, the port is taken
    // without one.
    EXPECT_EQ(reports.Progress(box),
              (std::vector<OxaInt>{OXAProgress_TfepInfoIPResolved, OXAProgress_TfepInfoRouteReceived}));
}

// Feeds one answer per case to a new box and checks the result, the kept values and the log line
// that tells which path was taken. Result and answered differ on purpose: a header alone is no
// error but does not count as an answer, while a server error does.
TEST(TfepInfoAnswer, EveryShapeOfAnswer) {
    struct Case {
        const char* name;
        std::string answer;
        OXAResult result;
        bool answered;
        const char* address;  // none: not set
        OxaInt port;
        std::size_t routes;
        const char* logged;
    };
    const std::string ok = Bytes({0});
    std::string manyRoutes = Header() + ok;
    // One route more than the box keeps: 100 stay, and the 101st causes the log line.
    for (int i = 0; i < 101; ++i) manyRoutes += RouteRecord(32, "10.0.0.77");
    // With flags 0x8000 a two-byte field sits between header and status. For {1, 5} both bytes are
    // skipped, the next 0 is the status and the address is read; for {0, 5} parsing stops with no
    // data. In the case of the overlong record, length 0x4000 claims 16384 bytes where four
    // follow, so parsing ends there but keeps the port 5190 read before it.
    const Case cases[] = {
        {"foreign food group", Header(0x0401) + ok + AddressRecord("10.0.0.9"), OXAResult_Error, false, nullptr,
         13784, 0, "incorrect foodgroup or type."},
        {"wrong subtype", Header(0x040B, 0x000E) + ok + AddressRecord("10.0.0.9"), OXAResult_Error, false, nullptr,
         13784, 0, "incorrect foodgroup or type."},
        {"shorter than a header", Header().substr(0, 9), OXAResult_Error, false, nullptr, 13784, 0,
         "incorrect response packet format."},
        {"header alone", Header(), OXAResult_NoError, false, nullptr, 13784, 0,
         "There is nothing to process: pass in NULL."},
        {"flags field with a first byte 0", Header(0x040B, 0x000F, 0x8000) + Bytes({0, 5}) + ok +
                                                AddressRecord("10.0.0.9"),
         OXAResult_NoError, false, nullptr, 13784, 0, "no data with the response"},
        {"flags field skipped", Header(0x040B, 0x000F, 0x8000) + Bytes({1, 5}) + ok + AddressRecord("10.0.0.9"),
         OXAResult_NoError, true, "10.0.0.9", 13784, 0, "Setting TfepIPAddress to:"},
        {"server error", Header() + Bytes({1}) + AddressRecord("10.0.0.9"), OXAResult_NoError, true, nullptr, 13784,
         0, "Server reported error: possible querying with a wrong tunnel."},
        {"unknown tag between two known", Header() + ok + PortRecord(5190) + Record(99, "xyz") +
                                              AddressRecord("10.0.0.9"),
         OXAResult_NoError, true, "10.0.0.9", 5190, 0, "unknow SNAC return tag type."},
        {"records of length 0", Header() + ok + Record(15, "") + Record(17, "") + Record(18, "") + Record(19, ""),
         OXAResult_NoError, true, nullptr, 13784, 0, "tunnel response didn't include TFEP Inforation."},
        {"records too short for their tag", Header() + ok + Record(15, "ab") + Record(17, "abcd") + Record(18, "a"),
         OXAResult_NoError, true, nullptr, 13784, 0, "no Tfep IP address returned."},
        {"a record longer than the answer", Header() + ok + PortRecord(5190) + Bytes({0, 15, 0x40, 0}) + "abcd",
         OXAResult_NoError, true, nullptr, 5190, 0, "Setting Tfep port to: 0d    5190"},
        {"more routes than kept", manyRoutes, OXAResult_NoError, true, nullptr, 13784, 100,
         "Returned routes are over MAX_TFEP_ROUTES. do not save any more."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OXABoxTfepInfo box(nullptr);
        mivtest::DebugKey key(true);
        mivtest::LogCapture capture;
        EXPECT_EQ(box.ProcessResponse(reinterpret_cast<const std::uint8_t*>(c.answer.data()),
                                      static_cast<std::uint32_t>(c.answer.size())),
                  c.result);
        // The lines are taken and the capture stopped before the checks, which may print output of
        // their own.
        const auto lines = capture.DebugTexts();
        capture.Stop();
        EXPECT_EQ(box.Answered(), c.answered);
        // A null address stands for "not set", which the property reports as 0.
        EXPECT_EQ(Get(box, OXAProperty_TfepInfoTfepAddress), c.address ? Ip(c.address) : 0u);
        EXPECT_EQ(Get(box, OXAProperty_TfepInfoTfepPort), c.port);
        EXPECT_EQ(box.Routes().size(), c.routes);
        EXPECT_EQ(CountLines(lines, c.logged), 1u) << c.logged;
    }
}

TEST(TfepInfoAnswer, PrefixesRealmAndTheNextAnswer) {
    OXABoxTfepInfo box(nullptr);
    const std::string realm(150, 'r');
    // Covers both ends of the prefix range and a mask that ends inside a byte: 17 bits are two
    // full bytes and the top bit of the third, so 255.255.128.0.
    const std::string first = Header() + Bytes({0}) + RouteRecord(0, "10.1.0.0") + RouteRecord(40, "10.2.0.5") +
                              RouteRecord(17, "10.3.128.0") + Record(19, realm);
    ASSERT_EQ(box.ProcessResponse(reinterpret_cast<const std::uint8_t*>(first.data()),
                                  static_cast<std::uint32_t>(first.size())),
              OXAResult_NoError);
    auto routes = box.Routes();
    ASSERT_EQ(routes.size(), 3u);
    EXPECT_EQ(routes[0].mask, 0u);
    EXPECT_EQ(routes[1].mask, 0xFFFFFFFFu);  // above 32 counts as 32
    EXPECT_EQ(routes[2].mask, Ip("255.255.128.0"));
    char kept[OXABoxTfepInfo::kRealmSize];
    box.GetReconnectRealm(kept);
    // Of the 150 characters the first 99 are kept, and the text is still terminated.
    EXPECT_EQ(std::string(kept), std::string(99, 'r'));

    // The routes of the next answer replace these.
    const std::string second = Header() + Bytes({0}) + RouteRecord(32, "10.9.9.9");
    ASSERT_EQ(box.ProcessResponse(reinterpret_cast<const std::uint8_t*>(second.data()),
                                  static_cast<std::uint32_t>(second.size())),
              OXAResult_NoError);
    // One route, not four: an answer replaces the list and does not add to it.
    routes = box.Routes();
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].destination, Ip("10.9.9.9"));
}

// ---- the exchange against a responder

namespace {

// A SNAC responder on the tunnel address: each request it receives is answered with the next
// scripted answer (an empty one stays silent).
class Responder {
public:
    // The default port is the box's own default query port, so the tests need not set it.
    // Construct it inside the namespace, as the socket must be bound there; the thread starts only
    // if the socket came up, and Ok() tells the test.
    explicit Responder(std::vector<std::string> answers, std::uint16_t port = 7425)
        : m_socket(SOCK_DGRAM, kTunnel, port), m_answers(std::move(answers)) {
        if (m_socket.Ok()) m_thread = std::thread([this] { Run(); });
    }
    // The thread may never have started, hence the check before the join. Once it has ended, the
    // members can go.
    ~Responder() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    bool Ok() const { return m_socket.Ok(); }
    struct Query {
        std::string bytes;
        std::string from;
    };
    // Returns a copy made under the lock, so the test can look through it while the responder goes
    // on.
    std::vector<Query> Queries() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_queries;
    }

private:
    // The script advances by one for each request received, even if the answer is empty, so answer
    // n belongs to try n.
    void Run() {
        std::size_t next = 0;
        while (!m_stop) {
            sockaddr_in from{};
            std::string data;
            if (!m_socket.ReceiveFrom(&from, &data, 50)) continue;
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            {
                std::lock_guard<std::mutex> lock(m_lock);
                // Recorded before the answer goes out, so a test that has seen the answer's effect
                // also finds its request in Queries().
                m_queries.push_back({data, text});
            }
            // Past the end of the script the responder stays silent but goes on recording. An
            // empty script therefore models a front end that never answers.
            const std::string answer = next < m_answers.size() ? m_answers[next] : "";
            ++next;
            if (!answer.empty()) m_socket.SendTo(from, answer);
        }
    }

    streamtest::PeerSocket m_socket;
    std::vector<std::string> m_answers;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<Query> m_queries;
    std::thread m_thread;
};

// Sets up a namespace whose dummy interface holds both the box's and the responder's address, plus
// a core. Sockets and conduits must be used through InNamespace, since a thread's network
// namespace decides which addresses and routes it sees.
class TfepInfoExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
        // No routing service: routes go to the namespace's kernel.
        m_folders = std::make_unique<mivtest::TempFolders>("mivt-tfepinfo",
                                                           std::initializer_list<mivtest::TempFolders::Variable>{
                                                               {"MIV_PIPE_DIR", "pipes"}},
                                                           true);
        m_ns = std::make_unique<mivtest::NetNamespace>();
        ASSERT_TRUE(m_ns->Ok()) << m_ns->Error();
        ASSERT_TRUE(m_ns->AddDummy("d0", std::string(kLocal) + "/24"));
        ASSERT_TRUE(m_ns->AddAddress("d0", std::string(kTunnel) + "/24"));
        m_core = OXACore::Create();
        ASSERT_NE(m_core, nullptr);
    }
    void TearDown() override {
        // The namespace goes first, then the core. The folders go last, so the environment they
        // set up holds until both are gone.
        m_ns.reset();
        if (m_core) OXACore::Release(m_core);
        m_folders.reset();
    }
    void InNamespace(const std::function<void()>& body) { ASSERT_TRUE(m_ns->RunInThread(body)); }
    // Returns the kernel's IPv4 route list of the namespace as text, independent of what the box
    // says it has entered.
    std::string Routes() {
        std::string out;
        m_ns->Ip({"-4", "route", "show"}, &out);
        return out;
    }

    // A conduit with the information box at the bottom, local address set, and a few tries.
    struct InfoConduit {
        // Tries are cut from the default 45 to a few, so a test in which nothing answers ends
        // soon.
        InfoConduit(OXACore* core, std::uint32_t tries = 3) : conduit(std::make_unique<OXAConduit>(core)) {
            box = new OXABoxTfepInfo(nullptr);
            conduit->AddBox(box);
            reports.Attach(*conduit);
            box->SetProperty(OXAProperty_TfepInfoLocalAddress, static_cast<OxaInt>(Ip(kLocal)));
            box->SetProperty(OXAProperty_TfepInfoQueryMaxRetries, static_cast<OxaInt>(tries));
        }
        // Closes and destroys the conduit in the body, while reports still exists. Left to the
        // members' own order, reports would be destroyed first.
        ~InfoConduit() {
            conduit->Close();
            conduit.reset();
        }
        std::unique_ptr<OXAConduit> conduit;
        OXABoxTfepInfo* box;
        streamtest::Reports reports;
    };

    std::unique_ptr<mivtest::TempFolders> m_folders;
    std::unique_ptr<mivtest::NetNamespace> m_ns;
    OXACore* m_core = nullptr;
};

}  // namespace

TEST_F(TfepInfoExchangeTest, AsksHostOneOfTheLocalNetworkAndSetsTheDestination) {
    InNamespace([&] {
        Responder responder({GoodAnswer()});
        ASSERT_TRUE(responder.Ok());
        InfoConduit c(m_core);
        // A socket box above learns where the front end is.
        auto* ip = new OXABoxIP(nullptr);
        // Goes on top of the information box and is given no remote address, so what it shows
        // after the open came from the answer.
        c.conduit->AddBox(ip);
        ip->SetProperty(OXAProperty_IPProtocol, static_cast<OxaInt>(0));
        ASSERT_EQ(c.conduit->Open(), OXAResult_NoError);
        const auto queries = responder.Queries();
        ASSERT_EQ(queries.size(), 1u);
        // The header with subtype 0x000E, then tags 15, 18 and 17 with length 0: the default query
        // type 7.
        EXPECT_EQ(Hex(queries[0].bytes), "04 0B 00 0E 00 00 00 00 00 00 00 0F 00 00 00 12 00 00 00 11 00 00");
        EXPECT_EQ(queries[0].from, kLocal);
        EXPECT_EQ(Get(*c.box, OXAProperty_TfepInfoTunnelAddress), Ip(kTunnel));
        EXPECT_EQ(Get(*c.box, OXAProperty_TfepInfoTfepAddress), Ip("10.0.0.9"));
        // The property for setting the destination is on by default, so address and port are
        // passed to the socket box as well.
        EXPECT_EQ(Get(*ip, OXAProperty_IPRemoteAddress), Ip("10.0.0.9"));
        EXPECT_EQ(Get(*ip, OXAProperty_IPRemotePort), 5190u);
        // The answer's reports come on the socket box's read thread, possibly before the
        // opening thread has reported the query as sent.
        auto progress = c.reports.Progress(c.box);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front(), OXAProgress_TfepInfoStarting);
        // Only the start has a fixed place. The rest is sorted and compared with a list in
        // ascending order of value.
        std::sort(progress.begin(), progress.end());
        EXPECT_EQ(progress, (std::vector<OxaInt>{OXAProgress_TfepInfoStarting, OXAProgress_TfepInfoQuerySent,
                                                 OXAProgress_TfepInfoIPResolved, OXAProgress_TfepInfoRouteReceived}));
        // Routes are only entered when asked for.
        EXPECT_TRUE(c.box->EnteredRoutes().empty());
        // The close forgets the address and the tunnel address it found.
        c.conduit->Close();
        EXPECT_EQ(Get(*c.box, OXAProperty_TfepInfoTfepAddress), 0u);
        EXPECT_EQ(Get(*c.box, OXAProperty_TfepInfoTunnelAddress), 0u);
        // The routes, unlike the addresses, outlast the close.
        EXPECT_EQ(c.box->Routes().size(), 1u);
    });
}

TEST_F(TfepInfoExchangeTest, AForeignAnswerIsIgnoredAndTheTriesGoOn) {
    InNamespace([&] {
        Responder responder({Header(0x0401) + Bytes({0}) + AddressRecord("10.6.6.6"), GoodAnswer()});
        ASSERT_TRUE(responder.Ok());
        InfoConduit c(m_core);
        ASSERT_EQ(c.conduit->Open(), OXAResult_NoError);
        EXPECT_EQ(responder.Queries().size(), 2u);
        EXPECT_EQ(Get(*c.box, OXAProperty_TfepInfoTfepAddress), Ip("10.0.0.9"));
        EXPECT_EQ(c.reports.Count(OXAResult_ProgressIndication, OXAProgress_TfepInfoQuerySent), 2u);
    });
}

TEST_F(TfepInfoExchangeTest, NoAnswerAfterAllTriesIsUnavailable) {
    InNamespace([&] {
        Responder responder({});
        ASSERT_TRUE(responder.Ok());
        // Two tries at the default timeout of 1, so the responder must have seen exactly two
        // requests once the open gives up.
        InfoConduit c(m_core, 2);
        EXPECT_EQ(c.conduit->Open(), OXAResult_TfepInfoUnavailable);
        EXPECT_EQ(responder.Queries().size(), 2u);
        EXPECT_EQ(c.conduit->GetState(), OXAObjectState_Closed);
    });
}

TEST_F(TfepInfoExchangeTest, AServerErrorStillEndsTheTries) {
    InNamespace([&] {
        Responder responder({Header() + Bytes({2})});
        ASSERT_TRUE(responder.Ok());
        InfoConduit c(m_core);
        // Any status from the tunnel counts as an answer, so the open succeeds after one try
        // although no address came. A caller has to look at the address, which stays 0, and not at
        // the result alone.
        EXPECT_EQ(c.conduit->Open(), OXAResult_NoError);
        EXPECT_EQ(responder.Queries().size(), 1u);
        EXPECT_EQ(Get(*c.box, OXAProperty_TfepInfoTfepAddress), 0u);
        EXPECT_EQ(Get(*c.box, OXAProperty_TfepInfoTfepPort), 13784u);  // the default
    });
}

TEST_F(TfepInfoExchangeTest, ACloseDuringTheQueryCancelsIt) {
    InNamespace([&] {
        Responder responder({});
        ASSERT_TRUE(responder.Ok());
        // With 45 tries the search would go on long after the close, so an early end can only come
        // from the cancellation.
        InfoConduit c(m_core, 45);
        c.conduit->SetProperty(OXAProperty_ConduitIsAsync, static_cast<OxaInt>(1));
        ASSERT_EQ(c.conduit->Open(), OXAResult_Executing);
        // Waits until a query is reported as sent; closing earlier might meet an open that had not
        // begun to ask.
        ASSERT_TRUE(c.reports.WaitFor(OXAResult_ProgressIndication, OXAProgress_TfepInfoQuerySent, 1, 10000));
        EXPECT_EQ(c.conduit->Close(), OXAResult_NoError);
        // The open thread reports how its open ended.
        ASSERT_TRUE(c.reports.WaitForAny(OXAResult_OperationCancelled, 1, 10000));
        EXPECT_LT(responder.Queries().size(), 45u);
    });
}

TEST_F(TfepInfoExchangeTest, OnlyHostRoutesInsideTheTunnelsNetworkAreEnteredAndRemovedAgain) {
    InNamespace([&] {
        const std::string answer = Header() + Bytes({0}) + RouteRecord(32, "10.0.0.77") +
                                   RouteRecord(24, "10.20.30.0") + RouteRecord(32, "10.5.5.5") +
                                   RouteRecord(0, "0.0.0.0") + RouteRecord(32, kTunnel) + RouteRecord(32, kLocal) +
                                   RouteRecord(32, "10.0.0.78");
        Responder responder({answer});
        ASSERT_TRUE(responder.Ok());
        // Held by pointer so that the box can be destroyed inside the test, while the namespace
        // and its route table can still be inspected.
        auto c = std::make_unique<InfoConduit>(m_core);
        // Type 16 becomes 20 in the box and asks for routes alone, so the request below has the
        // one tag 0x11.
        c->box->SetProperty(OXAProperty_TfepInfoQueryType, static_cast<OxaInt>(16));
        ASSERT_EQ(c->conduit->Open(), OXAResult_NoError);
        EXPECT_EQ(Hex(responder.Queries().at(0).bytes), "04 0B 00 0E 00 00 00 00 00 00 00 11 00 00");
        // The list keeps what the answer said, refused routes included; EnteredRoutes holds just
        // the two that reached the kernel.
        EXPECT_EQ(c->box->Routes().size(), 7u);
        const auto entered = c->box->EnteredRoutes();
        ASSERT_EQ(entered.size(), 2u);
        EXPECT_EQ(entered[0].destination, Ip("10.0.0.77"));
        EXPECT_EQ(entered[1].destination, Ip("10.0.0.78"));
        const std::string routes = Routes();
        // The gateway is the local address with the low bit of its last octet inverted.
        EXPECT_NE(routes.find("10.0.0.77 via 10.0.0.2 dev d0"), std::string::npos) << routes;
        EXPECT_NE(routes.find("10.0.0.78 via 10.0.0.2 dev d0"), std::string::npos) << routes;
        // The last two texts include " via" because the bare addresses may rightly appear
        // elsewhere in the list, for example as the source address of the network's own route.
        for (const char* refused : {"10.20.30.0", "10.5.5.5", "default", "10.0.0.1 via", "10.0.0.3 via"})
            EXPECT_EQ(routes.find(refused), std::string::npos) << refused << " in\n" << routes;
        // They stay after the close and go with the box.
        c->conduit->Close();
        EXPECT_NE(Routes().find("10.0.0.77 via"), std::string::npos);
        // Destroys the conduit and with it the box, whose destruction takes the entered routes out
        // of the kernel again.
        c.reset();
        const std::string after = Routes();
        EXPECT_EQ(after.find("10.0.0.77"), std::string::npos) << after;
        EXPECT_EQ(after.find("10.0.0.78"), std::string::npos) << after;
        // The network's own route was never the box's and stays.
        EXPECT_NE(after.find("10.0.0.0/24 dev d0"), std::string::npos) << after;
    });
}
