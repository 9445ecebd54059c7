// The front-end finder: the answer's records, the tunnel address, the port by service kind, and
// searches against a UDP front end of the test in a network namespace (answers, odd answers,
// silence, a close during the search).
#include "oxaBoxTfepFinder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaNames.h"
#include "tests/support/dns_lab.h"
#include "tests/support/netns.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns the address in network byte order, the form the box's address properties use, so
// expected and actual values compare without any conversion.
std::uint32_t Ip(const char* dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

TEST(TfepFinderWire, TheAddressRecordIsFoundWithinTheAnswer) {
    struct Case {
        const char* name;
        Bytes answer;
        bool found;
        const char* address;
    };
    // A record is a type byte, a length byte and that many data bytes. In the first case type 2
    // with length 3 fills bytes 0 to 4, so the walk resumes at byte 5, where type 1 with length 4
    // gives 10.11.12.13. In the sixth case length 0x20 claims 32 bytes of an 8-byte answer, so the
    // address pattern behind it must not be found.
    const Case cases[] = {
        {"a foreign record first", {0x02, 0x03, 0xAA, 0xBB, 0xCC, 0x01, 0x04, 10, 11, 12, 13}, true, "10.11.12.13"},
        {"the address record alone", {0x01, 0x04, 172, 16, 5, 9}, true, "172.16.5.9"},
        {"five bytes", {0x01, 0x04, 1, 2, 3}, false, ""},
        {"a record of type 1 with 3 bytes", {0x01, 0x03, 1, 2, 3, 0x09, 0x00}, false, ""},
        {"the address record cut short", {0x02, 0x00, 0x01, 0x04, 10, 11, 12}, false, ""},
        {"a foreign record longer than the answer", {0x02, 0x20, 0x01, 0x04, 10, 11, 12, 13}, false, ""},
        {"a last byte without its length", {0x02, 0x01, 0x00, 0x03, 0x00, 0x07}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t address = 0;
        EXPECT_EQ(OXABoxTfepFinder::FindTfepAddress(c.answer.data(), static_cast<std::uint32_t>(c.answer.size()), &address),
                  c.found);
        // After a miss only the return value is checked; the content of address is not part of
        // what this test fixes.
        if (c.found) {
            EXPECT_EQ(address, Ip(c.address));
        }
    }
}

// The box has no conduit and is never opened, so the values read here are the ones it is
// constructed with.
TEST(TfepFinderProperties, DefaultsAndAccess) {
    OXABoxTfepFinder box(nullptr);
    OxaInt value = 0;
    const std::pair<std::uint32_t, OxaInt> defaults[] = {
        {OXAProperty_TfepFinderQueryMaxRetries, 45}, {OXAProperty_TfepFinderQueryTimeout, 1},
        {OXAProperty_TfepFinderUdpQueryPort, 7427},  {OXAProperty_TfepFinderTunnelMask, Ip("255.255.255.0")},
        {OXAProperty_TfepFinderServiceKind, 0},       {OXAProperty_TfepFinderSetDestinationAddress, 1},
        {OXAProperty_TfepFinderTfepAddress, 0},
    };
    for (const auto& [id, expected] : defaults) {
        EXPECT_EQ(box.GetProperty(id, &value), OXAResult_NoError) << std::hex << id;
        EXPECT_EQ(value, expected) << std::hex << id;
    }
    // As long as no port was given or found, reading it is an error, whereas the unknown address
    // above simply reads as 0.
    EXPECT_EQ(box.GetProperty(OXAProperty_TfepFinderTfepPort, &value), OXAResult_PropertyNotGettable);
    EXPECT_EQ(box.SetProperty(OXAProperty_TfepFinderTfepAddress, static_cast<OxaInt>(1)), OXAResult_PropertyNotSettable);
    EXPECT_EQ(OXABoxTfepFinder::PortOfServiceKind(0), 13784u);
    EXPECT_EQ(OXABoxTfepFinder::PortOfServiceKind(1), 17672u);
    EXPECT_EQ(OXABoxTfepFinder::PortOfServiceKind(2), 5190u);
    // Starts at 9 to show that Read sets the length to 0. The base class, by contrast, leaves the
    // length as it was and returns Unimplemented.
    std::uint32_t length = 9;
    char buffer[9];
    EXPECT_EQ(box.Read(buffer, length), OXAResult_NoObjectsAvailable);
    EXPECT_EQ(length, 0u);
}

// The tunnel address is derived from the local address. With neither set there is nobody to ask,
// so the open fails before any search and the conduit ends up Closed.
TEST(TfepFinderProperties, WithoutALocalAddressThereIsNoTunnel) {
    OXACore* core = OXACore::Create();
    {
        // The inner scope destroys the conduit and its box before the core they were created with
        // is released.
        OXAConduit conduit(core);
        new OXABoxTfepFinder(&conduit);
        EXPECT_EQ(conduit.Open(), OXAResult_InvalidConfiguration);
        EXPECT_EQ(conduit.GetState(), OXAObjectState_Closed);
    }
    OXACore::Release(core);
}

// ---- against a front end of the test

constexpr const char* kLocal = "172.16.5.77";
constexpr const char* kTunnel = "172.16.5.1";

// The front end: a UDP socket on the tunnel address that answers each query as told.
class FrontEnd {
public:
    // Binds to 7427, the finder's default query port, so the tests need not set one. The socket
    // belongs to the network namespace of the constructing thread. The thread starts last, once
    // the descriptor it polls is in place; whether the bind worked is told by Ok().
    explicit FrontEnd(std::function<std::vector<Bytes>(const Bytes& query)> answer) : m_answer(std::move(answer)) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Ip(kTunnel);
        a.sin_port = htons(7427);
        m_ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        m_thread = std::thread([this] { Run(); });
    }
    // Run sees the flag after at most one 20 ms poll. The join comes before the close so that the
    // thread never polls a descriptor that is already closed.
    ~FrontEnd() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    bool Ok() const { return m_ok; }
    // Counts a query even when the answer function returned nothing to send, so silent front ends
    // can be checked as well.
    int Queries() const { return m_queries.load(); }
    std::string LastSender() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_sender;
    }
    Bytes LastQuery() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_query;
    }

private:
    void Run() {
        while (!m_stop) {
            // The 20 ms limit is what lets the loop notice m_stop when no query arrives.
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            std::uint8_t buffer[600];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
            if (n < 0) continue;
            const Bytes query(buffer, buffer + n);
            {
                // Held just for copying the sender and the query, not while the answer function
                // runs or the answers are sent.
                std::lock_guard<std::mutex> l(m_lock);
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                m_sender = text;
                m_query = query;
            }
            // One query can draw several datagrams, sent in the order of the vector; an empty
            // vector means silence.
            for (const Bytes& answer : m_answer(query))
                ::sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
            // Raised last, so whoever sees the new count knows that the query was recorded and its
            // answers were handed to the kernel.
            ++m_queries;
        }
    }

    std::function<std::vector<Bytes>(const Bytes&)> m_answer;
    int m_fd = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_queries{0};
    // Guards m_sender and m_query, which the serving thread writes and the test's thread reads.
    std::mutex m_lock;
    std::string m_sender;
    Bytes m_query;
    std::thread m_thread;
};

// Collects the finder's progress reports in order of arrival. progress[i] and threads[i] describe
// the same report, and lock guards both vectors because reports can arrive on more than one
// thread.
struct Reports {
    std::mutex lock;
    std::vector<OxaInt> progress;
    std::vector<std::thread::id> threads;
    // Called with each progress value on the reporting thread, after it was recorded.
    std::function<void(OxaInt)> onProgress;
    // The conduit takes the callback as an integer property, so this has to be a static function;
    // the object reaches it through refCon, which Finder sets to the address of its Reports.
    static void Callback(OXAConduit*, OXABox*, std::uint32_t, OXAResult result, OxaInt value, OxaInt refCon) {
        // Drops other results and progress values outside this range, so that the tests can
        // compare the recorded list as a whole.
        if (result != OXAResult_ProgressIndication || value < 0x04008001 || value > 0x04008003) return;
        auto* self = reinterpret_cast<Reports*>(refCon);
        {
            // The lock ends with this block, before onProgress runs. A hook may block for seconds,
            // and reports from other threads must still get through meanwhile.
            std::lock_guard<std::mutex> l(self->lock);
            self->progress.push_back(value);
            self->threads.push_back(std::this_thread::get_id());
        }
        if (self->onProgress) self->onProgress(value);
    }
};

// Waits until the kernel of the calling thread's namespace has refused more UDP datagrams than
// `before` (each refusal goes back as an ICMP port unreachable).
bool RefusedSince(long before) {
    // The deadline only bounds a failing run; otherwise the loop ends as soon as the counter
    // moves. The caller must read its starting count before the query goes out, or a quick refusal
    // is missed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mivtest::RefusedUdpDatagrams() <= before)
        if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
}

// Gives each test a network namespace in which one dummy interface carries both the finder's
// address and the front end's, so queries and answers stay inside it. Finders have to be used in a
// thread of that namespace, hence the RunInThread bodies.
class TfepFinderLive : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
        m_ns = std::make_unique<mivtest::NetNamespace>();
        ASSERT_TRUE(m_ns->Ok()) << m_ns->Error();
        ASSERT_TRUE(m_ns->AddDummy("d0", std::string(kLocal) + "/24"));
        ASSERT_TRUE(m_ns->AddAddress("d0", std::string(kTunnel) + "/24"));
        // Created last: after a skip or a failed step above m_core is still null, which TearDown
        // checks for.
        m_core = OXACore::Create();
    }
    void TearDown() override {
        // Stops the front end's thread and closes its socket before the namespace is dropped.
        m_frontEnd.reset();
        m_ns.reset();
        if (m_core) OXACore::Release(m_core);
    }
    // Creates the front end in a thread of the namespace, because a socket stays in the namespace
    // of the thread that opened it. It also works from inside a running search, as the test of the
    // refused try shows.
    void Serve(std::function<std::vector<Bytes>(const Bytes&)> answer) {
        m_ns->RunInThread([&] { m_frontEnd = std::make_unique<FrontEnd>(answer); });
        ASSERT_TRUE(m_frontEnd && m_frontEnd->Ok());
    }
    // A conduit with the finder alone, as the connect test's conduit C.
    struct Finder {
        // The box joins the conduit through its constructor, so conduit has to be initialised
        // first, which its place before box among the members ensures.
        explicit Finder(OXACore* core) : conduit(core), box(new OXABoxTfepFinder(&conduit)) {
            conduit.SetProperty(OXAProperty_ConduitRefCon, reinterpret_cast<OxaInt>(&reports));
            conduit.SetProperty(OXAProperty_ConduitCallback, reinterpret_cast<OxaInt>(&Reports::Callback));
            box->SetProperty(OXAProperty_TfepFinderLocalAddress, static_cast<OxaInt>(Ip(kLocal)));
        }
        // Closes while reports is still alive. Members are destroyed in reverse order, so reports
        // goes before conduit.
        ~Finder() { conduit.Close(); }
        // Asks the conduit, not the box, so the property also has to be reachable through the
        // conduit. The result is not checked: a failed read shows up as 0.
        OxaInt Get(std::uint32_t id) {
            OxaInt value = 0;
            conduit.GetProperty(id, &value);
            return value;
        }
        OXAConduit conduit;
        OXABoxTfepFinder* box;
        Reports reports;
    };

    std::unique_ptr<mivtest::NetNamespace> m_ns;
    std::unique_ptr<FrontEnd> m_frontEnd;
    OXACore* m_core = nullptr;
};

TEST_F(TfepFinderLive, TheFrontEndsAnswerGivesItsAddressAndThePortOfTheKind) {
    Serve([](const Bytes&) { return std::vector<Bytes>{{0x02, 0x03, 0xAA, 0xBB, 0xCC, 0x01, 0x04, 10, 11, 12, 13}}; });
    ASSERT_TRUE(m_ns->RunInThread([&] {
        for (std::uint32_t kind : {0u, 1u, 2u}) {
            SCOPED_TRACE(kind);
            // A fresh finder for each kind; its destructor closes the conduit before the next one
            // opens.
            Finder f(m_core);
            f.box->SetProperty(OXAProperty_TfepFinderServiceKind, static_cast<OxaInt>(kind));
            ASSERT_EQ(f.conduit.Open(), OXAResult_NoError);
            EXPECT_EQ(f.Get(OXAProperty_TfepFinderTfepAddress), Ip("10.11.12.13"));
            EXPECT_EQ(f.Get(OXAProperty_TfepFinderTfepPort), OXABoxTfepFinder::PortOfServiceKind(kind));
            EXPECT_EQ(f.Get(OXAProperty_TfepFinderTunnelAddress), Ip(kTunnel));
            std::lock_guard<std::mutex> l(f.reports.lock);
            ASSERT_EQ(f.reports.progress.size(), 3u);
            // The address is reported on the socket box's read thread, which may be quicker than
            // the opener's report of the query; the rest on the opener's thread.
            for (std::size_t i = 0; i < 3; ++i) {
                // Only the resolved report comes from a foreign thread, so "same thread" must be
                // true exactly when the report is not the resolved one.
                const bool resolved = f.reports.progress[i] == OXAProgress_TfepFinderIPResolved;
                EXPECT_EQ(f.reports.threads[i] == std::this_thread::get_id(), !resolved) << i;
            }
            EXPECT_EQ(f.reports.progress[0], OXAProgress_TfepFinderStarting);
            // The order of the last two reports is open, so they are sorted and compared with a
            // list in ascending order of value.
            std::vector<OxaInt> rest(f.reports.progress.begin() + 1, f.reports.progress.end());
            std::sort(rest.begin(), rest.end());
            EXPECT_EQ(rest, (std::vector<OxaInt>{OXAProgress_TfepFinderQuerySent, OXAProgress_TfepFinderIPResolved}));
        }
    }));
    // The query is a record of type 1 without data, from the local address to host 1 of its /24.
    EXPECT_EQ(m_frontEnd->LastQuery(), (Bytes{0x01, 0x00}));
    EXPECT_EQ(m_frontEnd->LastSender(), kLocal);
}

TEST_F(TfepFinderLive, APortGivenBeforeTheOpenIsKeptAndTheCloseForgetsTheAddress) {
    Serve([](const Bytes&) { return std::vector<Bytes>{{0x01, 0x04, 10, 0, 0, 9}}; });
    ASSERT_TRUE(m_ns->RunInThread([&] {
        Finder f(m_core);
        EXPECT_EQ(f.box->SetProperty(OXAProperty_TfepFinderTfepPort, static_cast<OxaInt>(443)), OXAResult_NoError);
        ASSERT_EQ(f.conduit.Open(), OXAResult_NoError);
        // Kind 0 would have given 13784; the port set beforehand wins over it.
        EXPECT_EQ(f.Get(OXAProperty_TfepFinderTfepPort), 443u);
        // With the conduit open the port can no longer be changed.
        EXPECT_EQ(f.box->SetProperty(OXAProperty_TfepFinderTfepPort, static_cast<OxaInt>(1)), OXAResult_PropertyNotSettable);
        EXPECT_EQ(f.conduit.Close(), OXAResult_NoError);
        EXPECT_EQ(f.Get(OXAProperty_TfepFinderTfepAddress), 0u);
        EXPECT_EQ(f.Get(OXAProperty_TfepFinderTunnelAddress), 0u);  // computed, not given
    }));
}

// Answers without an address are passed over: the search goes on with the next try.
TEST_F(TfepFinderLive, AnswersWithoutAnAddressArePassedOver) {
    // None of the three datagrams yields an address: the first claims four data bytes and has
    // three, the second claims 16 and has four, and the third is 700 bytes of 0x02.
    Serve([](const Bytes&) {
        return std::vector<Bytes>{{0x01, 0x04, 1, 2, 3},                      // five bytes
                                  {0x02, 0x10, 0x01, 0x04, 10, 0, 0, 9},       // a record past the end
                                  Bytes(700, 0x02)};                           // longer than any answer
    });
    ASSERT_TRUE(m_ns->RunInThread([&] {
        Finder f(m_core);
        f.box->SetProperty(OXAProperty_TfepFinderQueryMaxRetries, static_cast<OxaInt>(3));
        EXPECT_EQ(f.conduit.Open(), OXAResult_TfepFinderUnavailable);
        std::lock_guard<std::mutex> l(f.reports.lock);
        // One start and one report for each of the three tries, with no resolved report.
        EXPECT_EQ(f.reports.progress, (std::vector<OxaInt>{OXAProgress_TfepFinderStarting, OXAProgress_TfepFinderQuerySent,
                                                           OXAProgress_TfepFinderQuerySent, OXAProgress_TfepFinderQuerySent}));
    }));
    EXPECT_EQ(m_frontEnd->Queries(), 3);
}

// The first try is refused (nothing listens yet: the kernel answers with ICMP port unreachable),
// which ends it at once; the next try goes out on a new inner conduit and hears the front end
// that has come up meanwhile. A try waits 10 s here: only the refusal can end the first one soon.
TEST_F(TfepFinderLive, ARefusedTryEndsAtOnceAndTheNextOneHears) {
    std::chrono::steady_clock::duration took{};
    ASSERT_TRUE(m_ns->RunInThread([&] {
        Finder f(m_core);
        f.box->SetProperty(OXAProperty_TfepFinderQueryTimeout, static_cast<OxaInt>(10));
        f.box->SetProperty(OXAProperty_TfepFinderQueryMaxRetries, static_cast<OxaInt>(3));
        // Read before the open, so that the refusal of the very first query is counted too.
        const long refusedBefore = mivtest::RefusedUdpDatagrams();
        std::atomic<int> sent{0};
        // Runs on the opener's thread right after it reports a query as sent, so the search stands
        // still until the hook returns.
        f.reports.onProgress = [&](OxaInt value) {
            // sent goes up only for QuerySent reports, thanks to the short circuit, so just the
            // first of them gets past this line.
            if (value != OXAProgress_TfepFinderQuerySent || sent++ != 0) return;
            // The first query was refused before anyone listens: now the front end comes up.
            EXPECT_TRUE(RefusedSince(refusedBefore));
            // Returns once the socket is bound, so the second try is sure to find a listener.
            Serve([](const Bytes&) { return std::vector<Bytes>{{0x01, 0x04, 10, 11, 12, 13}}; });
        };
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(f.conduit.Open(), OXAResult_NoError);
        took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(f.Get(OXAProperty_TfepFinderTfepAddress), Ip("10.11.12.13"));
        std::lock_guard<std::mutex> l(f.reports.lock);
        EXPECT_EQ(f.reports.progress, (std::vector<OxaInt>{OXAProgress_TfepFinderStarting, OXAProgress_TfepFinderQuerySent,
                                                           OXAProgress_TfepFinderQuerySent,
                                                           OXAProgress_TfepFinderIPResolved}));
        // Exactly one refusal: the second query reached a bound port.
        EXPECT_EQ(mivtest::RefusedUdpDatagrams() - refusedBefore, 1);
    }));
    EXPECT_EQ(m_frontEnd->Queries(), 1);
    // Kept in the test's record for information; no limit is checked, so a slow machine does not
    // fail the test.
    RecordProperty("search_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// A front end that refuses every try: each try ends at once, all of them are made, and the
// search ends with the refusal's result.
TEST_F(TfepFinderLive, AFrontEndThatRefusesEveryTryEndsTheSearchWithTheRefusal) {
    // Serve is not called here, so nothing is bound to the query port and the kernel refuses each
    // query.
    ASSERT_TRUE(m_ns->RunInThread([&] {
        Finder f(m_core);
        f.box->SetProperty(OXAProperty_TfepFinderQueryTimeout, static_cast<OxaInt>(10));
        f.box->SetProperty(OXAProperty_TfepFinderQueryMaxRetries, static_cast<OxaInt>(3));
        const long refusedBefore = mivtest::RefusedUdpDatagrams();
        // A search that meets silence or odd answers ends as unavailable; one whose tries are
        // refused passes on the reset instead.
        EXPECT_EQ(f.conduit.Open(), OXAResult_IPCircuitReset);
        std::lock_guard<std::mutex> l(f.reports.lock);
        EXPECT_EQ(f.reports.progress, (std::vector<OxaInt>{OXAProgress_TfepFinderStarting, OXAProgress_TfepFinderQuerySent,
                                                           OXAProgress_TfepFinderQuerySent, OXAProgress_TfepFinderQuerySent}));
        EXPECT_EQ(mivtest::RefusedUdpDatagrams() - refusedBefore, 3);
    }));
}

// An answer that comes after odd ones still counts: the odd ones block nothing.
TEST_F(TfepFinderLive, AGoodAnswerAfterOddOnesIsTaken) {
    std::atomic<int> calls{0};
    Serve([&calls](const Bytes&) {
        // The first query draws only odd answers. The second one gets the address, which is why
        // the front end must have seen two queries at the end.
        if (calls++ == 0) return std::vector<Bytes>{Bytes(700, 0x02), {0x01, 0x04, 1, 2, 3}};
        return std::vector<Bytes>{{0x01, 0x04, 10, 0, 0, 7}};
    });
    ASSERT_TRUE(m_ns->RunInThread([&] {
        Finder f(m_core);
        ASSERT_EQ(f.conduit.Open(), OXAResult_NoError);
        EXPECT_EQ(f.Get(OXAProperty_TfepFinderTfepAddress), Ip("10.0.0.7"));
    }));
    EXPECT_EQ(m_frontEnd->Queries(), 2);
}

// A close from another thread ends the search.
TEST_F(TfepFinderLive, ACloseEndsTheSearch) {
    Serve([](const Bytes&) { return std::vector<Bytes>{}; });
    ASSERT_TRUE(m_ns->RunInThread([&] {
        Finder f(m_core);
        // Makes Open return Executing while the search runs on another thread, leaving this one
        // free to close.
        f.conduit.SetProperty(OXAProperty_ConduitIsAsync, static_cast<OxaInt>(1));
        ASSERT_EQ(f.conduit.Open(), OXAResult_Executing);
        while (m_frontEnd->Queries() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The wait above makes sure that a query is out, so this close falls into a running
        // search.
        EXPECT_EQ(f.conduit.Close(), OXAResult_NoError);
        EXPECT_EQ(f.conduit.GetState(), OXAObjectState_Closed);
        EXPECT_EQ(f.Get(OXAProperty_TfepFinderTfepAddress), 0u);
    }));
    // The default allows 45 tries, so a count still at 1 shows that the close stopped the search
    // during the first.
    EXPECT_EQ(m_frontEnd->Queries(), 1);
}

// A tunnel address given is asked whatever the local address.
TEST_F(TfepFinderLive, AGivenTunnelAddressIsAsked) {
    Serve([](const Bytes&) { return std::vector<Bytes>{{0x01, 0x04, 10, 0, 0, 5}}; });
    ASSERT_TRUE(m_ns->RunInThread([&] {
        Finder f(m_core);
        // With the local address at 0 no tunnel address can be computed, so the given one must be
        // what is asked.
        f.box->SetProperty(OXAProperty_TfepFinderLocalAddress, static_cast<OxaInt>(0));
        f.box->SetProperty(OXAProperty_TfepFinderTunnelAddress, static_cast<OxaInt>(Ip(kTunnel)));
        ASSERT_EQ(f.conduit.Open(), OXAResult_NoError);
        EXPECT_EQ(f.Get(OXAProperty_TfepFinderTfepAddress), Ip("10.0.0.5"));
        f.conduit.Close();
        EXPECT_EQ(f.Get(OXAProperty_TfepFinderTunnelAddress), Ip(kTunnel));  // given: kept
    }));
}

}  // namespace
