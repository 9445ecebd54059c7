// The PPPoE box in a conduit, over the scripted concentrator of tests/support/pppoe_lab.h in
// namespaces of the test's own: discovery and session, frames both ways, the PADT, close, and
// the box's properties.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PPPoE/PPPoESession.h"
#include "oxaBoxDorvPppoe.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaTestBoxes.h"
#include "platform/debug/debug_output.h"
#include "platform/kernel/thread_id.h"
#include "platform/named/named_objects.h"
#include "tests/support/pppoe_lab.h"

namespace {

using mivtest::FakeAc;
using mivtest::FakeAcScript;
using mivtest::TextTag;
using Bytes = std::vector<std::uint8_t>;

// strnlen stops at the first zero byte or at the field's size, whichever comes first, so a record
// field filled to its last byte with no terminator is still read within its bounds.
std::string Text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

// What the conduit's user heard.
struct Report {
    OXABox* box;
    OXAResult result;
    OxaInt parameter;
    // Stamped inside the callback, so it names the thread that delivered the report and not the
    // one that later reads the list.
    std::uint32_t thread;
};

// Reports arrive on whichever thread raises them, the session thread among them, while the test
// thread reads. The list is therefore guarded by m_lock and arrivals are signalled through
// m_changed. The tests declare the recorder before the conduit, so it is destroyed after it and
// the callback's raw pointer stays valid for the conduit's whole life.
class Recorder {
public:
    static void Callback(OXAConduit* conduit, OXABox* box, std::uint32_t, OXAResult result, OxaInt parameter,
                         OxaInt refCon) {
        // The reference value is an integer property of the conduit; Attach stored this object's
        // address in it, and the cast turns it back.
        auto* self = reinterpret_cast<Recorder*>(refCon);
        // The hook runs first: whoever waits for the report finds what the hook saw.
        if (self->onReport) self->onReport(conduit, box, result, parameter);
        {
            // The hook above ran without this lock, so it may block or close the conduit, and
            // reports raised meanwhile can still be recorded. The lock's scope ends before the
            // notify, so a woken waiter does not run straight into a held mutex.
            std::lock_guard<std::mutex> lock(self->m_lock);
            self->m_reports.push_back({box, result, parameter, pf::CurrentThreadId()});
        }
        self->m_changed.notify_all();
    }
    void Attach(OXAConduit& conduit) {
        // The reference value goes in before the callback, so the callback cannot run with a value
        // that is not yet this object. The tests attach before Open because discovery progress is
        // reported during the open.
        conduit.SetProperty(OXAProperty_ConduitRefCon, reinterpret_cast<OxaInt>(this));
        conduit.SetProperty(OXAProperty_ConduitCallback, reinterpret_cast<OxaInt>(&Recorder::Callback));
    }
    // Returns a copy made under the lock, so callers can walk it while the session thread goes on
    // appending.
    std::vector<Report> Reports() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_reports;
    }
    // Searches the whole history on entry and after each wake-up, so a report that came before the
    // call still counts. The match function runs with m_lock held and must not call back into the
    // recorder, because the mutex is not recursive.
    bool WaitFor(const std::function<bool(const Report&)>& match, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const Report& r : m_reports)
                if (match(r)) return true;
            return false;
        });
    }
    // Keeps two progress values and drops the rest, in order of arrival. A test can then compare
    // the result with an exact list even if other progress is reported in between.
    std::vector<OxaInt> ProgressOf(OXABox* box) {
        std::vector<OxaInt> out;
        for (const Report& r : Reports())
            if (r.box == box && r.result == OXAResult_ProgressIndication &&
                (r.parameter == OXAProgress_PPPoEStartingDiscovery || r.parameter == OXAProgress_PPPoEACFound))
                out.push_back(r.parameter);
        return out;
    }

    // Runs on the reporting thread and is read without the lock, so it has to be set before Open,
    // while no other thread can be delivering reports.
    std::function<void(OXAConduit*, OXABox*, OXAResult, OxaInt)> onReport;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Report> m_reports;
};

// A box above the PPPoE box that takes each payload during the notification, in the way the
// test asks for, and notes what it saw.
class Taker : public OXABox {
public:
    // Pointer takes the payload through ReadPtr and Copy through Read. ShortFirst tries two
    // buffers that are too small and then copies; OtherThreadFirst tries ReadPtr from a second
    // thread and then takes the payload by pointer.
    enum class Mode { Pointer, Copy, ShortFirst, OtherThreadFirst };
    explicit Taker(OXAConduit* conduit) : OXABox(oxatest::kTypeB, conduit) {}

    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    // A write into the conduit enters at the top, so this box has to hand it down for the PPPoE
    // box to see it.
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        return GetConduit()->WriteNext(this, buffer, length);
    }
    // Holds m_lock for the whole notification, so a test that takes the lock sees the vectors of a
    // finished payload and not of one half handled. The result decides who hears next: NoError
    // lets the report travel on to the conduit's user, StopNotification ends it here.
    OXAResult Notification(OXAConduit* conduit, OXABox*, std::uint32_t, OXAResult result, OxaInt parameter) override {
        std::lock_guard<std::mutex> lock(m_lock);
        if (result == OXAResult_ConduitBroken) brokenParameters.push_back(parameter);
        // A broken report is noted above and then passed on, which is why the PADT test can expect
        // both this box and the conduit's user to hear of it.
        if (result != OXAResult_IncomingDataAvailable) return OXAResult_NoError;
        OXABox* below = conduit->NextBox(this);
        // The number of payloads already taken picks the mode, and the list wraps around: with
        // four modes payload 0 uses the first, payload 3 the last, and payload 4 would use the
        // first again. The empty check also keeps the modulo from dividing by zero.
        const Mode mode = modes.empty() ? Mode::Pointer : modes[payloads.size() % modes.size()];
        Bytes payload;
        if (mode == Mode::OtherThreadFirst) {
            // Starts from a non-null pointer and a non-zero length, so finding null and 0
            // afterwards proves that the refused ReadPtr cleared both itself.
            void* data = reinterpret_cast<void*>(1);
            std::uint32_t length = 7;
            // Joined at once: the lambda refers to locals of this call, and it appends to
            // otherThread without taking m_lock, which this thread holds while it waits.
            std::thread([&] { otherThread.push_back(below->ReadPtr(data, length)); }).join();
            otherThreadSawNothing.push_back(data == nullptr && length == 0);
        }
        if (mode == Mode::ShortFirst) {
            // For an incoming payload the notification's parameter is its length. A 10-byte
            // payload gives a 9-byte buffer here, and the refused Read is expected to turn length
            // from 9 into 10.
            Bytes small(static_cast<std::size_t>(parameter) - 1);
            std::uint32_t length = static_cast<std::uint32_t>(small.size());
            shortResults.push_back(below->Read(small.data(), length));
            shortNeeded.push_back(length);
            // The second attempt passes no buffer and a length of 0, a pure question for the size.
            // Both refusals must leave the payload pending, or the full read below would find
            // nothing.
            length = 0;
            shortResults.push_back(below->Read(nullptr, length));
            shortNeeded.push_back(length);
        }
        if (mode == Mode::Copy || mode == Mode::ShortFirst) {
            // Length goes in as the room available and comes back as the bytes copied, so the
            // second Read needs a fresh variable. That second Read records what a caller gets once
            // the payload has been taken.
            Bytes room(2048);
            std::uint32_t length = static_cast<std::uint32_t>(room.size());
            if (below->Read(room.data(), length) == OXAResult_NoError) payload.assign(room.begin(), room.begin() + length);
            std::uint32_t again = static_cast<std::uint32_t>(room.size());
            afterTaking.push_back(below->Read(room.data(), again));
        } else {
            void* data = nullptr;
            std::uint32_t length = 0;
            // The bytes are copied out during the notification, since the pointer leads into
            // memory this box does not own and the test compares payloads later.
            if (below->ReadPtr(data, length) == OXAResult_NoError)
                payload.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + length);
            afterTaking.push_back(below->ReadPtr(data, length));
        }
        // Appended even when taking failed, in which case it is empty. Count still advances and
        // the failure shows up as a mismatch in the comparison instead of as a time-out.
        payloads.push_back(payload);
        announced.push_back(parameter);
        // Claims the payload. Without this result the report would go on to the conduit's user, as
        // it does in the test that has no box above.
        return OXAResult_StopNotification;
    }

    // Takes m_lock itself, so it must not be called by code that already holds it.
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(m_lock);
        return payloads.size();
    }

    // The members below are public, and a test that reads them while the session may still deliver
    // takes this lock first.
    std::mutex m_lock;
    std::vector<Mode> modes;
    std::vector<Bytes> payloads;
    std::vector<OxaInt> announced;
    std::vector<OXAResult> afterTaking;
    std::vector<OXAResult> shortResults;
    std::vector<std::uint32_t> shortNeeded;
    std::vector<OXAResult> otherThread;
    std::vector<bool> otherThreadSawNothing;
    std::vector<OxaInt> brokenParameters;
};

// Polls every 5 ms for conditions that have no condition variable to wait on. The condition is
// tested before the deadline, so one that already holds succeeds even with a time-out of 0.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    const std::int64_t end = mivtest::NowMs() + timeoutMs;
    while (!done()) {
        if (mivtest::NowMs() > end) return false;
        usleep(5000);
    }
    return true;
}

// The session frames that reached the concentrator, as (session id, payload).
std::vector<std::pair<std::uint16_t, Bytes>> SessionFrames(FakeAc& ac) {
    std::vector<std::pair<std::uint16_t, Bytes>> out;
    for (const mivtest::SeenFrame& f : ac.Frames()) {
        // 0x8864 is the EtherType of PPPoE session frames. The payload starts at byte 20, after 14
        // bytes of Ethernet header and 6 of PPPoE header, so a shorter frame has no complete
        // header.
        if (f.EtherType() != 0x8864 || f.bytes.size() < 20) continue;
        // The length field, high byte first, decides where the payload ends, not the size of the
        // captured frame, because short Ethernet frames may carry padding. A 6-byte payload makes
        // a frame of only 26 bytes before padding.
        const std::size_t n = static_cast<std::size_t>(f.bytes[18] << 8 | f.bytes[19]);
        // A frame that claims more payload than was captured is skipped, which keeps the copy
        // below inside the buffer.
        if (20 + n > f.bytes.size()) continue;
        out.emplace_back(static_cast<std::uint16_t>(f.bytes[16] << 8 | f.bytes[17]),
                         Bytes(f.bytes.begin() + 20, f.bytes.begin() + 20 + static_cast<long>(n)));
    }
    return out;
}

class PPPoEBoxTest : public ::testing::Test {
protected:
    // Prepares the link and the script but does not start the concentrator, so a test can still
    // change the script before it calls StartAc. Where the lab cannot be set up, the tests are
    // skipped and do not fail.
    void SetUp() override {
        if (!lab.Problem().empty()) GTEST_SKIP() << lab.Problem();
        ASSERT_TRUE(lab.AddLink("cl0", "ac0"));
        ASSERT_TRUE(lab.SetAlias("cl0", "Box Test LAN"));
        // Tag 0x0102 is the PPPoE AC-Name; the tests expect this text back in the acName field of
        // the box's record.
        script.padoTags = {TextTag(0x0102, "FakeAC-Box")};
        script.sessionId = 0x2A31;
    }
    void StartAc() {
        ac = std::make_unique<FakeAc>(lab.Ac(), "ac0", script);
        ASSERT_TRUE(ac->Ok());
    }
    // Conduits, boxes and sessions are made and ended inside the client namespace, on one thread.
    void InClient(const std::function<void()>& fn) { ASSERT_TRUE(lab.RunInClient(fn)); }

    mivtest::PrivateRuntime runtime;
    mivtest::PppoeLab lab;
    FakeAcScript script;
    // Declared after the lab whose namespace it was built with, so it is destroyed before the lab.
    std::unique_ptr<FakeAc> ac;
};

// Follows one session through its whole life. The order matters: the statistics are read while the
// session exists, and the checks after Close rely on the session being gone.
TEST_F(PPPoEBoxTest, ConnectCarriesFramesBothWaysAndClosesCleanly) {
    StartAc();
    InClient([&] {
        Recorder rec;
        OXAConduit conduit(nullptr);
        auto* pppoe = new OXABoxDorvPppoe(&conduit);
        // The box made second sits above the first, so the taker's NextBox is the PPPoE box.
        // Neither is deleted here, because boxes made with new on a conduit are left to that
        // conduit.
        auto* taker = new Taker(&conduit);
        // The order of this list fixes the expected vectors further down: payload 2 supplies the
        // short-buffer results and payload 3 the one from the other thread.
        taker->modes = {Taker::Mode::Pointer, Taker::Mode::Copy, Taker::Mode::ShortFirst,
                        Taker::Mode::OtherThreadFirst};
        rec.Attach(conduit);

        ASSERT_EQ(conduit.Open(), OXAResult_NoError);
        EXPECT_EQ(pppoe->GetState(), OXAObjectState_Open);
        EXPECT_EQ(conduit.GetState(), OXAObjectState_Open);
        EXPECT_EQ(rec.ProgressOf(pppoe),
                  (std::vector<OxaInt>{OXAProgress_PPPoEStartingDiscovery, OXAProgress_PPPoEACFound}));

        // Down: written into the conduit, out as session frames of the concentrator's session.
        const std::vector<Bytes> down = {{0xC0, 0x21, 0x01, 0x01, 0x00, 0x04}, Bytes(1400, 0x5A)};
        for (const Bytes& frame : down)
            EXPECT_EQ(conduit.Write(frame.data(), static_cast<std::uint32_t>(frame.size())), OXAResult_NoError);
        // Waits for exactly two frames, since the writes return without saying when the frames
        // reach the concentrator.
        ASSERT_TRUE(WaitUntil([&] { return SessionFrames(*ac).size() == down.size(); }, 5000));
        const auto sent = SessionFrames(*ac);
        for (std::size_t i = 0; i < down.size(); ++i) {
            EXPECT_EQ(sent[i].first, 0x2A31);
            EXPECT_EQ(sent[i].second, down[i]);
        }

        // Up: each payload is taken during its notification, in four ways.
        std::vector<Bytes> up;
        for (int i = 0; i < 4; ++i) {
            // An LCP echo request: two protocol bytes, then code 9, the identifier i and a length
            // of 8 that covers the LCP part. That makes 10 bytes in all, the size the short reads
            // must report.
            Bytes payload = {0xC0, 0x21, 0x09, static_cast<std::uint8_t>(i), 0x00, 0x08, 1, 2, 3,
                             static_cast<std::uint8_t>(i)};
            up.push_back(payload);
            ac->SendSessionFrame(payload, 0x2A31);
            // The next frame is held back until this one has been taken, so frame i meets mode i
            // and a failure names the right frame.
            ASSERT_TRUE(WaitUntil([&] { return taker->Count() == up.size(); }, 5000)) << "frame " << i;
        }
        {
            std::lock_guard<std::mutex> lock(taker->m_lock);
            EXPECT_EQ(taker->payloads, up);
            for (std::size_t i = 0; i < up.size(); ++i) EXPECT_EQ(taker->announced[i], static_cast<OxaInt>(up[i].size()));
            // Once taken, the payload is gone: ReadPtr has none, Read reports nothing to read.
            EXPECT_EQ(taker->afterTaking, (std::vector<OXAResult>{OXAResult_NoObjectsAvailable, OXAResult_GeneralError,
                                                                  OXAResult_GeneralError, OXAResult_NoObjectsAvailable}));
            // A buffer one byte short, and no buffer at all: the size needed, and the payload stays.
            EXPECT_EQ(taker->shortResults, (std::vector<OXAResult>{OXAResult_OutOfMemory, OXAResult_OutOfMemory}));
            EXPECT_EQ(taker->shortNeeded, (std::vector<std::uint32_t>{10, 10}));
            // Another thread sees no pending payload and takes nothing away.
            EXPECT_EQ(taker->otherThread, (std::vector<OXAResult>{OXAResult_NoObjectsAvailable}));
            EXPECT_EQ(taker->otherThreadSawNothing, (std::vector<bool>{true}));
        }
        // Taken by the box above: the conduit's user hears of no incoming data.
        for (const Report& r : rec.Reports()) EXPECT_NE(r.result, OXAResult_IncomingDataAvailable);

        PPPoESessionStats stats{};
        // Record properties are read through the address of a pointer to the caller's buffer,
        // together with the buffer's size. The variable is aimed anew at each record.
        void* at = &stats;
        ASSERT_EQ(conduit.GetProperty(OXAProperty_PPPoESessionStats, &at, sizeof stats), OXAResult_NoError);
        EXPECT_EQ(stats.payloadsPassedUp, 4u);
        EXPECT_GE(stats.framesSent, 2u);

        ASSERT_EQ(conduit.Close(), OXAResult_NoError);
        EXPECT_EQ(pppoe->GetState(), OXAObjectState_Closed);
        EXPECT_EQ(pppoe->Close(), OXAResult_NoError);  // again: harmless
        EXPECT_EQ(pppoe->GetState(), OXAObjectState_Closed);
        EXPECT_EQ(conduit.Write(down[0].data(), 6), OXAResult_GeneralError) << "no session after close";

        // After close the records belong to no session: nothing reaches the caller's buffer.
        PPPoEMiscInfo info;
        // The pattern tells an untouched buffer from one filled with zeros. The call below reports
        // NoError either way, so the result alone would not show the difference.
        std::memset(&info, 0x5A, sizeof info);
        at = &info;
        EXPECT_EQ(conduit.GetProperty(OXAProperty_PPPoEMiscInfo, &at, sizeof info), OXAResult_NoError);
        for (std::size_t i = 0; i < sizeof info; ++i)
            ASSERT_EQ(reinterpret_cast<unsigned char*>(&info)[i], 0x5Au) << i;
    });
    // 0x8863 is the discovery EtherType and 0x19 the code of a PADR, the request that asks for a
    // session.
    EXPECT_EQ(ac->Count(0x8863, 0x19), 1) << "one PADR";
}

TEST_F(PPPoEBoxTest, PayloadsRiseIntoTheConduitWhenNoBoxAboveTakesThem) {
    StartAc();
    InClient([&] {
        Recorder rec;
        OXAConduit conduit(nullptr);
        auto* pppoe = new OXABoxDorvPppoe(&conduit);
        rec.Attach(conduit);
        ASSERT_EQ(conduit.Open(), OXAResult_NoError);
        const Bytes payload = {0x80, 0x21, 0x01, 0x07, 0x00, 0x0A, 0x03, 0x06, 0x0A, 0x40};
        ac->SendSessionFrame(payload, 0x2A31);
        // A frame of another session and one from another source are not ours.
        ac->SendSessionFrame({0xC0, 0x21, 0x01}, 0x2A32);
        const mivtest::Mac stranger = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        // This frame carries the right session id and differs only in its source address, so an id
        // check alone would let it through.
        ac->SendSessionFrame({0xC0, 0x21, 0x02}, 0x2A31, &stranger);
        ASSERT_TRUE(rec.WaitFor([&](const Report& r) { return r.result == OXAResult_IncomingDataAvailable; }, 5000));
        // The wait above ends at the first report. The pause gives the two foreign frames time to
        // arrive, so that a count of one means they were dropped and not merely late.
        usleep(200 * 1000);
        int incoming = 0;
        for (const Report& r : rec.Reports()) {
            if (r.result != OXAResult_IncomingDataAvailable) continue;
            ++incoming;
            EXPECT_EQ(r.box, pppoe);
            EXPECT_EQ(r.parameter, static_cast<OxaInt>(payload.size()));
        }
        EXPECT_EQ(incoming, 1);
        Bytes room(1600);
        std::uint32_t length = static_cast<std::uint32_t>(room.size());
        // With no box taking it, the payload was kept by the conduit and can be read here, on
        // another thread and well after the notification ended.
        ASSERT_EQ(conduit.Read(room.data(), length), OXAResult_NoError);
        EXPECT_EQ(Bytes(room.begin(), room.begin() + length), payload);
        // Read has overwritten length with 10, so it is set back to the full room. The empty
        // result that follows also confirms that just one payload was queued.
        length = static_cast<std::uint32_t>(room.size());
        EXPECT_EQ(conduit.Read(room.data(), length), OXAResult_NoObjectsAvailable);
        EXPECT_EQ(conduit.Close(), OXAResult_NoError);
    });
}

TEST_F(PPPoEBoxTest, APadtBreaksTheConduitWithReceivedPadt) {
    StartAc();
    InClient([&] {
        Recorder rec;
        OXAConduit conduit(nullptr);
        auto* pppoe = new OXABoxDorvPppoe(&conduit);
        auto* taker = new Taker(&conduit);
        rec.Attach(conduit);
        // Atomic because the hook writes it on the reporting thread while the test thread reads
        // it.
        std::atomic<std::uint32_t> stateAtReport{0};
        rec.onReport = [&](OXAConduit* c, OXABox*, OXAResult result, OxaInt) {
            if (result == OXAResult_ConduitBroken) stateAtReport = c->GetState();
        };
        ASSERT_EQ(conduit.Open(), OXAResult_NoError);
        ac->SendPADT();
        ASSERT_TRUE(rec.WaitFor(
            [&](const Report& r) {
                // The result says that the conduit broke and the parameter carries the cause,
                // itself a result code.
                return r.box == pppoe && r.result == OXAResult_ConduitBroken &&
                       r.parameter == static_cast<OxaInt>(OXAResult_PPPoEReceivedPADT);
            },
            5000));
        // The state is a set of bits: a broken box or conduit stays Open until someone closes it,
        // and Close then clears both bits.
        EXPECT_EQ(pppoe->GetState(), OXAObjectState_Open | OXAObjectState_Broken);
        EXPECT_EQ(conduit.GetState(), OXAObjectState_Open | OXAObjectState_Broken);
        {
            std::lock_guard<std::mutex> lock(taker->m_lock);
            EXPECT_EQ(taker->brokenParameters, (std::vector<OxaInt>{OXAResult_PPPoEReceivedPADT}));
        }
        // Told once, and the conduit was already Broken when its user heard it.
        int broken = 0;
        for (const Report& r : rec.Reports())
            if (r.result == OXAResult_ConduitBroken) ++broken;
        EXPECT_EQ(broken, 1);
        EXPECT_EQ(stateAtReport.load(), OXAObjectState_Open | OXAObjectState_Broken);
        const Bytes frame = {0xC0, 0x21, 0x05, 0x02, 0x00, 0x04};
        // Written straight to the box, so the refusal is the box's own and not one from the
        // conduit above it.
        EXPECT_EQ(pppoe->Write(frame.data(), 6), OXAResult_GeneralError) << "the session is over";

        EXPECT_EQ(conduit.Close(), OXAResult_NoError);
        EXPECT_EQ(pppoe->GetState(), OXAObjectState_Closed);
        EXPECT_EQ(conduit.GetState(), OXAObjectState_Closed);
    });
}

TEST_F(PPPoEBoxTest, AConduitClosedFromItsOwnBrokenReportEndsCleanly) {
    StartAc();
    InClient([&] {
        Recorder rec;
        // Held by pointer so that the test can choose the moment of destruction and time it below.
        auto conduit = std::make_unique<OXAConduit>(nullptr);
        auto* pppoe = new OXABoxDorvPppoe(conduit.get());
        rec.Attach(*conduit);
        // Starts at -1, which no stored result is expected to be, so the wait below can tell a
        // close that has returned from one that has not happened. NoError is 0.
        std::atomic<int> closedInside{-1};
        std::atomic<std::uint32_t> closeThread{0};
        rec.onReport = [&](OXAConduit* c, OXABox*, OXAResult result, OxaInt) {
            if (result != OXAResult_ConduitBroken) return;
            // Stored before closedInside. The test waits on closedInside, so once that is set this
            // value is there too.
            closeThread = pf::CurrentThreadId();
            closedInside = static_cast<int>(c->Close());  // on the session thread
        };
        ASSERT_EQ(conduit->Open(), OXAResult_NoError);
        const std::uint32_t me = pf::CurrentThreadId();
        ac->SendPADT();
        ASSERT_TRUE(WaitUntil([&] { return closedInside.load() >= 0; }, 5000));
        EXPECT_EQ(closedInside.load(), 0);
        EXPECT_NE(closeThread.load(), me);
        EXPECT_EQ(pppoe->GetState(), OXAObjectState_Closed);
        EXPECT_EQ(conduit->GetState(), OXAObjectState_Closed);
        // The stopped session goes with the box, on this thread; the next session can start.
        const std::int64_t before = mivtest::NowMs();
        conduit.reset();
        // The close inside the callback ran on the session's own thread, which cannot wait for
        // itself to finish, so ending that thread is left to the box's destruction. The bound
        // shows that this does not hang.
        EXPECT_LT(mivtest::NowMs() - before, 8000);
        // A fresh conduit in the same process opens only if the first session has given up what it
        // held.
        OXAConduit next(nullptr);
        new OXABoxDorvPppoe(&next);
        EXPECT_EQ(next.Open(), OXAResult_NoError);
        EXPECT_EQ(next.Close(), OXAResult_NoError);
    });
}

// Watches the debugger output as it is written.
class LiveLog {
public:
    // The sink is global and keeps a raw pointer to this object until the destructor clears it.
    // The test declares the log before the conduit, so output written while the conduit is
    // destroyed still has somewhere to go.
    LiveLog() { pf::SetDebugOutputSinkForTest(&LiveLog::Sink, this); }
    ~LiveLog() { pf::SetDebugOutputSinkForTest(nullptr, nullptr); }
    bool WaitFor(const std::string& text, int timeoutMs) {
        // The wait looks through the text gathered since construction, so a message written before
        // the call is found as well.
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return Holds(text); });
    }
    bool Saw(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_lock);
        return Holds(text);
    }

private:
    static void Sink(const char* text, std::size_t length, void* self) {
        auto* log = static_cast<LiveLog*>(self);
        {
            std::lock_guard<std::mutex> lock(log->m_lock);
            // Pieces are joined into one string, so a message that arrives in several writes can
            // still be matched as a whole.
            log->m_text.append(text, length);
        }
        log->m_changed.notify_all();
    }
    // Leaves the locking to its callers; both WaitFor and Saw hold m_lock when they come here.
    bool Holds(const std::string& text) const { return m_text.find(text) != std::string::npos; }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_text;
};

// The box is closed on one thread while the session's callback, on the session thread, closes
// it too: the callback's close does not wait for the close that waits for the callback.
TEST_F(PPPoEBoxTest, ACloseFromTheCallbackWhileAnotherThreadClosesDoesNotWaitForIt) {
    StartAc();
    InClient([&] {
        LiveLog log;
        Recorder rec;
        OXAConduit conduit(nullptr);
        auto* pppoe = new OXABoxDorvPppoe(&conduit);
        rec.Attach(conduit);
        std::atomic<bool> inCallback{false};
        std::atomic<int> closedInside{-1};
        std::atomic<bool> once{false};
        rec.onReport = [&](OXAConduit*, OXABox*, OXAResult result, OxaInt) {
            // The exchange is reached only for incoming data, so other reports do not use up the
            // single turn. Later payloads return at once and cannot close a second time.
            if (result != OXAResult_IncomingDataAvailable || once.exchange(true)) return;
            // From here the two threads interlock: the test thread sees this flag and calls Close,
            // Close writes its trace line, and that line releases the wait below. The text waited
            // for must therefore match what the session code writes.
            inCallback = true;
            // The other thread is closing and waits for this thread to end the session.
            EXPECT_TRUE(log.WaitFor("StopSession for session", 10000));
            closedInside = static_cast<int>(pppoe->Close());
        };
        ASSERT_EQ(conduit.Open(), OXAResult_NoError);
        ac->SendSessionFrame({0xC0, 0x21, 0x09, 0x01, 0x00, 0x04}, 0x2A31);
        ASSERT_TRUE(WaitUntil([&] { return inCallback.load(); }, 5000));
        // Returns only after the session thread has left the callback, so closedInside is already
        // set when the next line reads it.
        EXPECT_EQ(conduit.Close(), OXAResult_NoError);
        EXPECT_EQ(closedInside.load(), static_cast<int>(OXAResult_NoError));
        // A close that gave up waiting for the session thread could still return NoError, so the
        // log is what tells a real stop from an expired one.
        EXPECT_FALSE(log.Saw("timed out")) << "the session stopped without its time-out";
        EXPECT_EQ(pppoe->GetState(), OXAObjectState_Closed);
        EXPECT_EQ(conduit.GetState(), OXAObjectState_Closed);
    });
}

TEST_F(PPPoEBoxTest, OtherThreadsReadRecordsDuringDiscoveryAndWriteDuringClose) {
    script.answerPadi = false;  // the first offer comes for the second PADI
    StartAc();
    InClient([&] {
        OXAConduit conduit(nullptr);
        auto* pppoe = new OXABoxDorvPppoe(&conduit);
        std::atomic<bool> opened{false};
        std::atomic<int> empties{0};
        std::atomic<int> partial{0};
        std::thread reader([&] {
            // The comparison value for a record that has not been filled in yet.
            const PPPoEMiscInfo empty{};
            while (!opened.load()) {
                PPPoEMiscInfo info{};  // before the session exists nothing is written
                void* at = &info;
                if (pppoe->GetProperty(OXAProperty_PPPoEMiscInfo, &at, sizeof info) == OXAResult_NoError) {
                    // Sorts each reading into empty, complete or partial. Complete means the
                    // concentrator's name is there in full and the device name starts like cl0;
                    // anything between that and all zeros was caught half written.
                    if (std::memcmp(&info, &empty, sizeof info) == 0)
                        ++empties;
                    else if (Text(info.acName, sizeof info.acName) != "FakeAC-Box" || info.adapterDeviceName[0] != 'c')
                        ++partial;
                }
                PPPoESessionStats stats;
                at = &stats;
                // The result is ignored: the call is here to run against the open on the other
                // thread, with contents that are not examined.
                pppoe->GetProperty(OXAProperty_PPPoESessionStats, &at, sizeof stats);
                usleep(2000);
            }
        });
        // The open runs on a thread of its own (of this namespace); the offer is let through
        // once the first PADI has gone out unanswered.
        OXAResult result = OXAResult_GeneralError;
        std::thread opener([&] {
            // A plain variable is enough for the result because it is read only after the opener
            // has been joined.
            result = conduit.Open();
            opened = true;
        });
        // Waits for the first PADI, discovery code 0x09, to reach the concentrator. Switching the
        // script any earlier could let that PADI be answered, and the reader would have too little
        // time to see the empty record.
        const bool padi = ac->WaitFor(0x8863, 0x09, 1, 5000);
        FakeAcScript answering = script;
        answering.answerPadi = true;
        ac->SetScript(answering);
        // Both threads are joined before the assertions, since an assertion that returned early
        // would destroy a joinable std::thread and end the process.
        opener.join();
        reader.join();
        ASSERT_TRUE(padi);
        ASSERT_EQ(result, OXAResult_NoError);
        // During discovery the record is the empty one of the start, after it the whole one.
        EXPECT_GT(empties.load(), 0);
        EXPECT_EQ(partial.load(), 0);

        // Writers on three threads while the conduit closes: each write either goes out or
        // fails cleanly, and none reaches a deleted session.
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < 3; ++t)
            writers.emplace_back([&] {
                const Bytes frame = {0xC0, 0x21, 0x09, 0x01, 0x00, 0x08, 1, 2, 3, 4};
                while (!stop.load()) {
                    if (pppoe->Write(frame.data(), 10) == OXAResult_NoError)
                        ++sent;
                    else
                        ++refused;
                }
            });
        // The close begins only once writes are succeeding, so it meets writers in full flow.
        ASSERT_TRUE(WaitUntil([&] { return sent.load() >= 30; }, 10000));
        EXPECT_EQ(conduit.Close(), OXAResult_NoError);
        // Taken after Close has returned. More than ten further refusals prove that the writers
        // went on calling the closed box and were turned away each time.
        const int refusedAtClose = refused.load();
        ASSERT_TRUE(WaitUntil([&] { return refused.load() > refusedAtClose + 10; }, 5000));
        stop = true;
        for (std::thread& w : writers) w.join();
        EXPECT_EQ(pppoe->GetState(), OXAObjectState_Closed);
    });
}

TEST_F(PPPoEBoxTest, PropertiesWhileClosedAndOpen) {
    StartAc();
    InClient([&] {
        OXAConduit conduit(nullptr);
        auto* pppoe = new OXABoxDorvPppoe(&conduit);
        // Set while closed, so the name is in place when Open sends the PADI that must carry it.
        EXPECT_EQ(conduit.SetProperty(OXAProperty_PPPoEServiceName, "inet"), OXAResult_NoError);
        EXPECT_EQ(conduit.SetProperty(OXAProperty_PPPoEPingACOnly, 0), OXAResult_NoError);
        ASSERT_EQ(conduit.Open(), OXAResult_NoError);

        // The service name went into the PADI and can no longer change.
        const auto frames = ac->Frames();
        ASSERT_FALSE(frames.empty());
        const Bytes& padi = frames.front().bytes;
        ASSERT_GE(padi.size(), 28u);
        // The tag follows the 20 header bytes: type 0x0101 for Service-Name, length 4, then the
        // four letters. Those 8 bytes end at 28, the size checked above.
        EXPECT_EQ(Bytes(padi.begin() + 20, padi.begin() + 28), (Bytes{0x01, 0x01, 0x00, 0x04, 'i', 'n', 'e', 't'}));
        EXPECT_EQ(conduit.SetProperty(OXAProperty_PPPoEServiceName, "other"), OXAResult_PropertyNotSettable);
        OXAPropertyString name;
        EXPECT_EQ(conduit.GetProperty(OXAProperty_PPPoEServiceName, name), OXAResult_NoError);
        EXPECT_STREQ(name, "inet");
        // The ping flag may change at any time; it counts at the next open.
        EXPECT_EQ(conduit.SetProperty(OXAProperty_PPPoEPingACOnly, 1), OXAResult_NoError);
        std::uint32_t flag = 0;
        EXPECT_EQ(conduit.GetProperty(OXAProperty_PPPoEPingACOnly, &flag), OXAResult_NoError);
        EXPECT_EQ(flag, 1u);
        EXPECT_EQ(conduit.SetProperty(OXAProperty_PPPoEPingACOnly, 0), OXAResult_NoError);

        PPPoEMiscInfo info;
        std::memset(&info, 0x5A, sizeof info);
        void* at = &info;
        ASSERT_EQ(conduit.GetProperty(OXAProperty_PPPoEMiscInfo, &at, sizeof info), OXAResult_NoError);
        EXPECT_EQ(Text(info.acName, sizeof info.acName), "FakeAC-Box");
        EXPECT_EQ(0, std::memcmp(info.acMac, ac->GetMac().data(), 6));
        EXPECT_EQ(Text(info.adapterDescription, sizeof info.adapterDescription), "Box Test LAN");
        EXPECT_EQ(Text(info.adapterDeviceName, sizeof info.adapterDeviceName), "cl0");
        // The assertion takes its arguments by reference; the braces hand it a temporary copy
        // instead of a reference into the record.
        EXPECT_EQ(OXAResult{info.lastResult}, 0u);

        // Buffers smaller than a record get nothing at all.
        struct Case {
            std::uint32_t id;
            std::uint32_t size;
        };
        for (const Case& c : {Case{OXAProperty_PPPoEMiscInfo, 601}, Case{OXAProperty_PPPoESessionStats, 24},
                              Case{OXAProperty_PPPoEDriverStats, 16}}) {
            SCOPED_TRACE(c.id);
            // Larger than the biggest record, 601 bytes, so a tail is left over in which a write
            // past the record's end would show.
            unsigned char buffer[700];
            std::memset(buffer, 0x5A, sizeof buffer);
            void* p = buffer;
            // One byte less than the record needs, 600 for the first case, must fail without
            // writing even part of it.
            EXPECT_EQ(pppoe->GetProperty(c.id, &p, c.size - 1), OXAResult_OutOfMemory);
            for (unsigned char b : buffer) ASSERT_EQ(b, 0x5Au);
            EXPECT_EQ(pppoe->GetProperty(c.id, &p, c.size), OXAResult_NoError);
            for (std::size_t i = c.size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0x5Au) << "past the record";
        }
        OXAPropertyString text;
        EXPECT_EQ(pppoe->GetProperty(OXAProperty_PPPoEMiscInfo, text), OXAResult_OutOfMemory) << "601 bytes";
        // The same text buffer is too small for the 601-byte record but has room for the 24 bytes
        // of the session statistics.
        EXPECT_EQ(pppoe->GetProperty(OXAProperty_PPPoESessionStats, text), OXAResult_NoError);

        // Statistics: 0 clears them, any other value changes nothing.
        const Bytes frame = {0xC0, 0x21, 0x09, 0x01, 0x00, 0x08, 0, 0, 0, 0};
        for (int i = 0; i < 3; ++i) ASSERT_EQ(conduit.Write(frame.data(), 10), OXAResult_NoError);
        PPPoESessionStats stats{};
        at = &stats;
        ASSERT_EQ(conduit.GetProperty(OXAProperty_PPPoESessionStats, &at, sizeof stats), OXAResult_NoError);
        EXPECT_GE(stats.framesSent, 3u);
        EXPECT_EQ(conduit.SetProperty(OXAProperty_PPPoESessionStats, 5), OXAResult_NoError);
        PPPoESessionStats same{};
        at = &same;
        ASSERT_EQ(conduit.GetProperty(OXAProperty_PPPoESessionStats, &at, sizeof same), OXAResult_NoError);
        // Compared with at least and not with equality, so a frame sent by the session between the
        // two readings does not fail the test.
        EXPECT_GE(same.framesSent, stats.framesSent);
        EXPECT_EQ(conduit.SetProperty(OXAProperty_PPPoESessionStats, 0), OXAResult_NoError);
        PPPoESessionStats cleared{};
        // Filled with a pattern so that the zeros expected below must come from the box and not
        // from the variable's initialisation.
        std::memset(&cleared, 0x5A, sizeof cleared);
        at = &cleared;
        ASSERT_EQ(conduit.GetProperty(OXAProperty_PPPoESessionStats, &at, sizeof cleared), OXAResult_NoError);
        EXPECT_EQ(cleared.framesSent, 0u);
        EXPECT_EQ(cleared.payloadsPassedUp, 0u);

        PPPoEDriverStats driver{};
        at = &driver;
        ASSERT_EQ(conduit.GetProperty(OXAProperty_PPPoEDriverStats, &at, sizeof driver), OXAResult_NoError);
        EXPECT_EQ(conduit.SetProperty(OXAProperty_PPPoEDriverStats, 0), OXAResult_NoError);
        EXPECT_EQ(conduit.SetProperty(OXAProperty_PPPoEDriverStats, 1), OXAResult_NoError);

        EXPECT_EQ(conduit.Close(), OXAResult_NoError);
        // The refusal seen earlier depended on the open state: the same call with the same value
        // succeeds once the box is closed.
        EXPECT_EQ(conduit.SetProperty(OXAProperty_PPPoEServiceName, "other"), OXAResult_NoError) << "closed again";
    });
}

TEST_F(PPPoEBoxTest, AServiceNameTheSessionCannotCarryFailsTheOpen) {
    StartAc();
    InClient([&] {
        OXAConduit conduit(nullptr);
        auto* pppoe = new OXABoxDorvPppoe(&conduit);
        // The property accepts 200 characters; the limit shows only when Open tries to build a
        // session from them.
        const std::string longName(200, 's');
        ASSERT_EQ(conduit.SetProperty(OXAProperty_PPPoEServiceName, longName.c_str()), OXAResult_NoError);
        EXPECT_EQ(conduit.Open(), OXAResult_PPPoEBufferTooSmall);
        EXPECT_EQ(pppoe->GetState(), OXAObjectState_Closed);
        EXPECT_EQ(conduit.GetState(), OXAObjectState_Closed);
    });
    EXPECT_EQ(ac->Count(0x8863, 0x09), 0) << "no discovery for another service";
}

TEST_F(PPPoEBoxTest, APingWhileAnotherSessionIsPastDiscoverySucceedsWithAnEmptyRecord) {
    StartAc();
    // Another session of the machine holds the session mutex and has published its state.
    bool existed = false;
    auto mutex = pf::NamedMutex::CreateOrOpen("QEVPPPoEMutex", &existed);
    ASSERT_TRUE(mutex);
    // Taken by the test thread and held until after InClient, so the box under test finds the
    // machine's session slot occupied throughout.
    ASSERT_EQ(mutex->Wait(1000), pf::MutexWait::Obtained);
    // Both names have to match the ones the session code opens; with others the box would see no
    // second session and would start discovery.
    auto word = pf::NamedSharedMemory::CreateOrOpen("Fendrel", sizeof(std::int32_t), &existed);
    ASSERT_TRUE(word && word->View());
    // The shared word is written as an atomic 32-bit value, since another user of the mapping may
    // read it at the same moment.
    static_cast<std::atomic<std::int32_t>*>(word->View())->store(PPPOE_STATE_PPP_SESSION);
    InClient([&] {
        Recorder rec;
        OXAConduit conduit(nullptr);
        auto* pppoe = new OXABoxDorvPppoe(&conduit);
        rec.Attach(conduit);
        ASSERT_EQ(conduit.SetProperty(OXAProperty_PPPoEPingACOnly, 1), OXAResult_NoError);
        EXPECT_EQ(conduit.Open(), OXAResult_NoError);
        // The conduit's open succeeds although the box stays Closed, so a caller that pings cannot
        // take NoError as proof of a usable session.
        EXPECT_EQ(pppoe->GetState(), OXAObjectState_Closed) << "the box itself did not open";
        EXPECT_TRUE(rec.ProgressOf(pppoe).empty());
        PPPoEMiscInfo info;
        std::memset(&info, 0x5A, sizeof info);
        void* at = &info;
        ASSERT_EQ(conduit.GetProperty(OXAProperty_PPPoEMiscInfo, &at, sizeof info), OXAResult_NoError);
        const PPPoEMiscInfo empty{};
        // Here the pattern must be replaced by zeros: the ping leaves an empty record that gets
        // copied out, unlike a box with no session, which leaves the buffer alone.
        EXPECT_EQ(0, std::memcmp(&info, &empty, sizeof info));
        EXPECT_EQ(conduit.Close(), OXAResult_NoError);
    });
    mutex->Release();
    EXPECT_EQ(ac->Count(0x8863, 0x09), 0) << "the ping sent nothing";
}

// ---- without a network

TEST(PPPoEBox, TheCoreMakesItByItsType) {
    OXACore* core = OXACore::Create();
    ASSERT_NE(core, nullptr);
    {
        // The inner scope destroys the conduit, and the box with it, before the core they were
        // made from is released.
        OXAConduit conduit(core);
        ASSERT_EQ(conduit.AddBox(OXABoxType_DorvPppoe), OXAResult_NoError);
        OXABox* box = conduit.TopBox();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->GetType(), OXABoxType_DorvPppoe);
        // The type number alone could be reported by another class, so the cast checks that the
        // concrete class was created.
        EXPECT_NE(dynamic_cast<OXABoxDorvPppoe*>(box), nullptr);
        EXPECT_EQ(box->GetState(), OXAObjectState_Closed);
    }
    OXACore::Release(core);
}

TEST(PPPoEBox, PropertyTableAndAccess) {
    struct Row {
        std::uint32_t id;
        bool integer;
        bool string;
        std::uint32_t recordSize;
    };
    const Row expected[] = {
        {OXAProperty_PPPoEServiceName, false, true, 0},
        {OXAProperty_PPPoESessionStats, false, false, 24},
        {OXAProperty_PPPoEPingACOnly, true, false, 0},
        {OXAProperty_PPPoEDriverStats, false, false, 16},
        {OXAProperty_PPPoEMiscInfo, false, false, 601},
    };
    const OXAPropertyRow* row = OXABoxDorvPppoe::ClassPropertyTable();
    for (const Row& e : expected) {
        SCOPED_TRACE(e.id);
        ASSERT_EQ(row->id, e.id);
        // The rows grant writing only while closed, yet the ping flag and the statistics are set
        // on an open box in an earlier test. Those writes therefore do not rest on these bits.
        EXPECT_EQ(row->access, OXAAccess_ReadClosed | OXAAccess_ReadOpen | OXAAccess_WriteClosed);
        EXPECT_EQ(row->integer.get != nullptr, e.integer);
        EXPECT_EQ(row->string.at != nullptr, e.string);
        EXPECT_EQ(row->complex.size, e.recordSize);
        ++row;
    }
    // The rows are walked in order, and an id of 0 must follow the last one. A property added to
    // the table therefore needs a row in the expected list too.
    EXPECT_EQ(row->id, 0u);
    // Its own table, then the box's, then the object's.
    OXAPropertyHierarchy tables = OXABoxDorvPppoe::ClassSearchHierarchy();
    ASSERT_EQ(tables[0], OXABoxDorvPppoe::ClassPropertyTable());
    EXPECT_EQ(tables[1], OXABox::ClassPropertyTable());
    EXPECT_EQ(tables[2], OXAObject::ClassPropertyTable());
    // The list of tables ends with a null entry, and its order is the order of search, from the
    // most derived class to the base.
    EXPECT_EQ(tables[3], nullptr);
    EXPECT_EQ(OXABoxDorvPppoe::ClassSearchHierarchy(), tables) << "built once";
}

TEST(PPPoEBox, WithoutASessionNothingMovesAndNothingIsWritten) {
    // Built without a conduit and on the stack, which shows that these calls work on a box that
    // belongs to none.
    OXABoxDorvPppoe box(nullptr);
    EXPECT_EQ(box.GetState(), OXAObjectState_Closed);
    const unsigned char frame[4] = {0xC0, 0x21, 0x01, 0x01};
    EXPECT_EQ(box.Write(frame, sizeof frame), OXAResult_GeneralError);
    unsigned char buffer[32];
    std::uint32_t length = sizeof buffer;
    EXPECT_EQ(box.Read(buffer, length), OXAResult_GeneralError);
    EXPECT_EQ(length, 0u);
    void* data = buffer;
    // Both outputs start with stale values, so null and 0 afterwards show that a refused ReadPtr
    // does not leave the caller an old pointer.
    length = 9;
    EXPECT_EQ(box.ReadPtr(data, length), OXAResult_NoObjectsAvailable);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);

    PPPoEMiscInfo info;
    std::memset(&info, 0x5A, sizeof info);
    void* at = &info;
    EXPECT_EQ(box.GetProperty(OXAProperty_PPPoEMiscInfo, &at, sizeof info), OXAResult_NoError);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&info)[0], 0x5Au);
    // With no session there is nothing to copy, so even a missing buffer pointer is accepted.
    EXPECT_EQ(box.GetProperty(OXAProperty_PPPoEMiscInfo, nullptr, sizeof info), OXAResult_NoError);
    EXPECT_EQ(box.SetProperty(OXAProperty_PPPoESessionStats, 0), OXAResult_NoError);
    EXPECT_EQ(box.SetProperty(OXAProperty_PPPoEDriverStats, 0), OXAResult_NoError);

    // The ping flag as a 32-bit word, through every read.
    EXPECT_EQ(box.SetProperty(OXAProperty_PPPoEPingACOnly, 1), OXAResult_NoError);
    std::uint32_t word = 0;
    at = &word;
    EXPECT_EQ(box.GetProperty(OXAProperty_PPPoEPingACOnly, &at, sizeof word), OXAResult_NoError);
    EXPECT_EQ(word, 1u);
    std::uint16_t half = 0;
    at = &half;
    // The flag is 32 bits wide, so a 16-bit buffer is refused and not given a truncated value.
    EXPECT_EQ(box.GetProperty(OXAProperty_PPPoEPingACOnly, &at, sizeof half), OXAResult_OutOfMemory);
    // Reading into the wider integer must give exactly 1, so the upper bits have to be right as
    // well.
    OxaInt wide = 0;
    EXPECT_EQ(box.GetProperty(OXAProperty_PPPoEPingACOnly, &wide), OXAResult_NoError);
    EXPECT_EQ(wide, 1u);
    // A record has no integer form, so this read fails by type and not by size.
    EXPECT_EQ(box.GetProperty(OXAProperty_PPPoEMiscInfo, &wide), OXAResult_PropertyTypeMismatch);

    EXPECT_EQ(box.Close(), OXAResult_NoError);
    // Closing a box that was never opened succeeds, and so does repeating it.
    EXPECT_EQ(box.Close(), OXAResult_NoError);
}

}  // namespace
