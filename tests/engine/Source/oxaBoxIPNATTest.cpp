// The IP NAT box between a client below and the network above: redirected queries and their
// answers, the lifetime of a redirect, the PPP headers it recognises, malformed packets that
// must pass unchanged, and both sides at once.
#include "oxaBoxIPNAT.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaList.h"
#include "platform/time/ticks.h"
#include "relayTestSupport.h"
#include "tests/support/log_capture.h"

namespace {

using relaytest::BottomBox;
using relaytest::Bytes;
using relaytest::DestinationOf;
using relaytest::Get16;
using relaytest::InPpp;
using relaytest::Ip;
using relaytest::IpHeaderChecksumOk;
using relaytest::Put16;
using relaytest::SourceOf;
using relaytest::TopBox;
using relaytest::UdpChecksumOk;
using relaytest::UdpPacket;

constexpr std::uint16_t kClientPort = 40000;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Shifts the tick count forward for one scope.
class TickShift {
public:
    // The offset is set, not added to an earlier one, and the end of the scope puts it back to 0.
    // Two shifts therefore don't nest: the inner one's end would also undo the outer one.
    explicit TickShift(std::uint32_t ms) { pf::SetTickOffsetForTest(ms); }
    ~TickShift() { pf::SetTickOffsetForTest(0); }
};

// Only the server, the client and its port vary. The name and the id 0x4242 are the same ones that
// Answer uses, so a query and an answer pair up by address and port alone.
Bytes Query(const char* server, std::uint16_t port = kClientPort, const char* client = "192.168.1.10") {
    return UdpPacket(Ip(client), port, Ip(server), 53, relaytest::DnsQuery("host.example", 0x4242));
}

Bytes Answer(const char* server, std::uint16_t port = kClientPort, const char* client = "192.168.1.10") {
    Bytes payload = relaytest::DnsQuery("host.example", 0x4242);
    // Bytes 2 and 3 of a DNS header are its flags: 0x81 sets the response and recursion-desired
    // bits, 0x80 sets recursion-available with response code 0. The rest of the payload stays that
    // of the query.
    payload[2] = 0x81;  // a response
    payload[3] = 0x80;
    return UdpPacket(Ip(server), 53, Ip(client), port, payload);
}

// The IP packet of a PPP frame that carries one behind FF 03 00 21.
const std::uint8_t* IpOf(const Bytes& frame) { return frame.data() + 4; }

// The bytes differ only in the address at `offset` and in the two checksums.
void ExpectOnlyAddressChanged(const Bytes& before, const Bytes& after, std::uint32_t offset) {
    // The loop below indexes both frames by the size of the first, so unequal sizes have to end
    // the helper here. The assertion leaves only this function; the calling test goes on.
    ASSERT_EQ(before.size(), after.size());
    // The UDP checksum sits 6 bytes into the UDP header, so its place depends on the IP header's
    // length: bytes 26 and 27 behind a plain 20-byte header, further on when there are options.
    const std::uint32_t header = relaytest::HeaderLength(IpOf(before));
    for (std::size_t i = 0; i < before.size(); ++i) {
        // Converts a frame position to one in the IP packet, so frame byte 20 is packet byte 16,
        // where the destination starts. For the four PPP bytes the subtraction wraps around, which
        // is why both conditions below test i >= 4 as well.
        const std::size_t at = i - 4;
        const bool address = i >= 4 && at >= offset && at < offset + 4;
        // These bytes may differ but need not, and their values are not judged here. The tests
        // check them separately with IpHeaderChecksumOk and UdpChecksumOk.
        const bool checksum = i >= 4 && (at == 10 || at == 11 || at == header + 6 || at == header + 7);
        if (!address && !checksum) {
            EXPECT_EQ(before[i], after[i]) << "byte " << i;
        }
    }
}

// Builds a conduit of three boxes with the NAT box in the middle, so that a test can feed a frame
// in at one end and compare what comes out at the other. The boxes are handed to the conduit in
// SetUp and the fixture deletes none of them itself. A test sets the server list first, if it
// wants one, and then calls Open.
class IpNatTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order of adding is the order of the stack, from the bottom up. With another order
        // the frames of Up and Down would not cross the NAT box between the two ends.
        conduit.AddBox(bottom);
        conduit.AddBox(nat);
        conduit.AddBox(top);
    }
    // Runs before the fixture's members are destroyed, so the conduit closes while the server list
    // still exists.
    void TearDown() override { conduit.Close(); }
    void SetServers(std::initializer_list<const char*> addresses) {
        servers.RemoveAll();
        // The address itself is stored in the pointer-sized slot, not a pointer to it, so there is
        // nothing to free when the list is emptied.
        for (const char* a : addresses) servers.Append(reinterpret_cast<void*>(static_cast<OxaInt>(Ip(a))));
        // Through the conduit, as a user sets it.
        ASSERT_EQ(conduit.SetProperty(OXAProperty_IPNATValidDNSServers, reinterpret_cast<OxaInt>(&servers)),
                  OXAResult_NoError);
    }
    void Open() { ASSERT_EQ(conduit.Open(), OXAResult_NoError); }
    // A frame from the client below; what reached the top.
    Bytes Up(const Bytes& frame) {
        // Counting before and after shows that exactly one frame came through, neither dropped nor
        // doubled, and that it had arrived by the time Inject returned.
        const std::size_t before = top->received.Count();
        bottom->Inject(frame);
        // An EXPECT, because the ASSERT macros can't be used in a function that returns a value.
        // After a failure here the caller still goes on with whatever frame Last gives.
        EXPECT_EQ(top->received.Count(), before + 1);
        return top->received.Last();
    }
    // A frame from the network above; what reached the bottom.
    Bytes Down(const Bytes& frame) {
        const std::size_t before = bottom->written.Count();
        EXPECT_EQ(top->Write(frame), OXAResult_NoError);
        EXPECT_EQ(bottom->written.Count(), before + 1);
        return bottom->written.Last();
    }

    OXAConduit conduit{nullptr};
    BottomBox* bottom = new BottomBox;
    OXABoxIPNAT* nat = new OXABoxIPNAT(nullptr);
    TopBox* top = new TopBox;
    OXAList servers{4};
};

TEST(IpNat, TheRegistrarMakesTheBox) {
    OXACore* core = OXACore::Create();
    ASSERT_NE(core, nullptr);
    {
        // The inner scope destroys the conduit and its box before the core they were made from is
        // released.
        OXAConduit conduit(core);
        ASSERT_EQ(conduit.AddBox(OXABoxType_IPNAT), OXAResult_NoError);
        auto* box = dynamic_cast<OXABoxIPNAT*>(conduit.TopBox());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->GetType(), 0x05008800u);
        EXPECT_STREQ(box->GetClassName(), "OXABoxIPNAT");
        EXPECT_EQ(box->GetDiagKind(), 16u);
        // Starts as 1 so that the 0 expected below must have been written by the getter.
        OxaInt list = 1;
        EXPECT_EQ(conduit.GetProperty(OXAProperty_IPNATValidDNSServers, &list), OXAResult_NoError);
        EXPECT_EQ(list, 0u);
    }
    OXACore::Release(core);
}

// No list at all is a different case from an empty one: here each server is accepted, while an
// empty list accepts none.
TEST_F(IpNatTest, WithoutAListEveryQueryIsValidAndNothingChanges) {
    Open();
    const Bytes query = InPpp(Query("10.9.9.9"));
    EXPECT_EQ(Up(query), query);
    EXPECT_EQ(nat->GetActiveQueryCount(), 0u);
    const Bytes answer = InPpp(Answer("10.9.9.9"));
    EXPECT_EQ(Down(answer), answer);
}

TEST_F(IpNatTest, AQueryToAnUnlistedServerGoesToTheFirstListedOneAndItsAnswerComesBackRelabelled) {
    SetServers({"10.0.0.1", "10.0.0.2"});
    Open();
    mivtest::LogCapture capture;
    const Bytes query = InPpp(Query("10.9.9.9"));
    // A second copy to compare with after the call. The box gets a pointer to the sender's buffer,
    // so a rewrite made in place would show up as a difference between the two.
    const Bytes sent = query;
    const Bytes up = Up(query);
    EXPECT_EQ(query, sent) << "the sender's bytes were written to";
    EXPECT_EQ(DestinationOf(IpOf(up)), Ip("10.0.0.1"));
    EXPECT_EQ(SourceOf(IpOf(up)), Ip("192.168.1.10"));
    EXPECT_TRUE(IpHeaderChecksumOk(IpOf(up)));
    EXPECT_TRUE(UdpChecksumOk(IpOf(up)));
    // Offset 16 is the destination address in the IP header. The answer below is checked at offset
    // 12, the source address.
    ExpectOnlyAddressChanged(query, up, 16);
    EXPECT_EQ(nat->GetActiveQueryCount(), 1u);

    const Bytes answer = InPpp(Answer("10.0.0.1"));
    const Bytes down = Down(answer);
    EXPECT_EQ(SourceOf(IpOf(down)), Ip("10.9.9.9"));
    EXPECT_TRUE(IpHeaderChecksumOk(IpOf(down)));
    EXPECT_TRUE(UdpChecksumOk(IpOf(down)));
    ExpectOnlyAddressChanged(answer, down, 12);
    EXPECT_EQ(nat->GetActiveQueryCount(), 0u);
    // Used once: a repeated answer stays as it is.
    EXPECT_EQ(Down(answer), answer);

    const std::string out = capture.Stdout();
    EXPECT_TRUE(Contains(out, "Outbound DNS query from port 192.168.1.10/40000 to DNS server '10.9.9.9' is invalid")) << out;
    EXPECT_TRUE(Contains(out, "...using DNS Server '10.0.0.1' instead")) << out;
    EXPECT_TRUE(Contains(out, "Inbound UDP packet was on the DNS port - source DNS server = 10.0.0.1")) << out;
    EXPECT_TRUE(Contains(out, "IPNAT => DNS Query is active for port 192.168.1.10/40000")) << out;
    EXPECT_TRUE(Contains(out, "Port 192.168.1.10/40000 DNS-query response: re-substituting original DNS server '10.9.9.9'"))
        << out;
    EXPECT_TRUE(Contains(out, "Port 192.168.1.10/40000 DNS-query response: did not re-substitute original DNS server"))
        << out;
}

TEST_F(IpNatTest, AQueryToAListedServerPassesAndForgetsTheClientsEarlierRedirect) {
    SetServers({"10.0.0.1"});
    Open();
    Up(InPpp(Query("10.9.9.9")));
    ASSERT_EQ(nat->GetActiveQueryCount(), 1u);
    const Bytes valid = InPpp(Query("10.0.0.1"));
    EXPECT_EQ(Up(valid), valid);
    EXPECT_EQ(nat->GetActiveQueryCount(), 0u);
    const Bytes answer = InPpp(Answer("10.0.0.1"));
    EXPECT_EQ(Down(answer), answer);
}

TEST_F(IpNatTest, AnAnswerWithinTheLifetimeIsRelabelledAndOneAfterItIsNot) {
    SetServers({"10.0.0.1"});
    Open();
    const Bytes answer = InPpp(Answer("10.0.0.1"));
    {
        Up(InPpp(Query("10.9.9.9")));
        // Shifted only after the query went up, so that the query is recorded at the unshifted
        // time and the answer sees the difference. The scope's end restores the clock for the next
        // query.
        TickShift later(9000);  // 9 or 10 whole seconds on
        EXPECT_EQ(SourceOf(IpOf(Down(answer))), Ip("10.9.9.9"));
    }
    {
        Up(InPpp(Query("10.9.9.9")));
        // Together with the 9000 above this brackets the lifetime instead of hitting its exact
        // limit, which whole-second rounding would make unsteady.
        TickShift later(11000);  // 11 whole seconds on
        mivtest::LogCapture capture;
        EXPECT_EQ(Down(answer), answer);
        EXPECT_EQ(nat->GetActiveQueryCount(), 0u);  // removed all the same
        const std::string out = capture.Stdout();
        EXPECT_TRUE(Contains(out, "IPNAT => DNS Query has expired for port 192.168.1.10/40000")) << out;
        EXPECT_TRUE(Contains(out, "IPNAT => Removing Active DNS Query for port 192.168.1.10/40000")) << out;
    }
}

TEST_F(IpNatTest, ASecondQueryOfTheSameClientPortReplacesTheFirst) {
    SetServers({"10.0.0.1"});
    Open();
    Up(InPpp(Query("10.9.9.9")));
    Up(InPpp(Query("10.8.8.8")));
    Up(InPpp(Query("10.7.7.7", kClientPort + 1)));
    EXPECT_EQ(nat->GetActiveQueryCount(), 2u);
    EXPECT_EQ(SourceOf(IpOf(Down(InPpp(Answer("10.0.0.1"))))), Ip("10.8.8.8"));
    EXPECT_EQ(SourceOf(IpOf(Down(InPpp(Answer("10.0.0.1", kClientPort + 1))))), Ip("10.7.7.7"));
    EXPECT_EQ(nat->GetActiveQueryCount(), 0u);
}

TEST_F(IpNatTest, AnAnswerFromAnotherServerIsNotRelabelledAndLeavesTheQueryForTheRightOne) {
    SetServers({"10.0.0.1", "10.0.0.2"});
    Open();
    Up(InPpp(Query("10.9.9.9")));
    const Bytes stranger = InPpp(Answer("10.0.0.2"));
    EXPECT_EQ(Down(stranger), stranger);
    EXPECT_EQ(nat->GetActiveQueryCount(), 1u);
    EXPECT_EQ(SourceOf(IpOf(Down(InPpp(Answer("10.0.0.1"))))), Ip("10.9.9.9"));
}

TEST_F(IpNatTest, AnEmptyListSendsEveryQueryToTheBroadcastAddress) {
    // Sets a list without entries. No server is valid then and there is no first one to put in its
    // place, so the destination becomes 255.255.255.255.
    SetServers({});
    Open();
    const Bytes up = Up(InPpp(Query("10.0.0.1")));
    EXPECT_EQ(DestinationOf(IpOf(up)), 0xFFFFFFFFu);
    EXPECT_TRUE(IpHeaderChecksumOk(IpOf(up)));
    EXPECT_TRUE(UdpChecksumOk(IpOf(up)));
}

TEST_F(IpNatTest, APacketWithoutUdpChecksumKeepsNoneAndOneWithOptionsIsRewrittenBehindThem) {
    SetServers({"10.0.0.1"});
    Open();
    Bytes plain = Query("10.9.9.9");
    // Byte 26 is the UDP checksum behind a 20-byte IP header. Over IPv4 a 0 there means that the
    // sender computed none, so it has to stay 0: adjusting it for the new address would turn it
    // into a wrong checksum.
    Put16(&plain[26], 0);
    const Bytes up = Up(InPpp(plain));
    EXPECT_EQ(Get16(IpOf(up) + 26), 0u);
    EXPECT_EQ(DestinationOf(IpOf(up)), Ip("10.0.0.1"));
    EXPECT_TRUE(IpHeaderChecksumOk(IpOf(up)));

    // The last argument adds IP options, which move the UDP header back. A rewrite that assumed a
    // 20-byte header would patch the wrong bytes as the UDP checksum.
    const Bytes withOptions =
        InPpp(UdpPacket(Ip("192.168.1.10"), 40001, Ip("10.9.9.9"), 53, relaytest::DnsQuery("a.example", 7), 2));
    const Bytes rewritten = Up(withOptions);
    EXPECT_EQ(DestinationOf(IpOf(rewritten)), Ip("10.0.0.1"));
    EXPECT_TRUE(IpHeaderChecksumOk(IpOf(rewritten)));
    EXPECT_TRUE(UdpChecksumOk(IpOf(rewritten)));
    ExpectOnlyAddressChanged(withOptions, rewritten, 16);
}

TEST_F(IpNatTest, TheIpv4PppHeadersAreRecognisedAndOthersAreNot) {
    SetServers({"10.0.0.1"});
    Open();
    const Bytes ip = Query("10.9.9.9");
    struct Row {
        Bytes header;
        bool ipv4;
    };
    // PPP may leave out the FF 03 address and control bytes and may shorten protocol 0021 to 21,
    // which gives the four accepted forms. C021 is LCP, 0057 is IPv6 and 8021 is IPCP. With no
    // header at all the frame starts with the IP version byte, which is no IPv4 protocol number.
    const Row rows[] = {
        {{0xFF, 0x03, 0x00, 0x21}, true}, {{0x00, 0x21}, true},        {{0x21}, true},
        {{0xFF, 0x03, 0x21}, true},       {{0xFF, 0x03, 0xC0, 0x21}, false}, {{0xFF, 0x03, 0x00, 0x57}, false},
        {{0x80, 0x21}, false},            {{0x00, 0x00, 0x21}, false},       {{}, false},
    };
    for (const Row& row : rows) {
        const Bytes frame = relaytest::WithHeader(row.header, ip);
        const Bytes up = Up(frame);
        ASSERT_EQ(up.size(), frame.size());
        // The header's length differs from row to row, so the IP packet is found behind the row's
        // own header and not with IpOf.
        const std::uint32_t destination = DestinationOf(up.data() + row.header.size());
        EXPECT_EQ(destination, row.ipv4 ? Ip("10.0.0.1") : Ip("10.9.9.9")) << ::testing::PrintToString(row.header);
    }
    // Four bytes or fewer are never IP.
    const std::uint8_t shortFrame[] = {0xFF, 0x03, 0x00, 0x21};
    // A complete IPv4 header with nothing behind it: the refusal comes from the length alone, and
    // the length must be left as it was.
    const std::uint8_t* data = shortFrame;
    std::uint32_t length = sizeof shortFrame;
    EXPECT_FALSE(OXABoxIPNAT::SkipPppHeader(data, length));
    EXPECT_EQ(length, 4u);
}

TEST_F(IpNatTest, MalformedPacketsPassUnchangedInBothDirections) {
    SetServers({"10.0.0.1"});
    Open();
    struct Row {
        const char* what;
        void (*spoil)(Bytes& ip);
    };
    // Each row spoils one thing. A low nibble of 4 in byte 0 means a 16-byte IP header, below the
    // minimum of 20, and F means 60 bytes. A total length of 27 is one short of 20 + 8. The UDP
    // length of size - 19 is one more than the size - 20 bytes that follow the IP header.
    const Row rows[] = {
        {"version 6", [](Bytes& ip) { ip[0] = 0x65; }},
        {"header of 16 bytes", [](Bytes& ip) { ip[0] = 0x44; }},
        {"header longer than the packet", [](Bytes& ip) { ip[0] = 0x4F; }},
        {"more fragments", [](Bytes& ip) { ip[6] |= 0x20; }},
        {"a later fragment", [](Bytes& ip) { ip[7] = 0x01; }},
        {"total length above the frame", [](Bytes& ip) { Put16(&ip[2], static_cast<std::uint32_t>(ip.size()) + 1); }},
        {"total length without a whole UDP header", [](Bytes& ip) { Put16(&ip[2], 27); }},
        {"total length 0", [](Bytes& ip) { Put16(&ip[2], 0); }},
        {"27 bytes", [](Bytes& ip) {
             // The total length is cut along with the data, so the two agree and the missing last
             // byte of the UDP header is all that is wrong.
             ip.resize(27);
             Put16(&ip[2], 27);
         }},
        {"UDP length below its header", [](Bytes& ip) { Put16(&ip[24], 7); }},
        {"UDP length above the packet", [](Bytes& ip) { Put16(&ip[24], static_cast<std::uint32_t>(ip.size()) - 19); }},
        {"TCP", [](Bytes& ip) { ip[9] = 6; }},
        {"not port 53", [](Bytes& ip) {
             // The same row spoils a query, whose port 53 is the destination at byte 22, and an
             // answer, whose port 53 is the source at byte 20. Both are changed so that it works
             // for either.
             Put16(&ip[22], 54);
             Put16(&ip[20], 54);
         }},
    };
    for (const Row& row : rows) {
        Bytes query = Query("10.9.9.9");
        row.spoil(query);
        const Bytes frame = InPpp(query);
        EXPECT_EQ(Up(frame), frame) << row.what;
        Bytes answer = Answer("10.0.0.1");
        row.spoil(answer);
        const Bytes back = InPpp(answer);
        EXPECT_EQ(Down(back), back) << row.what;
    }
    // Passing unchanged is not enough: a spoiled query must not leave a redirect behind either.
    EXPECT_EQ(nat->GetActiveQueryCount(), 0u);

    // Every cut of a good frame; each is an allocation of its own size, so that a read past it
    // is caught under the address sanitizer.
    const Bytes good = InPpp(Query("10.9.9.9"));
    // Stops one byte short of the whole frame, since that one would be redirected and no longer
    // compare equal.
    for (std::size_t n = 1; n < good.size(); ++n) {
        std::unique_ptr<std::uint8_t[]> cut(new std::uint8_t[n]);
        std::copy(good.begin(), good.begin() + static_cast<long>(n), cut.get());
        bottom->Inject(cut.get(), static_cast<std::uint32_t>(n));
        EXPECT_EQ(top->received.Last(), Bytes(good.begin(), good.begin() + static_cast<long>(n))) << n;
        std::unique_ptr<std::uint8_t[]> down(new std::uint8_t[n]);
        std::copy(good.begin(), good.begin() + static_cast<long>(n), down.get());
        EXPECT_EQ(top->Write(down.get(), static_cast<std::uint32_t>(n)), OXAResult_NoError);
        EXPECT_EQ(bottom->written.Last(), Bytes(good.begin(), good.begin() + static_cast<long>(n))) << n;
    }
    EXPECT_EQ(nat->GetActiveQueryCount(), 0u);
}

TEST_F(IpNatTest, TheBoxKeepsItsOwnCopyOfTheListAndForgetsItAtClose) {
    auto* list = new OXAList(2);
    list->Append(reinterpret_cast<void*>(static_cast<OxaInt>(Ip("10.0.0.5"))));
    ASSERT_EQ(nat->SetProperty(OXAProperty_IPNATValidDNSServers, reinterpret_cast<OxaInt>(list)), OXAResult_NoError);
    OxaInt value = 0;
    EXPECT_EQ(nat->GetProperty(OXAProperty_IPNATValidDNSServers, &value), OXAResult_NoError);
    // The getter hands back the pointer that was set, not the address of the box's copy. After the
    // delete it must not be followed.
    EXPECT_EQ(value, reinterpret_cast<OxaInt>(list));
    delete list;  // the setter may let go of it at once
    Open();
    EXPECT_EQ(DestinationOf(IpOf(Up(InPpp(Query("10.9.9.9"))))), Ip("10.0.0.5"));

    EXPECT_EQ(conduit.Close(), OXAResult_NoError);
    EXPECT_EQ(nat->GetProperty(OXAProperty_IPNATValidDNSServers, &value), OXAResult_NoError);
    EXPECT_EQ(value, 0u);
    // Opened again without a list: nothing is redirected, and the old query is gone.
    Open();
    // The query sent before the close was never answered, so its entry was still active then.
    EXPECT_EQ(nat->GetActiveQueryCount(), 0u);
    const Bytes query = InPpp(Query("10.9.9.9"));
    EXPECT_EQ(Up(query), query);
    char text[OXAPropertyStringSize];
    // The list is an integer property, so asking for it as text is refused.
    EXPECT_EQ(nat->GetProperty(OXAProperty_IPNATValidDNSServers, text), OXAResult_PropertyTypeMismatch);
}

// Queries come up on one thread while their answers go down on another.
TEST_F(IpNatTest, QueriesAndAnswersOnTwoThreadsAreAllRelabelled) {
    SetServers({"10.0.0.1"});
    Open();
    // Each query has a client port of its own, 20000 to 21999, so no query replaces another's
    // redirect and all 2000 must be relabelled.
    constexpr int kQueries = 2000;
    std::mutex lock;
    std::condition_variable ready;
    std::deque<int> asked;
    std::thread answers([&] {
        for (int n = 0; n < kQueries; ++n) {
            int i = 0;
            {
                std::unique_lock<std::mutex> guard(lock);
                // The predicate covers a wake-up without cause and a query that was queued before
                // this thread began to wait.
                ready.wait(guard, [&] { return !asked.empty(); });
                i = asked.front();
                asked.pop_front();
            }
            // Written after the lock is released, so the other thread can queue and inject more
            // queries while this answer passes through the box. That overlap is what the test is
            // for.
            top->Write(InPpp(Answer("10.0.0.1", static_cast<std::uint16_t>(20000 + i))));
        }
    });
    for (int i = 0; i < kQueries; ++i) {
        bottom->Inject(InPpp(Query("10.9.9.9", static_cast<std::uint16_t>(20000 + i))));
        {
            // Queued only after Inject has returned, when the redirect is already recorded. In the
            // other order an answer could overtake its query and rightly stay unrelabelled.
            std::lock_guard<std::mutex> guard(lock);
            asked.push_back(i);
        }
        ready.notify_one();
    }
    // The frames and the count of active queries are read only after the last answer has gone
    // down.
    answers.join();
    const auto frames = bottom->written.Frames();
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kQueries));
    int relabelled = 0;
    for (const auto& frame : frames) relabelled += SourceOf(IpOf(frame.bytes)) == Ip("10.9.9.9") ? 1 : 0;
    EXPECT_EQ(relabelled, kQueries);
    EXPECT_EQ(nat->GetActiveQueryCount(), 0u);
}

}  // namespace
