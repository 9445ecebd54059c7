// The PPPoE session against a scripted concentrator of our own, for what a real one never
// sends: falsified and broken offers, refusals, foreign frames, PADTs on demand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PPPoE/PPPoEFrames.h"
#include "PPPoE/PPPoESession.h"
#include "platform/kernel/thread_id.h"
#include "platform/named/named_objects.h"
#include "tests/support/pppoe_lab.h"

namespace {

using mivtest::BuildPppoeFrame;
using mivtest::FakeAc;
using mivtest::FakeAcScript;
using mivtest::FrameContext;
using mivtest::Mac;
using mivtest::Tag;
using mivtest::TextTag;
using Bytes = std::vector<std::uint8_t>;

// Stops at the field's end when there is no terminating zero, so a name that fills its field is
// not read past it.
std::string Text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// What the session handed up.
struct Upward {
    // Guards payloads, which the session thread appends to while the test reads. The two counters
    // are atomic, so the test can poll them without the lock.
    std::mutex lock;
    std::vector<Bytes> payloads;
    std::atomic<int> terminated{0};
    std::atomic<int> count{0};
};

// Runs on the session's thread, and user must point to an Upward that lives until the session has
// stopped. The bytes are copied so the test can compare them after the callback has returned. A
// termination is only counted; its data is not read.
void Collect(int kind, const void* data, int length, void* user) {
    auto* up = static_cast<Upward*>(user);
    if (kind == PPPoEDataKind_Terminated) {
        ++up->terminated;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(up->lock);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        up->payloads.emplace_back(bytes, bytes + length);
    }
    // Raised after the payload is stored, so a test that sees a count of 1 will find
    // payloads.at(0).
    ++up->count;
}

// Polls every 5 ms. The condition is tested before the clock, so one that already holds succeeds
// even with a timeout of 0. It can run many times and must therefore be cheap and harmless to
// repeat.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    const std::int64_t end = mivtest::NowMs() + timeoutMs;
    while (!done()) {
        if (mivtest::NowMs() > end) return false;
        usleep(5000);
    }
    return true;
}

// Members are destroyed in reverse order: the concentrators go first, while the lab whose network
// they were started in still exists, and the private runtime goes last.
class PPPoESessionTest : public ::testing::Test {
protected:
    // A machine that cannot provide the lab skips these tests instead of failing them. The link is
    // made here because StartAc needs its "ac0" end to exist.
    void SetUp() override {
        if (!lab.Problem().empty()) GTEST_SKIP() << lab.Problem();
        ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
    }

    // The link with this device must have been added before. A failed assertion leaves only this
    // helper, not the test that called it.
    void StartAc(const FakeAcScript& script, const std::string& device = "ac0") {
        acs.push_back(std::make_unique<FakeAc>(lab.Ac(), device, script));
        ASSERT_TRUE(acs.back()->Ok());
    }
    // Numbered in the order of the StartAc calls; at() throws for one that was not started.
    FakeAc& Ac(std::size_t i = 0) { return *acs.at(i); }

    // An ASSERT inside fn ends only fn. The checks that a test makes after this call still run
    // then, and can fail as a consequence.
    void InClient(const std::function<void()>& fn) { ASSERT_TRUE(lab.RunInClient(fn)); }

    mivtest::PrivateRuntime runtime;
    mivtest::PppoeLab lab;
    std::vector<std::unique_ptr<FakeAc>> acs;
};

// A frame's PPPoE payload (the tags of a discovery frame).
Bytes Payload(const Bytes& frame) {
    // The length field decides, high byte first, and not the frame's size, so padding is left out:
    // 00 06 gives bytes 20 to 25. The frame must really hold that many bytes.
    const std::size_t n = static_cast<std::size_t>(frame[18] << 8 | frame[19]);
    return Bytes(frame.begin() + 20, frame.begin() + 20 + static_cast<long>(n));
}

// Encodes tags by building a frame with zero addresses and cutting off its 20 header bytes. The
// result can be compared directly with Payload().
Bytes Tags(const std::vector<Tag>& tags) {
    const Bytes f = BuildPppoeFrame({}, {}, 0x8863, 0, 0, tags);
    return Bytes(f.begin() + 20, f.end());
}

// Tag types are written as numbers in these tests, so a wrong constant in the code under test
// cannot hide itself. 0x0103 is Host-Uniq.
const Tag kOurUniq = TextTag(0x0103, "QEVPPPOE");

// The argument 1 makes a ping session, which is done once an offer has come. The frames are
// counted after the session has stopped, on the concentrator's side, so the test judges what was
// really on the wire.
TEST_F(PPPoESessionTest, PingStopsAtTheFirstOfferAndSendsAnExactPadi) {
    FakeAcScript script;
    script.padoTags = {TextTag(0x0102, "FakeAC-Ping")};
    StartAc(script);
    const Mac clientMac = lab.ClientMac("cl0");
    InClient([&] {
        CPPPoESession session(1);
        ASSERT_TRUE(session.IsInitialised()) << std::hex << session.GetLastResult();
        ASSERT_TRUE(session.SetServiceName("dsl", 3));
        ASSERT_TRUE(session.StartSession()) << std::hex << session.GetLastResult();
        // Copied, so that the checks below all look at one state of the record.
        const PPPoEMiscInfo info = *session.GetMiscInfo();
        EXPECT_EQ(Text(info.acName, sizeof info.acName), "FakeAC-Ping");
        EXPECT_EQ(0, std::memcmp(info.acMac, Ac().GetMac().data(), 6));
        EXPECT_EQ(Text(info.adapterDeviceName, sizeof info.adapterDeviceName), "cl0");
        EXPECT_EQ(Text(info.adapterDescription, sizeof info.adapterDescription), "veth (cl0)");
        // Leaves time for an unwanted PADR or a second PADI to arrive; without the wait the counts
        // below could be right merely by being early.
        usleep(300 * 1000);
        EXPECT_TRUE(session.StopSession());
    });
    EXPECT_EQ(Ac().Count(0x8863, 0x19), 0) << "a ping sends no PADR";
    const std::vector<mivtest::SeenFrame> frames = Ac().Frames();
    ASSERT_EQ(Ac().Count(0x8863, 0x09), 1);
    const Bytes& padi = frames.at(0).bytes;
    // 39 bytes: 20 of headers, 4 for the Service-Name header, 12 for Host-Uniq and 3 for "dsl".
    // That is below Ethernet's usual minimum of 60, so padding would show.
    EXPECT_EQ(padi.size(), 20u + 16u + 3u) << "no padding, no End-Of-List";
    EXPECT_EQ(padi, BuildPppoeFrame({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, clientMac, 0x8863, 0x09, 0,
                                    {TextTag(0x0101, "dsl"), kOurUniq}));
}

// A whole connect-mode session: the offer's tags return in the PADR, then one PPP frame goes down,
// is echoed by the concentrator and comes up through the callback. The wire format is checked at
// the end from the frames the concentrator recorded.
TEST_F(PPPoESessionTest, ConnectEchoesRelayAndCookieAndCarriesFramesBothWays) {
    Bytes relay(20);
    for (std::size_t i = 0; i < relay.size(); ++i) relay[i] = static_cast<std::uint8_t>(i + 1);
    const Bytes cookie = {0xC0, 0x0C, 0x1E, 0x55};
    FakeAcScript script;
    script.padoTags = {TextTag(0x0102, "FakeAC-Connect"), Tag{0x0110, relay}, Tag{0x0104, cookie}};
    script.sessionId = 0x2F01;
    script.echoSessionFrames = true;
    StartAc(script);
    const Mac clientMac = lab.ClientMac("cl0");
    InClient([&] {
        Upward up;
        CPPPoESession session(0);
        ASSERT_TRUE(session.IsInitialised()) << std::hex << session.GetLastResult();
        // Set before the start, so that no payload can arrive without a receiver.
        session.SetCallback(&Collect, &up);
        ASSERT_TRUE(session.StartSession()) << std::hex << session.GetLastResult();
        EXPECT_EQ(session.GetState(), PPPOE_STATE_PPP_SESSION);
        EXPECT_EQ(session.GetSessionId(), 0x2F01);
        const PPPoEMiscInfo info = *session.GetMiscInfo();
        // The record has room for only part of the 20 bytes. The PADR must still carry all of
        // them, so it cannot be built from this record; the check on the recorded frames below
        // proves that.
        EXPECT_EQ(0, std::memcmp(info.relaySessionId, relay.data(), 12)) << "the first 12 bytes are kept";

        // The state word tells other users of the driver how far this session has come.
        auto word = pf::NamedSharedMemory::OpenExisting("Fendrel", 4);
        ASSERT_TRUE(word);
        EXPECT_EQ(*static_cast<const std::int32_t*>(word->View()), PPPOE_STATE_PPP_SESSION);

        const Bytes lcp = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04};
        ASSERT_TRUE(session.SendDataDown(lcp.data(), static_cast<int>(lcp.size())));
        ASSERT_TRUE(WaitUntil([&] { return up.count.load() >= 1; }, 5000));
        {
            std::lock_guard<std::mutex> guard(up.lock);
            // FF 03 is dropped on the way down, so of the eight bytes sent the last six come back,
            // starting with the protocol number C0 21.
            EXPECT_EQ(up.payloads.at(0), Bytes(lcp.begin() + 2, lcp.end()));
        }
        // Sent and read are lower bounds, since other frames can count there too. Only one payload
        // was echoed, so that number must be exact.
        const PPPoESessionStats stats = *session.GetSessionStats();
        EXPECT_GE(stats.framesSent, 1u);
        EXPECT_GE(stats.framesRead, 1u);
        EXPECT_EQ(stats.payloadsPassedUp, 1u);
        const PPPoEDriverStats driver = *session.GetDriverStats();
        EXPECT_GE(driver.counters[0], 1u);
        EXPECT_GE(driver.counters[1], 1u);
        // The clearing call itself returns the zeroed numbers, and the next read must agree. This
        // holds because the single echo has already arrived and nothing more is on its way.
        EXPECT_EQ(session.ClearSessionStats()->payloadsPassedUp, 0u);
        EXPECT_EQ(session.GetSessionStats()->payloadsPassedUp, 0u);
        EXPECT_TRUE(session.StopSession());
    });
    ASSERT_EQ(Ac().Count(0x8863, 0x19), 1);
    for (const mivtest::SeenFrame& f : Ac().Frames()) {
        if (f.Code() == 0x19) {
            EXPECT_EQ(Payload(f.bytes),
                      Tags({TextTag(0x0101, ""), kOurUniq, Tag{0x0110, relay}, Tag{0x0104, cookie}}))
                << "Relay-Session-Id and AC-Cookie come back whole, in this order, after Host-Uniq";
            // The PADR goes to the chosen concentrator alone, unlike the PADI, which is a
            // broadcast.
            EXPECT_EQ(0, std::memcmp(f.bytes.data(), Ac().GetMac().data(), 6));
        }
        if (f.EtherType() == 0x8864) {
            EXPECT_EQ(f.bytes.size(), 20u + 6u) << "sent two bytes shorter, without FF 03";
            Bytes header = BuildPppoeFrame(Ac().GetMac(), clientMac, 0x8864, 0x00, 0x2F01, {});
            // A frame built without tags has length 0. The expected header needs the length of the
            // PPP bytes, 6, and that fits the low byte.
            header[19] = 6;
            EXPECT_EQ(Bytes(f.bytes.begin(), f.bytes.begin() + 20), header);
        }
    }
}

// Offers that must be passed over: each comes just before a valid one named "good".
TEST_F(PPPoESessionTest, FalseAndBrokenOffersArePassedOver) {
    // The name marks which offer was taken: every false offer carries "bad", so accepting one
    // shows up in the record.
    const Tag bad = TextTag(0x0102, "bad");
    struct Variant {
        const char* name;
        // Called with the addresses and the Host-Uniq of the session being served, so a false
        // offer can be right in all respects but one.
        mivtest::FrameMaker make;
    } variants[] = {
        {"without Host-Uniq", [&](const FrameContext& c) { return BuildPppoeFrame(c.client, c.ac, 0x8863, 0x07, 0, {bad}); }},
        {"with another Host-Uniq",
         [&](const FrameContext& c) {
             return BuildPppoeFrame(c.client, c.ac, 0x8863, 0x07, 0, {TextTag(0x0103, "NOTYOURS"), bad});
         }},
        {"with a tag past the payload",
         [&](const FrameContext& c) {
             Bytes f = BuildPppoeFrame(c.client, c.ac, 0x8863, 0x07, 0, {Tag{0x0103, c.hostUniq}, bad});
             // Byte 35 is the low length byte of the AC-Name tag: 20 of headers, 12 for the
             // Host-Uniq tag, then 3 into the next tag. Only the three bytes of "bad" follow it.
             f[20 + 4 + 8 + 3] = 200;  // AC-Name claims 200 bytes
             return f;
         }},
        {"cut short",
         [&](const FrameContext& c) {
             Bytes f = BuildPppoeFrame(c.client, c.ac, 0x8863, 0x07, 0, {Tag{0x0103, c.hostUniq}, bad});
             // The payload is 19 bytes, 12 for Host-Uniq and 7 for the name, so the claim becomes
             // 59. The sum stays below 256, and the high byte needs no change.
             f[19] = static_cast<std::uint8_t>(f[19] + 40);  // claims 40 bytes more than came
             return f;
         }},
        {"with a half tag",
         [&](const FrameContext& c) {
             Bytes f = BuildPppoeFrame(c.client, c.ac, 0x8863, 0x07, 0, {Tag{0x0103, c.hostUniq}, bad});
             f.push_back(0x01);
             // Without this the stray byte would count as padding behind the payload, and the
             // offer would be valid. With a length of 20 it is the start of a tag header that
             // lacks its other three bytes.
             f[19] = static_cast<std::uint8_t>(f[19] + 1);
             return f;
         }},
        {"from a group address",
         [&](const FrameContext& c) {
             // The Host-Uniq is correct here, so only the group bit in the sender's first byte can
             // rule the offer out.
             return BuildPppoeFrame(c.client, {0x01, 0x80, 0xC2, 0, 0, 1}, 0x8863, 0x07, 0, {Tag{0x0103, c.hostUniq}, bad});
         }},
    };
    FakeAcScript script;
    script.padoTags = {TextTag(0x0102, "good")};
    StartAc(script);
    for (const Variant& v : variants) {
        FakeAcScript s = script;
        // Sent ahead of the good offer in answer to the same PADI. A ping ends at the first offer
        // it accepts, so reading "good" proves that the false one was passed over and did not end
        // the search either.
        s.beforePado = {v.make};
        Ac().SetScript(s);
        InClient([&] {
            CPPPoESession session(1);
            ASSERT_TRUE(session.StartSession()) << v.name << std::hex << session.GetLastResult();
            EXPECT_EQ(Text(session.GetMiscInfo()->acName, 128), "good") << v.name;
            session.StopSession();
        });
    }
}

// An offer that answers our own PADI but carries an error is not passed over like a broken one:
// the start fails, and the concentrator's text is kept for the caller.
TEST_F(PPPoESessionTest, OfferWithGenericErrorEndsDiscoveryWithItsText) {
    FakeAcScript script;
    script.padoTags = {TextTag(0x0102, "FakeAC"), TextTag(0x0203, "No sessions left on this concentrator")};
    StartAc(script);
    InClient([&] {
        CPPPoESession session(1);
        EXPECT_FALSE(session.StartSession());
        EXPECT_EQ(session.GetLastResult(), OXAResult_PPPoECheckingForPADO);
        const PPPoEMiscInfo* info = session.GetMiscInfo();
        const char* bytes = reinterpret_cast<const char*>(info);
        // Read at a fixed byte offset and not through the field's name, which pins the layout of
        // the record: the text must start at byte 135 and end with a zero.
        EXPECT_EQ(std::string(bytes + 135), "No sessions left on this concentrator");
        EXPECT_EQ(OXAResult{info->lastResult}, OXAResult_PPPoECheckingForPADO);  // a copy: the field is unaligned
    });
}

TEST_F(PPPoESessionTest, RefusingConfirmationsFailDiscovery) {
    // sessionId is what the concentrator puts in its PADS, and text is what the record must hold
    // afterwards. The last two cases use a nonzero id, so there it is the error tag alone that
    // refuses. An id of 0 without an error tag fails as well, with an empty text.
    struct Case {
        const char* name;
        std::vector<Tag> tags;
        std::uint16_t sessionId;
        const char* text;
    } cases[] = {
        {"Service-Name-Error", {TextTag(0x0201, "unknown service")}, 0, "unknown service"},
        {"session id 0", {}, 0, ""},
        {"AC-System-Error", {TextTag(0x0202, "out of memory")}, 0x77, "out of memory"},
        {"Generic-Error", {TextTag(0x0203, "nope")}, 0x78, "nope"},
    };
    StartAc(FakeAcScript{});
    for (const Case& c : cases) {
        FakeAcScript script;
        script.padsTags = c.tags;
        script.sessionId = c.sessionId;
        Ac().SetScript(script);
        InClient([&] {
            // Connect mode is needed here, because a ping ends before any confirmation is asked
            // for.
            CPPPoESession session(0);
            EXPECT_FALSE(session.StartSession()) << c.name;
            // The result names the step that failed, so a refusal at this point differs from one
            // in the offer, which gives OXAResult_PPPoECheckingForPADO.
            EXPECT_EQ(session.GetLastResult(), OXAResult_PPPoECheckingForPADS) << c.name;
            EXPECT_EQ(Text(session.GetMiscInfo()->errorText, 64), c.text) << c.name;
            session.StopSession();
        });
    }
}

// Each false confirmation is right in one respect and wrong in the other, so both the sender and
// the Host-Uniq must be checked. Both carry the id 0x0BAD and come before the real one, so the id
// that the session ends up with tells which frame it believed.
TEST_F(PPPoESessionTest, ConfirmationsFromAnotherHostOrForAnotherHostAreIgnored) {
    FakeAcScript script;
    script.sessionId = 0x0101;
    script.beforePads = {
        [](const FrameContext& c) {
            // Our Host-Uniq, but from a host that made no offer.
            return BuildPppoeFrame(c.client, {0x02, 0x66, 0x66, 0x66, 0x66, 0x66}, 0x8863, 0x65, 0x0BAD,
                                   {Tag{0x0103, c.hostUniq}});
        },
        [](const FrameContext& c) {
            // From the right concentrator, but with another client's Host-Uniq of the same length
            // as ours.
            return BuildPppoeFrame(c.client, c.ac, 0x8863, 0x65, 0x0BAD, {TextTag(0x0103, "SOMEBODY")});
        },
    };
    StartAc(script);
    InClient([&] {
        CPPPoESession session(0);
        ASSERT_TRUE(session.StartSession()) << std::hex << session.GetLastResult();
        EXPECT_EQ(session.GetSessionId(), 0x0101);
        session.StopSession();
    });
}

TEST_F(PPPoESessionTest, WithAServiceNameTheAdapterOfferingItIsChosen) {
    // The second link must exist before a concentrator is started on its "ac1" end.
    ASSERT_TRUE(lab.AddLink("cl1", "ac1"));
    // With an alias set, the description is that alias; without one it is built from the kind of
    // device and its name, as in the "veth (cl0)" of the ping test.
    ASSERT_TRUE(lab.SetAlias("cl1", "Second port"));
    FakeAcScript other;
    other.padoTags = {TextTag(0x0101, "other"), TextTag(0x0102, "AC-Other")};
    FakeAcScript wanted;
    wanted.padoTags = {TextTag(0x0101, "wanted"), TextTag(0x0102, "AC-Wanted")};
    StartAc(other, "ac0");
    StartAc(wanted, "ac1");
    InClient([&] {
        CPPPoESession session(1);
        // Both concentrators answer, but the offer on cl0 names another service and is ignored.
        // The name, description and device checked below must therefore all come from cl1.
        ASSERT_TRUE(session.SetServiceName("wanted", 6));
        ASSERT_TRUE(session.StartSession()) << std::hex << session.GetLastResult();
        const PPPoEMiscInfo info = *session.GetMiscInfo();
        EXPECT_EQ(Text(info.acName, 128), "AC-Wanted");
        EXPECT_EQ(Text(info.adapterDescription, 128), "Second port");
        EXPECT_EQ(Text(info.adapterDeviceName, 256), "cl1");
        session.StopSession();
    });
}

TEST_F(PPPoESessionTest, ForeignSessionFramesAreCountedAndThePadtEndsTheSession) {
    FakeAcScript script;
    script.sessionId = 0x0042;
    StartAc(script);
    const Mac stranger = {0x02, 0x77, 0x77, 0x77, 0x77, 0x77};
    InClient([&] {
        Upward up;
        CPPPoESession session(0);
        session.SetCallback(&Collect, &up);
        ASSERT_TRUE(session.StartSession()) << std::hex << session.GetLastResult();
        // The last PPP byte group of each frame differs in its fourth byte, 01, 02 or 03, so the
        // payload that arrives shows which frame it came from.
        Ac().SendSessionFrame({0xC0, 0x21, 0x09, 0x01, 0x00, 0x04}, 0x0043);            // another session
        Ac().SendSessionFrame({0xC0, 0x21, 0x09, 0x02, 0x00, 0x04}, 0x0042, &stranger);  // another host
        // A PADT from another host with our session id is not ours either.
        Ac().SendRaw(BuildPppoeFrame(Ac().ClientMac(), stranger, 0x8863, 0xA7, 0x0042, {}));
        Ac().SendSessionFrame({0xC0, 0x21, 0x09, 0x03, 0x00, 0x04}, 0x0042);  // ours
        // Our frame was sent last. If one of those before it had been passed up, the first payload
        // would not be the one numbered 03.
        ASSERT_TRUE(WaitUntil([&] { return up.count.load() == 1; }, 5000));
        // Three frames are to be ignored: the other session's, the stranger's and the stranger's
        // PADT. The comparison is exact, so a frame counted twice makes the wait run out.
        ASSERT_TRUE(WaitUntil([&] { return session.GetSessionStats()->framesIgnored == 3; }, 5000));
        EXPECT_EQ(session.GetState(), PPPOE_STATE_PPP_SESSION);
        {
            std::lock_guard<std::mutex> guard(up.lock);
            EXPECT_EQ(up.payloads.at(0), Bytes({0xC0, 0x21, 0x09, 0x03, 0x00, 0x04}));
        }

        Ac().SendPADT();
        ASSERT_TRUE(WaitUntil([&] { return up.terminated.load() == 1; }, 5000));
        // Read without waiting, so the result must already be set when the callback reports the
        // end. The state is waited for below, as it may change a little later.
        EXPECT_EQ(session.GetLastResult(), OXAResult_PPPoEReceivedPADT);
        ASSERT_TRUE(WaitUntil([&] { return session.GetState() == PPPOE_STATE_ERROR; }, 5000));
        auto word = pf::NamedSharedMemory::OpenExisting("Fendrel", 4);
        ASSERT_TRUE(word);
        EXPECT_EQ(*static_cast<const std::int32_t*>(word->View()), PPPOE_STATE_ERROR)
            << "others no longer see a session that works";

        const std::int64_t before = mivtest::NowMs();
        // The length is passed separately because the text contains a zero byte.
        EXPECT_FALSE(session.SendDataDown("\xC0\x21\x05\x01\x00\x04", 6));
        EXPECT_EQ(session.GetLastResult(), OXAResult_PPPoESendPacketTimeout);
        EXPECT_LT(mivtest::NowMs() - before, 2000) << "refused at once, not after a 5 s wait";
        // A PADT ends the traffic but does not stop the session: the caller's stop still has work
        // to do and succeeds.
        EXPECT_TRUE(session.StopSession());
    });
}

// A user that stops the session from its own callback (on the session thread) does not wait for
// itself; the session is cleaned up by the next stop on another thread.
struct Stopper {
    // Must be set before the session starts, since the callback uses it without a check.
    CPPPoESession* session = nullptr;
    std::atomic<int> stopped{0};
};

void StopOnPadt(int kind, const void*, int, void* user) {
    auto* s = static_cast<Stopper*>(user);
    // Counts only a stop that succeeded. The test waits for this count, so a stop that hangs or is
    // refused in the callback makes it time out.
    if (kind == PPPoEDataKind_Terminated && s->session->StopSession()) ++s->stopped;
}

TEST_F(PPPoESessionTest, StoppingFromTheCallbackDoesNotHang) {
    StartAc(FakeAcScript{});
    InClient([&] {
        CPPPoESession session(0);
        Stopper stopper;
        stopper.session = &session;
        session.SetCallback(&StopOnPadt, &stopper);
        ASSERT_TRUE(session.StartSession()) << std::hex << session.GetLastResult();
        Ac().SendPADT();
        // Waits until the stop inside the callback has returned, so that the two stops do not
        // overlap.
        ASSERT_TRUE(WaitUntil([&] { return stopper.stopped.load() == 1; }, 5000));
        EXPECT_TRUE(session.StopSession()) << "the stop on this thread finishes the work";
        // By now nothing is left to stop, and a further call is refused.
        EXPECT_FALSE(session.StopSession());
    });
}

// A callback that does not return holds the session thread; a stop from another thread then
// ends within its time limit, and the session's object can go while that thread still runs.
struct Held {
    // Guards entered, open and thread. The condition variable is used both ways: the callback
    // announces that it has entered, and the test later announces that it may leave.
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    std::uint32_t thread = 0;
};

// Blocks the session thread on the first payload until the test sets open. Other kinds pass
// straight through, and so does a later payload, so the thread is held only once.
void HoldInCallback(int kind, const void*, int, void* user) {
    auto* held = static_cast<Held*>(user);
    if (kind != PPPoEDataKind_Payload) return;
    std::unique_lock<std::mutex> lock(held->lock);
    if (held->entered) return;
    held->entered = true;
    // Stored before the announcement and under the lock, so the test has a valid id as soon as it
    // sees entered.
    held->thread = pf::CurrentThreadId();
    held->changed.notify_all();
    // Waiting gives the lock back, which lets the test take it to see entered and to set open.
    held->changed.wait(lock, [&] { return held->open; });
}

TEST_F(PPPoESessionTest, AStopThatItsCallbackHoldsUpEndsWithinItsTimeLimit) {
    FakeAcScript script;
    script.sessionId = 0x0051;
    StartAc(script);
    // Declared outside the client block and before the session, because the held thread goes on
    // using it after the session object is gone.
    Held held;
    InClient([&] {
        // On the heap, so the test can destroy it in the middle, while its thread is still
        // blocked.
        auto session = std::make_unique<CPPPoESession>(0);
        session->SetCallback(&HoldInCallback, &held);
        ASSERT_TRUE(session->StartSession()) << std::hex << session->GetLastResult();
        Ac().SendSessionFrame({0xC0, 0x21, 0x09, 0x01, 0x00, 0x04}, 0x0051);
        {
            std::unique_lock<std::mutex> lock(held.lock);
            // The stop must not come before the thread sits in the callback; otherwise it could
            // end normally and the test would prove nothing.
            ASSERT_TRUE(held.changed.wait_for(lock, std::chrono::seconds(5), [&] { return held.entered; }));
        }
        EXPECT_FALSE(session->StopSession()) << "its thread did not end";
        EXPECT_EQ(session->GetLastResult(), OXAResult_EventTimeout);
        session.reset();  // while its thread is still held
        {
            // The machine-wide session mutex is free for the next session at once.
            CPPPoESession next(0);
            // Checked while the old thread is still held, so the mutex cannot have been freed by
            // that thread's end.
            EXPECT_TRUE(next.IsInitialised()) << std::hex << next.GetLastResult();
        }
        {
            std::lock_guard<std::mutex> lock(held.lock);
            // Changed under the lock, so the waiting thread cannot miss it between testing the
            // condition and going to sleep.
            held.open = true;
        }
        held.changed.notify_all();
        // The thread finishes with what it used still there, and frees it (ASan would tell).
        ASSERT_TRUE(WaitUntil([&] { return !pf::IsThreadAlive(held.thread); }, 10000));
    });
}

// Four threads send 150 frames each through one session at the same time. Every byte can be
// computed from the thread and frame number, so a frame that mixes two senders is recognised on
// the concentrator's side.
TEST_F(PPPoESessionTest, ConcurrentSendersNeverMixTheirFrames) {
    FakeAcScript script;
    StartAc(script);
    constexpr int kThreads = 4;
    constexpr int kFrames = 150;
    InClient([&] {
        CPPPoESession session(0);
        ASSERT_TRUE(session.StartSession()) << std::hex << session.GetLastResult();
        std::atomic<int> failures{0};
        std::vector<std::thread> senders;
        for (int t = 0; t < kThreads; ++t) {
            senders.emplace_back([&, t] {
                // Sizes are 300, 400, 500 and 600 bytes, one for each thread, so a length taken
                // from another sender's frame is noticed too.
                Bytes frame(300 + 100 * t);
                for (int i = 0; i < kFrames; ++i) {
                    // Each thread has its own range of 64 values, and the highest, 3 * 64 + 63 =
                    // 255, still fits a byte. For thread 2, frame 10, byte 60 is 128 + 70 % 64 =
                    // 134.
                    for (std::size_t k = 0; k < frame.size(); ++k)
                        frame[k] = static_cast<std::uint8_t>(t * 64 + (i + static_cast<int>(k)) % 64);
                    // The first two bytes identify the frame. As the first is 0 to 3, the payload
                    // cannot begin with FF 03 and lose two bytes on the way; the frame number goes
                    // up to 149 and fits the second.
                    frame[0] = static_cast<std::uint8_t>(t);
                    frame[1] = static_cast<std::uint8_t>(i);
                    if (!session.SendDataDown(frame.data(), static_cast<int>(frame.size()))) ++failures;
                }
            });
        }
        for (std::thread& s : senders) s.join();
        EXPECT_EQ(failures.load(), 0);
        // All 600 must have reached the concentrator before the session is stopped and the frames
        // are examined.
        ASSERT_TRUE(Ac().WaitFor(0x8864, 0x00, kThreads * kFrames, 10000));
        session.StopSession();
    });
    int intact = 0;
    for (const mivtest::SeenFrame& f : Ac().Frames()) {
        if (f.EtherType() != 0x8864) continue;
        const Bytes p = Payload(f.bytes);
        const int t = p.at(0);
        const int i = p.at(1);
        bool ok = p.size() == static_cast<std::size_t>(300 + 100 * t);
        // Starts at 2 because the first two bytes hold the numbers and not the pattern. A wrong
        // size or the first wrong byte ends the check for this frame.
        for (std::size_t k = 2; ok && k < p.size(); ++k)
            ok = p[k] == static_cast<std::uint8_t>(t * 64 + (i + static_cast<int>(k)) % 64);
        intact += ok;
    }
    EXPECT_EQ(intact, kThreads * kFrames);
}

TEST_F(PPPoESessionTest, CallsOutsideTheirTimeAreRefused) {
    StartAc(FakeAcScript{});
    InClient([&] {
        CPPPoESession session(0);
        ASSERT_TRUE(session.IsInitialised());
        // A session that is set up but not started has nothing to stop. The refusal leaves it
        // usable, as the start further down shows.
        EXPECT_FALSE(session.StopSession());
        EXPECT_EQ(session.GetLastResult(), OXAResult_PPPoESessionAlreadyStopped);
        EXPECT_FALSE(session.SendDataDown("\xC0\x21", 2));
        EXPECT_EQ(session.GetLastResult(), OXAResult_PPPoENoAdapterToSendDataTo);
        const std::string longName(128, 's');
        // The longest name allowed is 127 bytes: 128 is refused here, and 127 is accepted just
        // below.
        EXPECT_FALSE(session.SetServiceName(longName.c_str(), 128));
        EXPECT_EQ(session.GetLastResult(), OXAResult_PPPoEBufferTooSmall);
        EXPECT_TRUE(session.SetServiceName(longName.c_str(), 127));  // length and text differ: kept as it was
        EXPECT_TRUE(session.SetServiceName(nullptr, 0));

        ASSERT_TRUE(session.StartSession());
        // The second start is refused without harming the running session, which can still be
        // stopped successfully at the end.
        EXPECT_FALSE(session.StartSession());
        EXPECT_EQ(session.GetLastResult(), OXAResult_PPPoESessionAlreadyActive);
        // One byte over the limit. It does not begin with FF 03, so no address bytes are dropped
        // that would make it fit.
        const Bytes tooLong(pppoe::kMaxPayload + 1, 0x21);
        EXPECT_FALSE(session.SendDataDown(tooLong.data(), static_cast<int>(tooLong.size())));
        EXPECT_EQ(session.GetLastResult(), OXAResult_PPPoEBufferTooSmall);
        EXPECT_TRUE(session.StopSession());
    });
    // The other send was refused before the start, so the concentrator must not have seen a single
    // session frame.
    EXPECT_EQ(Ac().Count(0x8864, 0x00), 0) << "nothing of the refused frame went out";
}

}  // namespace
