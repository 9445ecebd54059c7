// The FLAP box: against a TCP peer of the test in a network namespace (sign-on and sign-off
// bytes, frames cut and joined by the stream, the largest frame, the sequence and time-out
// errors), and above a scripted box for every faulty frame and every cut of a stream.
#include "oxaBoxFLAP.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "oxaBoxIPWin32.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaNames.h"
#include "oxaStreamFixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/netns.h"

using streamtest::Bytes;
using streamtest::Hex;

namespace {

// The address of the dummy interface in the test's own namespace. Listener and box both use it,
// and a fixed port cannot clash with one in use outside.
constexpr const char* kHere = "10.77.0.1";
constexpr std::uint16_t kPort = 7300;

// Builds the six header bytes and the data: asterisk, type, then sequence and length, high byte
// first. Frame(2, 0x1001, "a") gives 2A 02 10 01 00 01 61. The data must not exceed 65535 bytes,
// the most a 16-bit length can hold.
std::string Frame(int type, int sequence, const std::string& data) {
    const auto n = static_cast<int>(data.size());
    return Bytes({0x2A, type, (sequence >> 8) & 0xFF, sequence & 0xFF, n >> 8, n & 0xFF}) + data;
}
// Four bytes of data after the header make ten in all, the count that the TCP peers read.
std::string Signon(int sequence) { return Frame(1, sequence, Bytes({0, 0, 0, 1})); }

// Needs at least four bytes. The casts keep a byte such as 0xFE from turning negative where char
// is signed, which would spoil the number.
int SequenceOf(const std::string& frame) {
    return (static_cast<unsigned char>(frame[2]) << 8) | static_cast<unsigned char>(frame[3]);
}

// The term i / 251 keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256 is
// 1. A piece that is lost, doubled or out of place therefore shows.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// The conduit's packets as they were queued.
std::vector<std::string> Packets(OXAConduit& conduit) {
    // Reads until the conduit has nothing more to give. This empties it, so a later call returns
    // only what has come since.
    std::vector<std::string> out;
    // Larger than the 65535 bytes that one frame can carry.
    std::vector<char> buffer(70000);
    for (;;) {
        // Set anew on each pass, because Read replaces it with the length of the packet.
        std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
        if (conduit.Read(buffer.data(), length) != OXAResult_NoError) break;
        out.emplace_back(buffer.data(), length);
    }
    return out;
}

// ---- above a scripted box

// A FLAP box above a scripted box; the peer's sign-on answers the box's own.
struct ScriptedFlap {
    // The scripted box is added first and so lies below. The peer's sign-on is laid ready before
    // the conduit is opened, because Open does not succeed without it. With signon false the test
    // supplies its own answer.
    explicit ScriptedFlap(int peerSequence = 0x1000, bool signon = true) : conduit(std::make_unique<OXAConduit>(nullptr)) {
        below = new streamtest::ScriptedBelow;
        flap = new OXABoxFLAP(nullptr);
        conduit->AddBox(below);
        conduit->AddBox(flap);
        reports.Attach(*conduit);
        if (signon) below->Answer({Signon(peerSequence)});
    }
    // The conduit has to go here. Members are destroyed in reverse order, so reports would
    // otherwise be gone before the conduit that still reports to it.
    ~ScriptedFlap() {
        conduit->Close();
        conduit.reset();
    }
    // Hands the bytes straight to the FLAP box and returns its result, which the tests of faulty
    // frames compare.
    OXAResult Deliver(const std::string& bytes) {
        return flap->Receive(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
    }
    std::unique_ptr<OXAConduit> conduit;
    // Owned by the conduit, as is the box in the next member; neither pointer may be used once the
    // conduit is gone.
    streamtest::ScriptedBelow* below;
    OXABoxFLAP* flap;
    streamtest::Reports reports;
};

}  // namespace

TEST(FlapBox, SignsOnWithAFreshSequenceAndSignsOffOnce) {
    // Collects the first sequence number of each round. The check at the end asks only for two
    // different ones among four, since chance may repeat a number.
    std::set<int> firsts;
    for (int round = 0; round < 4; ++round) {
        ScriptedFlap s;
        ASSERT_EQ(s.conduit->Open(), OXAResult_NoError);
        EXPECT_EQ(s.flap->GetState(), OXAObjectState_Open);
        auto writes = s.below->Writes();
        ASSERT_EQ(writes.size(), 1u);  // a frame is one write
        // The box picks its own starting number, so it is read from the sign-on and the later
        // frames are expected relative to it.
        const int first = SequenceOf(writes[0]);
        firsts.insert(first);
        EXPECT_EQ(Hex(writes[0]), Hex(Signon(first)));
        EXPECT_EQ(s.reports.Progress(s.flap),
                  (std::vector<OxaInt>{OXAProgress_FLAPSigningOn, OXAProgress_FLAPSignedOn}));
        // This is the number from the peer's sign-on. The two directions are counted separately.
        EXPECT_EQ(s.flap->ReceivedSequence(), 0x1000);

        ASSERT_EQ(s.conduit->Write("hi", 2), OXAResult_NoError);
        ASSERT_EQ(s.conduit->Close(), OXAResult_NoError);
        // A second close of a box already closed with the conduit. There are still three writes
        // below, so no second sign-off went out.
        s.flap->Close();
        writes = s.below->Writes();
        ASSERT_EQ(writes.size(), 3u);
        // The mask matters when the box starts at 0xFFFF: the next number is then 0, not 0x10000.
        EXPECT_EQ(Hex(writes[1]), Hex(Frame(2, (first + 1) & 0xFFFF, "hi")));
        EXPECT_EQ(Hex(writes[2]), Hex(Frame(4, (first + 2) & 0xFFFF, "")));
    }
    EXPECT_GT(firsts.size(), 1u);  // each open starts somewhere new
}

TEST(FlapBox, WritesAreBoundedAndNeedAnOpenBox) {
    ScriptedFlap s;
    EXPECT_EQ(s.conduit->Write("x", 1), OXAResult_ObjectNotOpen);
    ASSERT_EQ(s.conduit->Open(), OXAResult_NoError);
    // The largest length that the two length bytes can express.
    const std::string largest(65535, 'L');
    EXPECT_EQ(s.conduit->Write(largest.data(), 65535), OXAResult_NoError);
    const std::string tooLarge(65536, 'T');
    EXPECT_EQ(s.conduit->Write(tooLarge.data(), 65536), OXAResult_FLAPFrameTooLarge);
    const auto writes = s.below->Writes();
    // The sign-on and the largest frame. The write that was too large sent nothing, not even a
    // part.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(Hex(writes[1].substr(4, 2)), "FF FF");
    // Compared inside EXPECT_TRUE so that a failure does not print 65535 bytes.
    EXPECT_TRUE(writes[1].substr(6) == largest);

    OxaInt timeout = 0;
    EXPECT_EQ(s.flap->GetProperty(OXAProperty_FLAPTimeoutSignon, &timeout), OXAResult_NoError);
    EXPECT_EQ(timeout, 5u);
    // Refused because the box is open. The time-out test sets the same property before it opens
    // the conduit.
    EXPECT_EQ(s.flap->SetProperty(OXAProperty_FLAPTimeoutSignon, static_cast<OxaInt>(2)), OXAResult_PropertyNotSettable);
    char text[OXAPropertyStringSize];
    EXPECT_EQ(s.flap->GetProperty(OXAProperty_FLAPCookie, text), OXAResult_UnknownProperty);  // not served
}

// However the stream is cut, the same frames come out whole and in order.
TEST(FlapBox, EveryCutOfTheStreamGivesTheSameFrames) {
    const std::string big = Pattern(3000);
    // The frame of type 5 uses up a sequence number but gives no packet, so five frames yield four
    // packets. The last one holds a single zero byte, which would be lost if data were treated as
    // a C string.
    const std::string stream = Frame(2, 0x1001, "a") + Frame(2, 0x1002, big) + Frame(5, 0x1003, "") +
                               Frame(2, 0x1004, "xyz") + Frame(2, 0x1005, std::string(1, '\0'));
    // Sizes below 6 cut inside the header, 6 ends just after the first one, and 7 is exactly the
    // first frame. The stream has 7 + 3006 + 6 + 9 + 7 = 3035 bytes, so 100000 delivers it in one
    // piece.
    for (std::size_t piece : {1u, 2u, 3u, 5u, 6u, 7u, 11u, 64u, 1600u, 100000u}) {
        SCOPED_TRACE(piece);
        ScriptedFlap s;
        ASSERT_EQ(s.conduit->Open(), OXAResult_NoError);
        for (std::size_t at = 0; at < stream.size(); at += piece) s.below->Deliver(stream.substr(at, piece));
        EXPECT_EQ(Packets(*s.conduit), (std::vector<std::string>{"a", big, "xyz", std::string(1, '\0')}));
        EXPECT_EQ(s.reports.Count(OXAResult_ConduitBroken), 0u);
        EXPECT_EQ(s.flap->ReceivedSequence(), 0x1005);
    }
}

TEST(FlapBox, TheSequenceWrapsAround) {
    // The peer signs on with 0xFFFE, so the frames after it must carry 0xFFFF, 0 and 1.
    ScriptedFlap s(0xFFFE);
    ASSERT_EQ(s.conduit->Open(), OXAResult_NoError);
    EXPECT_EQ(s.Deliver(Frame(2, 0xFFFF, "one") + Frame(2, 0x0000, "two") + Frame(2, 0x0001, "three")),
              OXAResult_NoError);
    EXPECT_EQ(Packets(*s.conduit), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(FlapBox, AFaultyFrameBreaksTheConduitOnceAndEndsTheStream) {
    struct Case {
        const char* name;
        std::string frame;
        OXAResult failure;
        const char* logged;
    };
    // The peer signed on with 0x1000, so 0x1001 (4097) is expected next. Only the first case has a
    // wrong number, 0x1002 (4098); the others carry the right one, so each frame has a single
    // fault.
    const Case cases[] = {
        {"sequence skipped", Frame(2, 0x1002, "x"), OXAResult_FLAPSequenceError,
         "received seq 4098, expected seq 4097"},
        {"no asterisk", Bytes({0x2B, 2, 0x10, 0x01, 0, 1, 'x'}), OXAResult_FLAPBadFrameHeader,
         "asterisk field had 0x2B"},
        {"frame type 0", Frame(0, 0x1001, "x"), OXAResult_FLAPBadFrameType, "got unknown frame type 0"},
        {"frame type 6", Frame(6, 0x1001, "x"), OXAResult_FLAPBadFrameType, "got unknown frame type 6"},
        {"data frame without data", Frame(2, 0x1001, ""), OXAResult_FLAPNoFrameData, "no data in frame type 2"},
        {"error frame", Frame(3, 0x1001, "e"), OXAResult_FLAPReceivedErrorFrame, "received ERROR frame"},
        {"second sign-on", Signon(0x1001), OXAResult_FLAPUnexpectedSignon, "received second signon frame"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        ScriptedFlap s;
        ASSERT_EQ(s.conduit->Open(), OXAResult_NoError);
        // Started after the open, so that the lines of the sign-on are not among those searched.
        mivtest::LogCapture capture;
        // The second frame is sound in itself and comes in the same delivery. It must not become a
        // packet, which the empty list below confirms.
        EXPECT_EQ(s.Deliver(t.frame + Frame(2, 0x1001, "after")), t.failure);
        // What follows a faulty frame is not read as frames any more.
        s.below->Deliver(Frame(2, 0x1001, "later"));
        const auto lines = capture.DebugTexts();
        capture.Stop();
        EXPECT_EQ(s.reports.Count(OXAResult_ConduitBroken), 1u);
        // Together with the count above, this shows that the one report carries the code of this
        // fault.
        EXPECT_EQ(s.reports.Count(OXAResult_ConduitBroken, t.failure), 1u);
        EXPECT_NE(s.conduit->GetState() & OXAObjectState_Broken, 0u);
        EXPECT_TRUE(Packets(*s.conduit).empty());
        std::size_t logged = 0;
        // Each line that contains the text adds one, so the check below also fails when a fault is
        // logged twice.
        for (const std::string& line : lines) logged += line.find(t.logged) != std::string::npos;
        EXPECT_EQ(logged, 1u) << t.logged;
    }
}

TEST(FlapBox, ThePeersSignoffIsAnsweredAndReportedOnce) {
    ScriptedFlap s;
    ASSERT_EQ(s.conduit->Open(), OXAResult_NoError);
    EXPECT_EQ(s.Deliver(Frame(4, 0x1001, "")), OXAResult_ConduitBroken);
    EXPECT_EQ(s.reports.Count(OXAResult_ConduitBroken), 1u);
    // The parameter 0 sets the peer's orderly end apart from the faults, which report their own
    // code.
    EXPECT_EQ(s.reports.Count(OXAResult_ConduitBroken, 0), 1u);
    EXPECT_NE(s.conduit->GetState() & OXAObjectState_Broken, 0u);
    ASSERT_EQ(s.conduit->Close(), OXAResult_NoError);
    const auto writes = s.below->Writes();
    // The box answered the peer's sign-off with its own, and the close that followed did not send
    // another.
    ASSERT_EQ(writes.size(), 2u);  // the sign-on, one sign-off
    EXPECT_EQ(writes[1].substr(0, 2), Bytes({0x2A, 4}));
}

// A box below that answers while the frame is written (a linked conduit does): the answer's
// own reply follows the frame whole, and nothing waits for itself.
TEST(FlapBox, AnAnswerThatComesWhileAFrameIsWritten) {
    ScriptedFlap s;
    ASSERT_EQ(s.conduit->Open(), OXAResult_NoError);
    // This answer is delivered during the next write, so the box receives a data frame and a
    // sign-off before its own Write has returned.
    s.below->Answer({Frame(2, 0x1001, "echo") + Frame(4, 0x1002, "")});
    ASSERT_EQ(s.conduit->Write("bye", 3), OXAResult_NoError);
    const auto writes = s.below->Writes();
    ASSERT_EQ(writes.size(), 3u);
    const int first = SequenceOf(writes[0]);
    EXPECT_EQ(Hex(writes[1]), Hex(Frame(2, (first + 1) & 0xFFFF, "bye")));
    // The reply to the sign-off has the number after that of "bye" and comes as a separate write,
    // so the two frames neither mix nor share a number.
    EXPECT_EQ(Hex(writes[2]), Hex(Frame(4, (first + 2) & 0xFFFF, "")));
    EXPECT_EQ(Packets(*s.conduit), std::vector<std::string>{"echo"});
    EXPECT_EQ(s.reports.Count(OXAResult_ConduitBroken), 1u);
}

TEST(FlapBox, AFrameOtherThanSignonEndsTheOpenAtOnce) {
    ScriptedFlap s(0x1000, false);
    // A data frame comes where the sign-on is due. Its number does not matter, since nothing has
    // set an expected one yet.
    s.below->Answer({Frame(2, 7, "early")});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.conduit->Open(), OXAResult_FLAPExpectedSignon);
    // Five seconds is the default time-out, so a shorter time shows that the frame itself ended
    // the open.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // not the sign-on time-out
    EXPECT_EQ(s.flap->GetState(), OXAObjectState_Closed);
    EXPECT_EQ(s.reports.Count(OXAResult_ConduitBroken, OXAResult_FLAPExpectedSignon), 1u);
}

TEST(FlapBox, AKeepAliveKeepsTheSequence) {
    ScriptedFlap s;
    ASSERT_EQ(s.conduit->Open(), OXAResult_NoError);
    // Keep-alives with and without data both use up a number, so the data frame must carry 0x1003.
    // Neither gives a packet, not even the one with "ka".
    EXPECT_EQ(s.Deliver(Frame(5, 0x1001, "") + Frame(5, 0x1002, "ka") + Frame(2, 0x1003, "d")), OXAResult_NoError);
    EXPECT_EQ(Packets(*s.conduit), std::vector<std::string>{"d"});
}

// ---- against a TCP peer

namespace {

// Gives each test a network namespace of its own with one address. The tests are skipped where
// namespaces cannot be made.
class FlapTcpTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
        m_ns = std::make_unique<mivtest::NetNamespace>();
        ASSERT_TRUE(m_ns->Ok()) << m_ns->Error();
        ASSERT_TRUE(m_ns->AddDummy("d0", std::string(kHere) + "/24"));
        m_core = OXACore::Create();
        ASSERT_NE(m_core, nullptr);
    }
    void TearDown() override {
        m_ns.reset();
        // TearDown also runs after a skip or a failure in SetUp, when no core may have been
        // created.
        if (m_core) OXACore::Release(m_core);
    }
    // A socket belongs to the namespace of the thread that creates it, so the listener and the
    // conduit must both be made inside the body. A failed assertion in the body leaves only the
    // body.
    void InNamespace(const std::function<void()>& body) { ASSERT_TRUE(m_ns->RunInThread(body)); }

    // Socket box, a tap that sees how the stream comes in, and the FLAP box on top.
    struct TcpFlap {
        // The order of the AddBox calls is the order from the bottom up: socket box, tap, FLAP
        // box. The address and port are set while the box is still closed.
        explicit TcpFlap(OXACore* core) : conduit(std::make_unique<OXAConduit>(core)) {
            ip = new OXABoxIP(nullptr);
            tap = new streamtest::ChunkTap;
            flap = new OXABoxFLAP(nullptr);
            conduit->AddBox(ip);
            conduit->AddBox(tap);
            conduit->AddBox(flap);
            reports.Attach(*conduit);
            ip->SetProperty(OXAProperty_IPProtocol, static_cast<OxaInt>(1));
            ip->SetProperty(OXAProperty_IPRemoteAddress, kHere);
            ip->SetProperty(OXAProperty_IPRemotePort, static_cast<OxaInt>(kPort));
        }
        ~TcpFlap() {
            conduit->Close();
            conduit.reset();
        }
        std::unique_ptr<OXAConduit> conduit;
        OXABoxIP* ip;
        streamtest::ChunkTap* tap;
        OXABoxFLAP* flap;
        streamtest::Reports reports;
    };

    std::unique_ptr<mivtest::NetNamespace> m_ns;
    OXACore* m_core = nullptr;
};

}  // namespace

TEST_F(FlapTcpTest, FramesThroughARealStream) {
    InNamespace([&] {
        // Listens before the conduit is opened, so that the connection finds someone there.
        streamtest::PeerSocket listener(SOCK_STREAM, kHere, kPort);
        ASSERT_TRUE(listener.Ok());
        TcpFlap c(m_core);
        const int peerSequence = 0x4000;
        streamtest::PeerSocket peer;
        std::string signon;
        // Runs on a second thread because Open does not return until the peer's sign-on has come.
        // Join must come before this thread uses peer or signon.
        streamtest::Joining handshake([&] {
            peer = listener.Accept(10000);
            if (peer.ReadExact(10, &signon, 10000)) peer.Send(Signon(peerSequence));
        });
        ASSERT_EQ(c.conduit->Open(), OXAResult_NoError);
        handshake.Join();
        ASSERT_EQ(signon.size(), 10u);
        const int first = SequenceOf(signon);
        EXPECT_EQ(Hex(signon), Hex(Signon(first)));  // 2A 01 ss ss 00 04 00 00 00 01
        // The running total of bytes that have passed the tap, which starts with the ten of the
        // peer's sign-on. WaitForBytes is given this total, not the size of one piece.
        std::uint64_t seen = 10;

        // Two frames in one segment.
        const std::string two = Frame(2, peerSequence + 1, "one") + Frame(2, peerSequence + 2, "two");
        ASSERT_TRUE(peer.Send(two));
        // Waits for two reports with the parameter 3, the length of both "one" and "two".
        ASSERT_TRUE(c.reports.WaitFor(OXAResult_IncomingDataAvailable, 3, 2, 10000));
        EXPECT_EQ(Packets(*c.conduit), (std::vector<std::string>{"one", "two"}));
        seen += two.size();
        ASSERT_TRUE(c.tap->WaitForBytes(seen, 10000));
        // The last chunk has all 18 bytes, so both frames did reach the box together.
        EXPECT_EQ(c.tap->Chunks().back(), two.size());

        // One frame in two segments: the second goes out once the box has taken the first.
        const std::string split = Frame(2, peerSequence + 3, "split frame");
        // The first four bytes end before the length field, so the box cannot yet know how long
        // the frame is.
        ASSERT_TRUE(peer.Send(split.substr(0, 4)));
        // Without this wait the two sends could arrive as one chunk and the cut would not be
        // tested.
        ASSERT_TRUE(c.tap->WaitForBytes(seen + 4, 10000));
        // Still the two reports from before, so a part of a frame is not announced.
        EXPECT_EQ(c.reports.Count(OXAResult_IncomingDataAvailable), 2u);
        ASSERT_TRUE(peer.Send(split.substr(4)));
        ASSERT_TRUE(c.reports.WaitForAny(OXAResult_IncomingDataAvailable, 3, 10000));
        EXPECT_EQ(Packets(*c.conduit), std::vector<std::string>{"split frame"});
        seen += split.size();
        ASSERT_TRUE(c.tap->WaitForBytes(seen, 10000));
        const auto chunks = c.tap->Chunks();
        ASSERT_GE(chunks.size(), 2u);
        // The chunk before the last is the four-byte start, which confirms that the frame came in
        // two parts.
        EXPECT_EQ(chunks[chunks.size() - 2], 4u);

        // The largest frame arrives in many pieces and goes up whole.
        const std::string largest = Pattern(65535);
        ASSERT_TRUE(peer.Send(Frame(2, peerSequence + 4, largest)));
        ASSERT_TRUE(c.reports.WaitForAny(OXAResult_IncomingDataAvailable, 4, 10000));
        const auto packets = Packets(*c.conduit);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].size(), 65535u);
        EXPECT_TRUE(packets[0] == largest);
        // At least two more chunks than before, so the large frame was really put together from
        // pieces.
        EXPECT_GT(c.tap->Chunks().size(), chunks.size() + 1);

        // A write is a data frame; the close sends one sign-off and ends the stream.
        ASSERT_EQ(c.conduit->Write("hello", 5), OXAResult_NoError);
        std::string frame;
        // Six header bytes and the five of "hello".
        ASSERT_TRUE(peer.ReadExact(11, &frame, 10000));
        EXPECT_EQ(Hex(frame), Hex(Frame(2, (first + 1) & 0xFFFF, "hello")));
        ASSERT_EQ(c.conduit->Close(), OXAResult_NoError);
        std::string rest;
        // Reads until the stream ends, so anything sent after the sign-off would show up in the
        // comparison.
        ASSERT_TRUE(peer.ReadToEnd(&rest, 10000));
        EXPECT_EQ(Hex(rest), Hex(Frame(4, (first + 2) & 0xFFFF, "")));  // 2A 04 ss ss 00 00
        EXPECT_EQ(c.reports.Count(OXAResult_ConduitBroken), 0u);
    });
}

TEST_F(FlapTcpTest, ASkippedSequenceNumberBreaksTheConduit) {
    InNamespace([&] {
        streamtest::PeerSocket listener(SOCK_STREAM, kHere, kPort);
        ASSERT_TRUE(listener.Ok());
        TcpFlap c(m_core);
        streamtest::PeerSocket peer;
        streamtest::Joining handshake([&] {
            peer = listener.Accept(10000);
            std::string signon;
            if (peer.ReadExact(10, &signon, 10000)) peer.Send(Signon(0x0100));
        });
        ASSERT_EQ(c.conduit->Open(), OXAResult_NoError);
        handshake.Join();
        // The number 0x0102 is left out. The frame before the gap is sound and stays readable
        // after the conduit has broken.
        ASSERT_TRUE(peer.Send(Frame(2, 0x0101, "fine") + Frame(2, 0x0103, "skipped")));
        ASSERT_TRUE(c.reports.WaitFor(OXAResult_ConduitBroken, OXAResult_FLAPSequenceError, 1, 10000));
        EXPECT_EQ(Packets(*c.conduit), std::vector<std::string>{"fine"});
        EXPECT_NE(c.conduit->GetState() & OXAObjectState_Broken, 0u);
        EXPECT_EQ(c.reports.Count(OXAResult_ConduitBroken), 1u);
    });
}

TEST_F(FlapTcpTest, NoSignonWithinTheTimeOut) {
    InNamespace([&] {
        streamtest::PeerSocket listener(SOCK_STREAM, kHere, kPort);
        ASSERT_TRUE(listener.Ok());
        TcpFlap c(m_core);
        // Set while the box is closed, since an open one refuses it. The value counts seconds, as
        // the check for 1000 ms below shows.
        ASSERT_EQ(c.flap->SetProperty(OXAProperty_FLAPTimeoutSignon, static_cast<OxaInt>(1)), OXAResult_NoError);
        streamtest::PeerSocket peer;
        std::string signon;
        // The peer accepts and reads the sign-on but keeps the connection open, so the open ends
        // by the time-out and not by a closed stream.
        streamtest::Joining silent([&] {
            peer = listener.Accept(10000);
            peer.ReadExact(10, &signon, 10000);  // and says nothing
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.conduit->Open(), OXAResult_FLAPSignonTimeout);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
        silent.Join();
        // The box did send its own sign-on; only the answer was missing.
        EXPECT_EQ(signon.size(), 10u);
        EXPECT_EQ(c.flap->GetState(), OXAObjectState_Closed);
        EXPECT_EQ(c.conduit->GetState(), OXAObjectState_Closed);
    });
}
