// The DNS finder box and the DNS query of the connect test: the query on the wire, the answer
// parser against crafted and hostile answers, and look-ups against real dnsmasq (and a server
// that never answers) in a network namespace of the test.
#include "oxaBoxDNSFinder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DnsQueryWin32.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaNames.h"
#include "tests/support/dns_lab.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Answer = OXABoxDNSFinder::Answer;

constexpr const char* kHere = "10.78.0.1";      // dnsmasq
constexpr const char* kSilent = "10.78.0.2";    // swallows every query
constexpr const char* kSecond = "10.78.0.3";    // a second dnsmasq
constexpr const char* kRefusing = "10.78.0.4";  // nothing listens: the kernel refuses each query
constexpr const char* kHeld = "10.78.0.5";      // answers when the test lets it

std::uint32_t Ip(const char* dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

// ---- crafted answers

Bytes Name(const std::string& dotted) {
    Bytes out;
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t end = dotted.find('.', start);
        if (end == std::string::npos) end = dotted.size();
        out.push_back(static_cast<std::uint8_t>(end - start));
        out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(end));
        start = end + 1;
    }
    out.push_back(0);
    return out;
}

void Word(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

Bytes Record(const Bytes& owner, std::uint16_t type, const Bytes& data, std::uint16_t klass = 1) {
    Bytes r = owner;
    Word(r, type);
    Word(r, klass);
    r.insert(r.end(), {0, 0, 0x0E, 0x10});  // time to live
    Word(r, static_cast<std::uint16_t>(data.size()));
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// A response to the query: its identifier and question, the flags and records given.
Bytes Response(const OXABoxDNSFinder::Query& query, std::uint16_t answers, const std::vector<Bytes>& records,
               std::uint8_t rcode = 0) {
    Bytes b(query.bytes, query.bytes + query.length);
    b[2] = 0x81;  // response, recursion desired
    b[3] = static_cast<std::uint8_t>(0x80 | rcode);
    b[6] = static_cast<std::uint8_t>(answers >> 8);
    b[7] = static_cast<std::uint8_t>(answers & 0xFF);
    for (const Bytes& r : records) b.insert(b.end(), r.begin(), r.end());
    return b;
}

const Bytes kAt12 = {0xC0, 0x0C};  // a pointer to the question's name

Answer Parse(const Bytes& answer, const OXABoxDNSFinder::Query& query, std::uint32_t* address) {
    return OXABoxDNSFinder::ParseAnswer(answer.data(), static_cast<std::uint32_t>(answer.size()), query, address);
}

TEST(DnsFinderWire, TheQueryAsksForOneAddressWithRecursion) {
    OXABoxDNSFinder::Query query;
    ASSERT_TRUE(OXABoxDNSFinder::BuildQuery("www.vekaro.de", query));
    const Bytes name = Name("www.vekaro.de");
    ASSERT_EQ(query.length, 16 + name.size());
    EXPECT_EQ(query.bytes[0], query.id & 0xFF);  // low byte first
    EXPECT_EQ(query.bytes[1], query.id >> 8);
    EXPECT_EQ(Bytes(query.bytes + 2, query.bytes + 12), (Bytes{0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(query.bytes + 12, query.bytes + 12 + name.size()), name);
    EXPECT_EQ(Bytes(query.bytes + 12 + name.size(), query.bytes + query.length), (Bytes{0, 1, 0, 1}));

    // Every label goes out, also one that begins with a digit; a full name's root dot is dropped.
    ASSERT_TRUE(OXABoxDNSFinder::BuildQuery("mail.1example.de.", query));
    EXPECT_EQ(Bytes(query.bytes + 12, query.bytes + query.length - 4), Name("mail.1example.de"));

    for (const char* bad : {"", ".", "a..b", "a b.de", "tab\t.de", ".lead.de"}) EXPECT_FALSE(OXABoxDNSFinder::BuildQuery(bad, query)) << bad;
    EXPECT_FALSE(OXABoxDNSFinder::BuildQuery((std::string(64, 'a') + ".de").c_str(), query));  // label over 63
    std::string longName;
    while (longName.size() < 260) longName += "abcdefghi.";
    EXPECT_FALSE(OXABoxDNSFinder::BuildQuery(longName.c_str(), query));
    EXPECT_TRUE(OXABoxDNSFinder::BuildQuery((std::string(63, 'a') + ".de").c_str(), query));
}

TEST(DnsFinderWire, IdentifiersAreUnguessableAndNeverZero) {
    std::set<std::uint16_t> seen;
    for (int i = 0; i < 200; ++i) {
        OXABoxDNSFinder::Query query;
        ASSERT_TRUE(OXABoxDNSFinder::BuildQuery("a.de", query));
        EXPECT_GE(query.id, 1);
        EXPECT_LE(query.id, 65534);
        seen.insert(query.id);
    }
    EXPECT_GT(seen.size(), 190u);  // two queries of one second no longer share one
}

TEST(DnsFinderWire, AnswersAreReadAsTheyMustBe) {
    OXABoxDNSFinder::Query query;
    ASSERT_TRUE(OXABoxDNSFinder::BuildQuery("www.vekaro.de", query));
    const Bytes a = {10, 1, 2, 3};
    const Bytes other = {10, 9, 9, 9};
    const Bytes cname = Name("edge.cdn.example");

    struct Case {
        const char* name;
        Bytes answer;
        Answer expected;
        Bytes address;
    };
    Bytes wrongId = Response(query, 1, {Record(kAt12, 1, a)});
    wrongId[0] ^= 0x55;
    Bytes notResponse = Response(query, 1, {Record(kAt12, 1, a)});
    notResponse[2] &= 0x7F;
    Bytes twoQuestions = Response(query, 1, {Record(kAt12, 1, a)});
    twoQuestions[5] = 2;
    OXABoxDNSFinder::Query otherQuery;
    ASSERT_TRUE(OXABoxDNSFinder::BuildQuery("evil.example", otherQuery));
    Bytes otherQuestion = Response(otherQuery, 1, {Record(kAt12, 1, a)});
    otherQuestion[0] = query.bytes[0];
    otherQuestion[1] = query.bytes[1];
    Bytes upperCase = Response(query, 1, {Record(kAt12, 1, a)});
    upperCase[13] = 'W';  // names compare without case

    // label "www" then a pointer to "vekaro.de" in the question (offset 16)
    const Bytes labelThenPointer = {3, 'w', 'w', 'w', 0xC0, 16};
    Bytes loop = Response(query, 1, {});
    const auto loopAt = static_cast<std::uint8_t>(loop.size());
    loop.insert(loop.end(), {0xC0, loopAt});  // points at itself
    const Bytes rest = Record(Bytes{}, 1, a);
    loop.insert(loop.end(), rest.begin() + 0, rest.end());
    Bytes forward = Response(query, 1, {});
    forward.insert(forward.end(), {0xC0, static_cast<std::uint8_t>(forward.size() + 2)});
    const Bytes forwardRest = Record(Name("www.vekaro.de"), 1, a);
    forward.insert(forward.end(), forwardRest.begin(), forwardRest.end());
    Bytes pastEnd = Response(query, 1, {Record({0xC1, 0xFF}, 1, a)});
    Bytes truncatedHeader = Response(query, 1, {Record(kAt12, 1, a)});
    truncatedHeader.resize(truncatedHeader.size() - 8);
    Bytes dataPastEnd = Response(query, 1, {Record(kAt12, 1, a)});
    dataPastEnd.pop_back();
    Bytes longLabel = Response(query, 1, {});
    longLabel.push_back(63);
    longLabel.insert(longLabel.end(), 10, 'x');  // the label leaves the answer

    const Case cases[] = {
        {"an A record", Response(query, 1, {Record(kAt12, 1, a)}), Answer::Address, a},
        {"the name spelt out", Response(query, 1, {Record(Name("www.vekaro.de"), 1, a)}), Answer::Address, a},
        {"a label then a pointer", Response(query, 1, {Record(labelThenPointer, 1, a)}), Answer::Address, a},
        {"a CNAME, then the A record of its target",
         Response(query, 2, {Record(kAt12, 5, cname), Record(cname, 1, a)}), Answer::Address, a},
        {"other types first", Response(query, 2, {Record(kAt12, 28, Bytes(16, 1)), Record(kAt12, 1, a)}),
         Answer::Address, a},
        {"an A record of another name first",
         Response(query, 2, {Record(Name("other.example"), 1, other), Record(kAt12, 1, a)}), Answer::Address, a},
        {"an A record of another class", Response(query, 1, {Record(kAt12, 1, a, 3)}), Answer::Ignored, {}},
        {"an A record of five bytes", Response(query, 1, {Record(kAt12, 1, {1, 2, 3, 4, 5})}), Answer::Ignored, {}},
        {"names compare without case", upperCase, Answer::Address, a},
        {"another identifier", wrongId, Answer::Ignored, {}},
        {"a query, not a response", notResponse, Answer::Ignored, {}},
        {"two questions", twoQuestions, Answer::Ignored, {}},
        {"another question", otherQuestion, Answer::Ignored, {}},
        {"no such name", Response(query, 0, {}, 3), Answer::NameError, {}},
        {"no address for the name", Response(query, 0, {}, 0), Answer::NameError, {}},
        {"refused", Response(query, 0, {}, 5), Answer::ServerError, {}},
        {"server failure", Response(query, 0, {}, 2), Answer::ServerError, {}},
        {"a pointer to itself", loop, Answer::Ignored, {}},
        {"a pointer forward", forward, Answer::Ignored, {}},
        {"a pointer past the end", pastEnd, Answer::Ignored, {}},
        {"a record header cut short", truncatedHeader, Answer::Ignored, {}},
        {"record data past the end", dataPastEnd, Answer::Ignored, {}},
        {"a label past the end", longLabel, Answer::Ignored, {}},
        {"only the header", Bytes(query.bytes, query.bytes + 12), Answer::Ignored, {}},
        {"empty", Bytes{}, Answer::Ignored, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t address = 0;
        EXPECT_EQ(Parse(c.answer, query, &address), c.expected);
        if (c.expected == Answer::Address) {
            std::uint32_t expected;
            std::memcpy(&expected, c.address.data(), 4);
            EXPECT_EQ(address, expected);
        }
    }
}

TEST(DnsFinderWire, NamesAreReadWithinTheirBounds) {
    // "a.b" at 0, then "c" and a pointer to it at 5, then a chain of pointers each to the one before.
    Bytes msg = {1, 'a', 1, 'b', 0, 1, 'c', 0xC0, 0};
    std::uint32_t at = 5;
    std::string text;
    ASSERT_TRUE(OXABoxDNSFinder::GetName(msg.data(), static_cast<std::uint32_t>(msg.size()), at, text));
    EXPECT_EQ(text, "c.a.b");
    EXPECT_EQ(at, 9u);  // behind the first pointer
    for (int i = 0; i < 200; ++i) {
        const auto previous = static_cast<std::uint16_t>(msg.size() - 2);
        msg.push_back(static_cast<std::uint8_t>(0xC0 | previous >> 8));
        msg.push_back(static_cast<std::uint8_t>(previous & 0xFF));
    }
    at = static_cast<std::uint32_t>(msg.size() - 2);
    EXPECT_FALSE(OXABoxDNSFinder::GetName(msg.data(), static_cast<std::uint32_t>(msg.size()), at, text))
        << "more pointers than a name may have";

    // A name of more than 255 bytes.
    Bytes big;
    for (int i = 0; i < 5; ++i) {
        big.push_back(60);
        big.insert(big.end(), 60, 'x');
    }
    big.push_back(0);
    at = 0;
    EXPECT_FALSE(OXABoxDNSFinder::GetName(big.data(), static_cast<std::uint32_t>(big.size()), at, text));

    // Bytes no host name has are not taken for another name.
    const Bytes odd = {3, 'a', '.', 'b', 0};
    at = 0;
    bool exact = true;
    ASSERT_TRUE(OXABoxDNSFinder::GetName(odd.data(), static_cast<std::uint32_t>(odd.size()), at, text, &exact));
    EXPECT_FALSE(exact);
    EXPECT_EQ(text, "a?b");
}

TEST(DnsFinderProperties, TheBoxKeepsWhatItIsGiven) {
    OXABoxDNSFinder box(nullptr);
    OxaInt value = 1;
    EXPECT_EQ(box.SetProperty(OXAProperty_DNSFinderPeerDNS1, static_cast<OxaInt>(Ip("10.0.0.53"))), OXAResult_NoError);
    EXPECT_EQ(box.GetProperty(OXAProperty_DNSFinderPeerDNS1, &value), OXAResult_NoError);
    EXPECT_EQ(value, Ip("10.0.0.53"));
    EXPECT_EQ(box.SetProperty(OXAProperty_DNSFinderServiceHostname, "www.vekaro.de"), OXAResult_NoError);
    char text[OXAPropertyStringSize] = {};
    EXPECT_EQ(box.GetProperty(OXAProperty_DNSFinderServiceHostname, text), OXAResult_NoError);
    EXPECT_STREQ(text, "www.vekaro.de");
    EXPECT_EQ(box.GetProperty(OXAProperty_DNSFinderSetDestinationAddress, &value), OXAResult_NoError);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(box.GetProperty(OXAProperty_DNSFinderPeerFound, &value), OXAResult_NoError);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(box.SetProperty(OXAProperty_DNSFinderTfepAddress, static_cast<OxaInt>(Ip("10.0.0.9"))), OXAResult_NoError);
    EXPECT_EQ(box.GetProperty(OXAProperty_DNSFinderTfepAddress, &value), OXAResult_NoError);
    EXPECT_EQ(value, Ip("10.0.0.9"));
    // Tries and wait are fixed: not served.
    EXPECT_EQ(box.GetProperty(OXAProperty_DNSFinderQueryMaxRetries, &value), OXAResult_UnknownProperty);
    std::uint32_t length = 4;
    char buffer[4];
    EXPECT_EQ(box.Read(buffer, length), OXAResult_Unimplemented);
    EXPECT_EQ(box.Write(buffer, 4), OXAResult_Unimplemented);
}

// ---- against real peers

// Whether a UDP socket of the calling thread's network namespace is connected to address:port.
bool UdpSocketConnectedTo(const char* address, std::uint16_t port) {
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", Ip(address), port);
    std::ifstream udp("/proc/thread-self/net/udp");
    std::string line;
    std::getline(udp, line);  // the heading
    while (std::getline(udp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote;
        if (fields >> slot >> local >> remote && remote == wanted) return true;
    }
    return false;
}

// A UDP server that answers every A question with one address, but holds its answers until
// `mayAnswer` holds (asked on its own thread, made in the namespace of the thread that makes it).
class HeldServer {
public:
    HeldServer(const char* address, const char* answer, std::function<bool()> mayAnswer)
        : m_mayAnswer(std::move(mayAnswer)) {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Ip(address);
        a.sin_port = htons(53);
        m_ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        const std::uint32_t found = Ip(answer);
        m_thread = std::thread([this, found] {
            std::vector<std::pair<sockaddr_in, Bytes>> held;
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 5) < 0) break;
                std::uint8_t b[512];
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = (p.revents & POLLIN)
                                      ? ::recvfrom(m_fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fromLength)
                                      : -1;
                if (n > 0) {
                    ++m_received;
                    held.emplace_back(from, Bytes(b, b + n));
                }
                if (held.empty() || !m_mayAnswer()) continue;
                for (const auto& [to, bytes] : held) {
                    OXABoxDNSFinder::Query query;
                    std::memcpy(query.bytes, bytes.data(), bytes.size());
                    query.length = static_cast<std::uint32_t>(bytes.size());
                    Bytes address(4);
                    std::memcpy(address.data(), &found, 4);
                    const Bytes answer = Response(query, 1, {Record(kAt12, 1, address)});
                    if (::sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                 sizeof to) > 0)
                        ++m_answered;
                }
                held.clear();
            }
        });
    }
    ~HeldServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    bool Ok() const { return m_ok; }
    int Received() const { return m_received.load(); }
    int Answered() const { return m_answered.load(); }

private:
    std::function<bool()> m_mayAnswer;
    int m_fd = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_received{0};
    std::atomic<int> m_answered{0};
    std::thread m_thread;
};

// A UDP socket that takes every datagram and answers none, counting them.
class SilentServer : public HeldServer {
public:
    explicit SilentServer(const char* address) : HeldServer(address, "0.0.0.0", [] { return false; }) {}
    int Count() const { return Received(); }
};

// What reaches a conduit's user.
struct Progress {
    std::mutex lock;
    std::vector<OxaInt> values;
    std::vector<std::thread::id> threads;
    static void Callback(OXAConduit*, OXABox*, std::uint32_t, OXAResult result, OxaInt value, OxaInt refCon) {
        auto* self = reinterpret_cast<Progress*>(refCon);
        if (result != OXAResult_ProgressIndication || value < 0x04008501 || value > 0x04008503) return;
        std::lock_guard<std::mutex> l(self->lock);
        self->values.push_back(value);
        self->threads.push_back(std::this_thread::get_id());
    }
    std::vector<OxaInt> Values() {
        std::lock_guard<std::mutex> l(lock);
        return values;
    }
};

class DnsFinderLive : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
        if (mivtest::FindProgram("dnsmasq").empty()) GTEST_SKIP() << "dnsmasq is not installed";
        m_ns = std::make_unique<mivtest::NetNamespace>();
        ASSERT_TRUE(m_ns->Ok()) << m_ns->Error();
        ASSERT_TRUE(m_ns->AddDummy("d0", std::string(kHere) + "/24"));
        ASSERT_TRUE(m_ns->AddAddress("d0", std::string(kSilent) + "/24"));
        ASSERT_TRUE(m_ns->AddAddress("d0", std::string(kSecond) + "/24"));
        ASSERT_TRUE(m_ns->AddAddress("d0", std::string(kRefusing) + "/24"));
        ASSERT_TRUE(m_ns->AddAddress("d0", std::string(kHeld) + "/24"));
        m_here = std::make_unique<mivtest::Dnsmasq>(
            *m_ns, kHere,
            std::vector<std::string>{"--local=/mivtest/", "--host-record=www.mivtest,10.78.1.1",
                                     "--host-record=edge.cdn.mivtest,10.78.1.2", "--cname=alias.mivtest,edge.cdn.mivtest",
                                     "--host-record=dns.mivtest,10.78.0.1", "--host-record=frontend.mivtest,10.78.1.9"});
        ASSERT_TRUE(m_here->Ok());
        m_second = std::make_unique<mivtest::Dnsmasq>(
            *m_ns, kSecond,
            std::vector<std::string>{"--local=/mivtest/", "--host-record=www.mivtest,10.78.2.1",
                                     "--host-record=second.mivtest,10.78.2.2"});
        ASSERT_TRUE(m_second->Ok());
        m_core = OXACore::Create();
        ASSERT_NE(m_core, nullptr);
    }
    void TearDown() override {
        m_here.reset();
        m_second.reset();
        m_ns.reset();
        if (m_core) OXACore::Release(m_core);
        DnsQuery::SetNetworkParamsForTest(nullptr);
    }
    void InNamespace(const std::function<void()>& body) { ASSERT_TRUE(m_ns->RunInThread(body)); }
    // The silent server's socket is made inside the namespace.
    std::unique_ptr<SilentServer> Silent() {
        std::unique_ptr<SilentServer> server;
        m_ns->RunInThread([&] { server = std::make_unique<SilentServer>(kSilent); });
        return server;
    }

    // A conduit with one DNS finder box, as DnsQuery makes it.
    struct Finder {
        Finder(OXACore* core, std::uint32_t dns1, std::uint32_t dns2, const char* host)
            : conduit(core), box(new OXABoxDNSFinder(&conduit)) {
            box->SetProperty(OXAProperty_DNSFinderPeerDNS1, static_cast<OxaInt>(dns1));
            box->SetProperty(OXAProperty_DNSFinderPeerDNS2, static_cast<OxaInt>(dns2));
            box->SetProperty(OXAProperty_DNSFinderServiceHostname, host);
            conduit.SetProperty(OXAProperty_ConduitRefCon, reinterpret_cast<OxaInt>(&progress));
            conduit.SetProperty(OXAProperty_ConduitCallback, reinterpret_cast<OxaInt>(&Progress::Callback));
        }
        ~Finder() { conduit.Close(); }
        std::uint32_t Found() {
            OxaInt value = 0;
            conduit.GetProperty(OXAProperty_DNSFinderPeerFound, &value);
            return static_cast<std::uint32_t>(value);
        }
        OXAConduit conduit;
        OXABoxDNSFinder* box;
        Progress progress;
    };

    std::unique_ptr<mivtest::NetNamespace> m_ns;
    std::unique_ptr<mivtest::Dnsmasq> m_here;
    std::unique_ptr<mivtest::Dnsmasq> m_second;
    OXACore* m_core = nullptr;
};

TEST_F(DnsFinderLive, DnsmasqAnswersAnAddressAndAnAlias) {
    InNamespace([&] {
        struct Case {
            const char* host;
            const char* address;
        };
        for (const Case& c : {Case{"www.mivtest", "10.78.1.1"}, Case{"alias.mivtest", "10.78.1.2"}}) {
            SCOPED_TRACE(c.host);
            Finder f(m_core, Ip(kHere), 0, c.host);
            ASSERT_EQ(f.conduit.Open(), OXAResult_NoError);
            EXPECT_EQ(f.Found(), Ip(c.address));
            EXPECT_EQ(f.progress.Values(), (std::vector<OxaInt>{OXAProgress_DNSFinderStarting, OXAProgress_DNSFinderQuerySent}));
            EXPECT_EQ(f.conduit.Close(), OXAResult_NoError);
            EXPECT_EQ(f.Found(), 0u);
            EXPECT_EQ(f.box->GetState(), OXAObjectState_Closed);
        }
    });
}

// An answer that the name does not exist ends the asking at once: no retry waits five seconds.
TEST_F(DnsFinderLive, NoSuchNameEndsTheLookUpAtOnce) {
    InNamespace([&] {
        Finder f(m_core, Ip(kHere), 0, "missing.mivtest");
        EXPECT_EQ(f.conduit.Open(), OXAResult_DNSFinderAllServerCantResolve);
        EXPECT_EQ(f.Found(), 0u);
        EXPECT_EQ(f.progress.Values(), (std::vector<OxaInt>{OXAProgress_DNSFinderStarting, OXAProgress_DNSFinderQuerySent}));
    });
}

// The first server silent, the second answering: the worker's answer ends the look-up.
TEST_F(DnsFinderLive, TheSecondServerAnswersForASilentFirst) {
    const auto server = Silent();
    ASSERT_TRUE(server && server->Ok());
    SilentServer& silent = *server;
    InNamespace([&] {
        Finder f(m_core, Ip(kSilent), Ip(kSecond), "second.mivtest");
        ASSERT_EQ(f.conduit.Open(), OXAResult_NoError);
        EXPECT_EQ(f.Found(), Ip("10.78.2.2"));
    });
    (void)silent;
}

// A server that refuses (nothing listens on its port: the kernel answers the query with ICMP port
// unreachable) ends its tries at once, with the break's result, after one transmission; beside a
// server that answers, the answer is taken.
TEST_F(DnsFinderLive, ARefusingServerEndsItsTriesAtOnce) {
    InNamespace([&] {
        const long refusedBefore = mivtest::RefusedUdpDatagrams();
        {
            Finder f(m_core, Ip(kRefusing), 0, "www.mivtest");
            EXPECT_EQ(f.conduit.Open(), OXAResult_IPCircuitReset);
            EXPECT_EQ(f.progress.Values(), (std::vector<OxaInt>{OXAProgress_DNSFinderStarting, OXAProgress_DNSFinderQuerySent}));
        }
        EXPECT_EQ(mivtest::RefusedUdpDatagrams() - refusedBefore, 1);
        Finder both(m_core, Ip(kRefusing), Ip(kSecond), "second.mivtest");
        ASSERT_EQ(both.conduit.Open(), OXAResult_NoError);
        EXPECT_EQ(both.Found(), Ip("10.78.2.2"));
    });
}

// The second server's answer is the look-up's also when it comes after the refusal has ended the
// first server's tries: it is held until the first server's inner conduit is gone.
TEST_F(DnsFinderLive, TheSecondServersAnswerCountsAfterTheFirstRefused) {
    InNamespace([&] {
        const long refusedBefore = mivtest::RefusedUdpDatagrams();
        HeldServer held(kHeld, "10.78.2.5", [&] {
            return mivtest::RefusedUdpDatagrams() > refusedBefore && !UdpSocketConnectedTo(kRefusing, 53);
        });
        ASSERT_TRUE(held.Ok());
        Finder both(m_core, Ip(kRefusing), Ip(kHeld), "late.mivtest");
        ASSERT_EQ(both.conduit.Open(), OXAResult_NoError);
        EXPECT_EQ(both.Found(), Ip("10.78.2.5"));
        EXPECT_EQ(held.Answered(), 1);
        EXPECT_EQ(mivtest::RefusedUdpDatagrams() - refusedBefore, 1);
    });
}

// The TFEP host is asked of the host found first, and becomes the destination of the conduit;
// also beside a second server (which does not know the name), whose worker is stopped before.
TEST_F(DnsFinderLive, TheTfepHostIsAskedOfTheHostFound) {
    InNamespace([&] {
        struct Case {
            const char* why;
            const char* second;
            std::size_t mostSent;  // the worker may find the look-up over before it sends
        };
        for (const Case& c : {Case{"one server", nullptr, 2}, Case{"beside a second server", kSecond, 3}}) {
            SCOPED_TRACE(c.why);
            Finder f(m_core, Ip(kHere), c.second ? Ip(c.second) : 0, "dns.mivtest");
            f.box->SetProperty(OXAProperty_DNSFinderTfepAddress, "frontend.mivtest");
            f.box->SetProperty(OXAProperty_DNSFinderTfepPort, static_cast<OxaInt>(13784));
            ASSERT_EQ(f.conduit.Open(), OXAResult_NoError);
            OxaInt tfep = 0;
            f.conduit.GetProperty(OXAProperty_DNSFinderTfepAddress, &tfep);
            EXPECT_EQ(tfep, Ip("10.78.1.9"));
            EXPECT_EQ(f.Found(), Ip("10.78.1.9"));
            // Starting, a query sent to each server asked, then the TFEP host's, and resolved.
            const std::vector<OxaInt> values = f.progress.Values();
            ASSERT_GE(values.size(), 4u);
            EXPECT_LE(values.size(), c.mostSent + 2);
            EXPECT_EQ(values.front(), OXAProgress_DNSFinderStarting);
            EXPECT_EQ(values.back(), OXAProgress_DNSFinderIPResolved);
            EXPECT_EQ(std::count(values.begin(), values.end(), OXAProgress_DNSFinderQuerySent),
                      static_cast<long>(values.size() - 2));
            f.conduit.Close();
            f.conduit.GetProperty(OXAProperty_DNSFinderTfepAddress, &tfep);
            EXPECT_EQ(tfep, 0u);  // found, not given: forgotten
        }
    });
}

// A close from another thread ends a look-up that waits for a silent server.
TEST_F(DnsFinderLive, ACloseEndsTheWait) {
    const auto server = Silent();
    ASSERT_TRUE(server && server->Ok());
    SilentServer& silent = *server;
    InNamespace([&] {
        Finder f(m_core, Ip(kSilent), 0, "www.mivtest");
        f.conduit.SetProperty(OXAProperty_ConduitIsAsync, static_cast<OxaInt>(1));
        ASSERT_EQ(f.conduit.Open(), OXAResult_Executing);
        while (silent.Count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(f.conduit.Close(), OXAResult_NoError);
        EXPECT_EQ(f.conduit.GetState(), OXAObjectState_Closed);
        EXPECT_EQ(f.Found(), 0u);
    });
}

// ---- the DNS query over the machine's servers

class DnsQueryLive : public DnsFinderLive {
protected:
    void Use(std::vector<std::string> servers) {
        if (!m_servers) m_servers = std::make_unique<mivtest::TestNameServers>(servers);
        m_servers->Use(std::move(servers));
    }
    void TearDown() override {
        m_servers.reset();
        DnsFinderLive::TearDown();
    }
    std::unique_ptr<mivtest::TestNameServers> m_servers;
};

TEST_F(DnsQueryLive, TheFirstServerThatKnowsTheNameAnswers) {
    InNamespace([&] {
        Use({kHere, kSecond});
        DnsQuery query;
        ASSERT_TRUE(query.Init(m_core));
        OXAResult error = 7;
        EXPECT_EQ(query.Query("www.mivtest", 3, &error), Ip("10.78.1.1"));
        EXPECT_EQ(error, 0u);
        // The network parameters do not fit the first buffer: the second call has room.
        EXPECT_EQ(m_servers->FirstBufferSize(), DnsQuery::kFirstBufferSize);
        EXPECT_EQ(m_servers->Calls(), 2);

        // The first server says there is no such name: the next one is asked, and knows it.
        DnsQuery next;
        ASSERT_TRUE(next.Init(m_core));
        EXPECT_EQ(next.Query("second.mivtest", 3, &error), Ip("10.78.2.2"));
        EXPECT_EQ(error, 0u);
    });
}

// A server whose query cannot even be sent (no route to it) records nothing; the next answers.
TEST_F(DnsQueryLive, AnUnreachableServerIsPassedOver) {
    InNamespace([&] {
        Use({"10.99.0.1", kHere});
        DnsQuery query;
        ASSERT_TRUE(query.Init(m_core));
        OXAResult error = 7;
        EXPECT_EQ(query.Query("www.mivtest", 3, &error), Ip("10.78.1.1"));
        EXPECT_EQ(error, 0u);
    });
}

// A refusing first server: its one transmission is refused, its query conduit ends at once, and
// the next server is asked and answers (the look-up's second transmission of three).
TEST_F(DnsQueryLive, ARefusingServerIsLeftAtOnceForTheNext) {
    std::chrono::steady_clock::duration took{};
    InNamespace([&] {
        Use({kRefusing, kHere});
        DnsQuery query;
        ASSERT_TRUE(query.Init(m_core));
        const long refusedBefore = mivtest::RefusedUdpDatagrams();
        mivtest::LogCapture capture;
        const auto start = std::chrono::steady_clock::now();
        OXAResult error = 7;
        const std::uint32_t address = query.Query("www.mivtest", 3, &error);
        took = std::chrono::steady_clock::now() - start;
        const std::vector<std::string> lines = capture.DebugTexts();
        capture.Stop();
        EXPECT_EQ(address, Ip("10.78.1.1"));
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(mivtest::RefusedUdpDatagrams() - refusedBefore, 1);
        // In this order: the refusing server asked, then the next one, which knows the name.
        const char* const events[] = {"query 10.78.0.4 for www.mivtest", "query 10.78.0.1 for www.mivtest",
                                      "found: www.mivtest is 10.78.1.1"};
        std::vector<std::string> seen;
        for (const std::string& line : lines)
            for (const char* event : events)
                if (line.find(event) != std::string::npos) seen.push_back(event);
        EXPECT_EQ(seen, std::vector<std::string>(std::begin(events), std::end(events)));
        EXPECT_EQ(m_here->Log().find("query[A] www.mivtest"), m_here->Log().rfind("query[A] www.mivtest"))
            << "one query reached the server that answers";
    });
    RecordProperty("lookup_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// A silent first server: on the fourth transmission the look-up gives up, and the second
// server is not asked.
TEST_F(DnsQueryLive, ASilentServerEndsTheLookUpOnItsFourthTransmission) {
    const auto server = Silent();
    ASSERT_TRUE(server && server->Ok());
    SilentServer& silent = *server;
    InNamespace([&] {
        Use({kSilent, kHere});
        DnsQuery query;
        ASSERT_TRUE(query.Init(m_core));
        OXAResult error = 0;
        EXPECT_EQ(query.Query("www.mivtest", 3, &error), 0u);
        EXPECT_EQ(error, OXAResult_DNSFinderNoDnsServerLink);
        // Cancelled once cancelled: another look-up of the object asks nobody.
        EXPECT_EQ(query.QueryAllServers("www.mivtest"), 0u);
    });
    EXPECT_EQ(silent.Count(), 4);
    const std::string log = m_here->Log() + m_second->Log();
    EXPECT_EQ(log.find("query[A] www.mivtest"), std::string::npos) << log;
}

TEST(DnsQueryServers, Windows95sDhcpOptionsAreWalkedWithinTheirLength) {
    struct Case {
        const char* name;
        Bytes value;
        std::vector<std::uint32_t> servers;
    };
    const std::uint32_t one = Ip("10.0.0.1"), two = Ip("10.0.0.2");
    const Case cases[] = {
        {"option 6 with two servers", {6, 8, 10, 0, 0, 1, 10, 0, 0, 2}, {one, two}},
        {"other options first", {1, 4, 255, 255, 255, 0, 3, 4, 10, 0, 0, 254, 6, 4, 10, 0, 0, 1}, {one}},
        {"the end before option 6", {255, 6, 4, 10, 0, 0, 1}, {}},
        {"option 6 cut short", {6, 8, 10, 0, 0, 1, 10, 0}, {}},
        {"a code without its length", {1}, {}},
        {"a length that is no multiple of 4", {6, 6, 10, 0, 0, 1, 10, 0}, {one}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DnsQuery::ServersFromDhcpOptions(c.value.data(), static_cast<std::uint32_t>(c.value.size())),
                  c.servers);
    }
}

}  // namespace
