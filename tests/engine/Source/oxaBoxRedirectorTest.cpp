// Two redirectors joining two conduits, as the connect test links its conduits A and B: frames
// both ways and in order, linking and relinking, the copy buffer, and a partner that closes.
#include "oxaBoxRedirector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "tests/support/log_capture.h"

namespace {

// The bottom of a conduit: it records what is written down to it (only while open) and
// announces data upward, handing it out by pointer or, when it offers none, by copy.
class EndBox : public OXABox {
public:
    explicit EndBox(bool offersPointer) : OXABox(0x0420F700u, nullptr), m_offersPointer(offersPointer) {}

    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        if (GetState() != OXAObjectState_Open) return OXAResult_ObjectNotOpen;
        std::lock_guard<std::mutex> lock(m_lock);
        m_written.emplace_back(static_cast<const char*>(buffer), length);
        return OXAResult_NoError;
    }
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override {
        if (!m_offersPointer) return OXAResult_Unimplemented;
        if (!m_hasPending) return OXAResult_NoObjectsAvailable;
        data = m_pending.data();
        length = static_cast<std::uint32_t>(m_pending.size());
        m_hasPending = false;
        return OXAResult_NoError;
    }
    OXAResult Read(void* buffer, std::uint32_t& length) override {
        ++reads;
        if (claimedLength) {
            length = claimedLength;
            return OXAResult_OutOfMemory;
        }
        if (!m_hasPending) {
            length = 0;
            return OXAResult_NoObjectsAvailable;
        }
        if (m_pending.size() > length) {
            length = static_cast<std::uint32_t>(m_pending.size());
            return OXAResult_OutOfMemory;
        }
        std::memcpy(buffer, m_pending.data(), m_pending.size());
        length = static_cast<std::uint32_t>(m_pending.size());
        m_hasPending = false;
        return OXAResult_NoError;
    }

    // Announces one packet upward, on the calling thread.
    void Announce(const std::string& data) {
        m_pending = data;
        m_hasPending = true;
        Notify(0, OXAResult_IncomingDataAvailable, static_cast<OxaInt>(data.size()), true);
        m_hasPending = false;
    }
    std::vector<std::string> Written() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_written;
    }

    std::uint32_t claimedLength = 0;  // a box that always asks for this much room
    int reads = 0;

private:
    bool m_offersPointer;
    std::string m_pending;
    bool m_hasPending = false;
    std::mutex m_lock;
    std::vector<std::string> m_written;
};

// A conduit of an end box and a redirector on top.
struct Side {
    Side(OXACore* core, bool offersPointer = true)
        : conduit(std::make_unique<OXAConduit>(core)), end(new EndBox(offersPointer)), redirector(new OXABoxRedirector(nullptr)) {
        conduit->AddBox(end);
        conduit->AddBox(redirector);
    }
    ~Side() {
        if (conduit) conduit->Close();
    }
    std::string ReadQueue() {
        char buffer[4096];
        std::uint32_t length = sizeof buffer;
        if (conduit->Read(buffer, length) != OXAResult_NoError) return "<none>";
        return std::string(buffer, length);
    }
    std::unique_ptr<OXAConduit> conduit;
    EndBox* end;
    OXABoxRedirector* redirector;
};

// Links A's redirector to B's the way the connect test does: through the conduits' properties.
void LinkThroughConduits(Side& a, Side& b) {
    OxaInt other = 0;
    ASSERT_EQ(b.conduit->GetProperty(OXAProperty_RedirectorLinkTo, &other), OXAResult_NoError);
    ASSERT_EQ(other, reinterpret_cast<OxaInt>(b.redirector));
    ASSERT_EQ(a.conduit->SetProperty(OXAProperty_RedirectorLinkTo, other), OXAResult_NoError);
}

std::string Frame(char side, int sequence, std::size_t size) {
    std::string frame(size, side);
    std::snprintf(frame.data(), size, "%c%06d", side, sequence);
    return frame;
}

class Redirector : public ::testing::Test {
protected:
    void SetUp() override { core = OXACore::Create(); }
    void TearDown() override { OXACore::Release(core); }
    OXACore* core = nullptr;
};

TEST_F(Redirector, LinkedConduitsCarryFramesBothWaysInOrder) {
    Side a(core);
    Side b(core);
    LinkThroughConduits(a, b);
    EXPECT_EQ(a.redirector->GetPeer(), b.redirector);
    EXPECT_EQ(b.redirector->GetPeer(), a.redirector);
    OxaInt own = 0;
    EXPECT_EQ(a.conduit->GetProperty(OXAProperty_RedirectorLinkTo, &own), OXAResult_NoError);
    EXPECT_EQ(own, reinterpret_cast<OxaInt>(a.redirector));  // each side reads its own box
    ASSERT_EQ(a.conduit->Open(), OXAResult_NoError);
    ASSERT_EQ(b.conduit->Open(), OXAResult_NoError);

    // Both directions at once, each from its own thread, as the session threads do.
    constexpr int kFrames = 2000;
    std::thread up([&] {
        for (int i = 0; i < kFrames; ++i) a.end->Announce(Frame('A', i, 40 + static_cast<std::size_t>(i % 1400)));
    });
    std::thread down([&] {
        for (int i = 0; i < kFrames; ++i) b.end->Announce(Frame('B', i, 40 + static_cast<std::size_t>(i * 7 % 1400)));
    });
    up.join();
    down.join();

    const std::vector<std::string> atB = b.end->Written();
    const std::vector<std::string> atA = a.end->Written();
    ASSERT_EQ(atB.size(), static_cast<std::size_t>(kFrames));
    ASSERT_EQ(atA.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(atB[i], Frame('A', i, 40 + static_cast<std::size_t>(i % 1400))) << i;
        EXPECT_EQ(atA[i], Frame('B', i, 40 + static_cast<std::size_t>(i * 7 % 1400))) << i;
    }
    // Nothing rose into either conduit's own read queue.
    OxaInt waiting = 1;
    EXPECT_EQ(a.conduit->GetProperty(OXAProperty_ConduitPacketsWaiting, &waiting), OXAResult_NoError);
    EXPECT_EQ(waiting, 0u);
    EXPECT_EQ(b.conduit->GetProperty(OXAProperty_ConduitPacketsWaiting, &waiting), OXAResult_NoError);
    EXPECT_EQ(waiting, 0u);
    EXPECT_EQ(a.redirector->GetBufferSize(), 0u);  // pointers all the way: no copy
}

TEST_F(Redirector, RelinkingReleasesTheEarlierPartner) {
    Side a(core);
    Side b(core);
    Side c(core);
    LinkThroughConduits(a, b);
    a.redirector->SetProperty(OXAProperty_RedirectorLinkTo, reinterpret_cast<OxaInt>(c.redirector));
    EXPECT_EQ(a.redirector->GetPeer(), c.redirector);
    EXPECT_EQ(c.redirector->GetPeer(), a.redirector);
    EXPECT_EQ(b.redirector->GetPeer(), nullptr);
    for (Side* side : {&a, &b, &c}) ASSERT_EQ(side->conduit->Open(), OXAResult_NoError);

    a.end->Announce("to c");
    EXPECT_EQ(c.end->Written(), std::vector<std::string>{"to c"});
    EXPECT_TRUE(b.end->Written().empty());
    // B is unlinked: what rises in it reaches its own read queue.
    b.end->Announce("stays in b");
    EXPECT_EQ(b.ReadQueue(), "stays in b");
    EXPECT_TRUE(a.end->Written().empty());

    // None unlinks both ends.
    c.redirector->SetProperty(OXAProperty_RedirectorLinkTo, static_cast<OxaInt>(0));
    EXPECT_EQ(a.redirector->GetPeer(), nullptr);
    EXPECT_EQ(c.redirector->GetPeer(), nullptr);
    a.end->Announce("stays in a");
    EXPECT_EQ(a.ReadQueue(), "stays in a");

    // Linked from the other end: the partner that A leaves lets go of A as well, so nothing
    // keeps pointing at a redirector that moved on.
    LinkThroughConduits(a, b);
    c.redirector->SetProperty(OXAProperty_RedirectorLinkTo, reinterpret_cast<OxaInt>(a.redirector));
    EXPECT_EQ(a.redirector->GetPeer(), c.redirector);
    EXPECT_EQ(c.redirector->GetPeer(), a.redirector);
    EXPECT_EQ(b.redirector->GetPeer(), nullptr);
}

TEST_F(Redirector, TheCopyBufferGrowsForABoxWithoutPointers) {
    Side a(core, false);
    Side b(core);
    LinkThroughConduits(a, b);
    ASSERT_EQ(a.conduit->Open(), OXAResult_NoError);
    ASSERT_EQ(b.conduit->Open(), OXAResult_NoError);

    mivtest::DebugKey key(true);
    mivtest::LogCapture capture;
    a.end->Announce(std::string(1000, 's'));
    EXPECT_EQ(a.redirector->GetBufferSize(), 1600u);
    const std::string large(2000, 'L');
    a.end->Announce(large);
    EXPECT_EQ(a.redirector->GetBufferSize(), 2100u);
    a.end->Announce(std::string(1200, 't'));
    EXPECT_EQ(a.redirector->GetBufferSize(), 2100u);  // kept, and only grows
    capture.Stop();
    std::size_t reallocs = 0;
    for (const std::string& line : capture.DebugTexts())
        reallocs += line.find("OXABoxRedirector::Notification(..) Realloc'ing buffer") != std::string::npos;
    EXPECT_EQ(reallocs, 1u);
    EXPECT_EQ(b.end->Written(), (std::vector<std::string>{std::string(1000, 's'), large, std::string(1200, 't')}));

    // A box that asks for more room than any packet needs, or for no more than it was given,
    // has its packet dropped instead of asked for again and again.
    for (std::uint32_t claim : {70000u, 1000u}) {
        SCOPED_TRACE(claim);
        a.end->claimedLength = claim;
        a.end->reads = 0;
        a.end->Announce("whatever");
        EXPECT_EQ(a.end->reads, 1);
        EXPECT_EQ(a.redirector->GetBufferSize(), 2100u);
    }
    EXPECT_EQ(b.end->Written().size(), 3u);
}

TEST_F(Redirector, APartnerThatClosesOrGoesIsNoSilentDrop) {
    Side a(core);
    auto b = std::make_unique<Side>(core);
    LinkThroughConduits(a, *b);
    ASSERT_EQ(a.conduit->Open(), OXAResult_NoError);
    ASSERT_EQ(b->conduit->Open(), OXAResult_NoError);
    a.end->Announce("delivered");
    ASSERT_EQ(b->end->Written().size(), 1u);

    // B's conduit closes: its end refuses the data, and every packet lost is said so.
    ASSERT_EQ(b->conduit->Close(), OXAResult_NoError);
    mivtest::LogCapture capture;
    a.end->Announce("lost one");
    a.end->Announce("lost two");
    capture.Stop();
    std::size_t drops = 0;
    for (const std::string& line : capture.DebugTexts())
        drops += line.find("peer->Write() failed - 0x90000005, 8 byte packet dropped") != std::string::npos;
    EXPECT_EQ(drops, 2u);
    EXPECT_EQ(b->end->Written().size(), 1u);

    // B goes: A is unlinked, and what rises in A now reaches A's own read queue.
    b.reset();
    EXPECT_EQ(a.redirector->GetPeer(), nullptr);
    a.end->Announce("kept");
    EXPECT_EQ(a.ReadQueue(), "kept");
}

TEST_F(Redirector, OpensClosesAndHasNothingToRead) {
    OXABoxRedirector box(nullptr);
    EXPECT_EQ(box.Open(), OXAResult_NoError);
    EXPECT_EQ(box.GetState(), OXAObjectState_Open);
    char buffer[8];
    std::uint32_t length = sizeof buffer;
    EXPECT_EQ(box.Read(buffer, length), OXAResult_NoObjectsAvailable);
    EXPECT_EQ(length, 0u);
    void* data = buffer;
    length = 5;
    EXPECT_EQ(box.ReadPtr(data, length), OXAResult_NoObjectsAvailable);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(box.Close(), OXAResult_NoError);
    EXPECT_EQ(box.GetState(), OXAObjectState_Closed);
    OxaInt value = 0;
    EXPECT_EQ(box.GetProperty(OXAProperty_RedirectorOptions, &value), OXAResult_UnknownProperty);
}

}  // namespace
