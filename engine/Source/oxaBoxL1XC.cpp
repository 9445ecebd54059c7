#include "oxaBoxL1XC.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "OxaBoxDARE/DAREControlThread.h"
#include "OxaBoxDARE/DAREFrame.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaDynamicBuffer.h"
#include "oxaLog.h"
#include "oxaPlatform.h"

OXA_BOX_FACTORY(OXABoxType_L1XC, OXABoxL1XC);

namespace {

constexpr std::uint32_t kDelaySliceMs = 10;

}  // namespace

// Every crossover box of the process. A box is reached through another box's peer pointer, or
// vouches for its conduit, only while it is listed here and under this lock; a box that goes
// leaves the list, takes itself out of every peer pointer, and waits until nobody uses it.
class OXABoxL1XC::Registry {
public:
    static Registry& Get() {
        // Never destroyed: boxes may go during the process's own end.
        static Registry* registry = new Registry;
        return *registry;
    }

    std::mutex lock;
    std::condition_variable released;
    std::vector<OXABoxL1XC*> boxes;

    bool Contains(const OXABoxL1XC* box) const { return std::find(boxes.begin(), boxes.end(), box) != boxes.end(); }
    // A crossover box that lies in the conduit: while it is alive, so is the conduit.
    OXABoxL1XC* BoxIn(const OXAConduit* conduit) const {
        for (OXABoxL1XC* box : boxes)
            if (box->GetConduit() == conduit) return box;
        return nullptr;
    }
};

const OXAPropertyRow OXABoxL1XC::kPropertyTable[] = {
    OxaEndOfProperties,
};

OXABoxL1XC::OXABoxL1XC(OXAConduit* conduit) : OXABoxDARE(OXABoxType_L1XC, conduit) {
    if (DAREControlThread* rx = GetRxThread()) rx->UseAsync(1, 1);
    if (DAREControlThread* tx = GetTxThread()) tx->UseAsync(1, 1);
    Registry& registry = Registry::Get();
    std::lock_guard<std::mutex> lock(registry.lock);
    registry.boxes.push_back(this);
}

OXABoxL1XC::~OXABoxL1XC() {
    mStop.Set();
    {
        Registry& registry = Registry::Get();
        std::unique_lock<std::mutex> lock(registry.lock);
        mAccepting = false;
        registry.boxes.erase(std::remove(registry.boxes.begin(), registry.boxes.end(), this), registry.boxes.end());
        for (OXABoxL1XC* box : registry.boxes)
            if (box->mPeerBox == this) box->mPeerBox = nullptr;
        registry.released.wait(lock, [this] { return mUses == 0; });
    }
    // The workers must be out of the hooks before this part of the box goes.
    if (DAREControlThread* tx = GetTxThread()) tx->QuitRunningThread();
    if (DAREControlThread* rx = GetRxThread()) rx->QuitRunningThread();
}

const char* OXABoxL1XC::GetClassName() const { return "OXABoxL1XC"; }

OXAPropertyHierarchy OXABoxL1XC::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABoxDARE::ClassSearchHierarchy());
    return tables.Tables();
}

OXAPropertyHierarchy OXABoxL1XC::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxL1XC::GetPropertyTable() const { return kPropertyTable; }

std::uint32_t OXABoxL1XC::GetDiagKind() { return OXADiagKind_L1XCBox; }

OXABoxL1XC* OXABoxL1XC::GetPeerBox() {
    Registry& registry = Registry::Get();
    std::lock_guard<std::mutex> lock(registry.lock);
    return mPeerBox;
}

// ---- properties

OXAResult OXABoxL1XC::OnGetProperty(std::uint32_t id, OxaInt* value, char* text, bool integer) {
    OxaInt answer = 0;
    switch (id) {
        case OXAProperty_L1XCCrossoverDelay: answer = mDelay.load(); break;
        case OXAProperty_L1XCPeerConduit: answer = reinterpret_cast<OxaInt>(mPeerConduit.load()); break;
        case OXAProperty_L1XCPeerL1XCBox: answer = reinterpret_cast<OxaInt>(GetPeerBox()); break;
        default: return OXABoxDARE::OnGetProperty(id, value, text, integer);
    }
    if (!integer) return OXAResult_PropertyTypeMismatch;
    if (!value) return OXAResult_InvalidObject;
    *value = answer;
    return OXAResult_NoError;
}

OXAResult OXABoxL1XC::OnSetProperty(std::uint32_t id, OxaInt value, const char* text, bool integer) {
    switch (id) {
        case OXAProperty_L1XCCrossoverDelay:
        case OXAProperty_L1XCPeerConduit:
        case OXAProperty_L1XCPeerL1XCBox: break;
        default: return OXABoxDARE::OnSetProperty(id, value, text, integer);
    }
    if (!integer) return OXAResult_PropertyTypeMismatch;
    switch (id) {
        case OXAProperty_L1XCCrossoverDelay: {
            const auto delay = static_cast<std::uint32_t>(value);
            mDelay.store(delay == 0 ? 1u : delay);
            break;
        }
        case OXAProperty_L1XCPeerConduit: mPeerConduit.store(reinterpret_cast<OXAConduit*>(value)); break;
        default: {
            // Only a crossover box that is alive can be a peer: frames are handed to it directly.
            auto* peer = reinterpret_cast<OXABoxL1XC*>(value);
            Registry& registry = Registry::Get();
            std::lock_guard<std::mutex> lock(registry.lock);
            if (peer && !registry.Contains(peer)) return OXAResult_InvalidObject;
            mPeerBox = peer;
            break;
        }
    }
    return OXAResult_NoError;
}

// ---- open and close

void OXABoxL1XC::OnProtocolOpen() {
    OXAConduit* peerConduit = mPeerConduit.load();
    if (!peerConduit) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "OXABoxL1XC::OnProtocolOpen(): Cannot open unless Peer Conduit is set");
        SetObjectState(OXAObjectState_Closed);
        return;
    }
    mStop.Reset();
    Registry& registry = Registry::Get();
    OXABoxL1XC* witness = nullptr;
    {
        std::lock_guard<std::mutex> lock(registry.lock);
        mAccepting = true;
        // The peer conduit is reached only while a crossover box in it keeps it alive; a conduit
        // without one would refuse the property anyway.
        witness = registry.BoxIn(peerConduit);
        if (witness) ++witness->mUses;
    }
    OXAResult result = OXAResult_UnknownProperty;
    if (witness) {
        result = peerConduit->SetProperty(OXAProperty_L1XCPeerL1XCBox, reinterpret_cast<OxaInt>(this));
        std::lock_guard<std::mutex> lock(registry.lock);
        --witness->mUses;
        registry.released.notify_all();
    }
    if (OxaFailed(result)) {
        DARE_LOG(this, OXADiagKind_Critical, result,
                 "OXABoxL1XC::OnProtocolOpen(): Cannot open because of failure to set L1XCPeerL1XCBox property on "
                 "peer conduit");
        {
            std::lock_guard<std::mutex> lock(registry.lock);
            mAccepting = false;
        }
        SetObjectState(OXAObjectState_Closed);
        return;
    }
    SetObjectState(OXAObjectState_Open);
}

void OXABoxL1XC::OnProtocolClose() {
    mStop.Set();
    OXAConduit* peerConduit = mPeerConduit.load();
    bool reached = false;
    {
        Registry& registry = Registry::Get();
        std::lock_guard<std::mutex> lock(registry.lock);
        mAccepting = false;
        // The crossover box of the peer conduit stops sending here. Cleared on the box itself,
        // so that a peer conduit that has gone is never touched.
        for (OXABoxL1XC* box : registry.boxes) {
            if (!peerConduit || box->GetConduit() != peerConduit) continue;
            reached = true;
            if (box->mPeerBox == this) box->mPeerBox = nullptr;
        }
    }
    if (peerConduit && !reached)
        DARE_LOG(this, OXADiagKind_Critical, 0,
                 "OXABoxL1XC::OnProtocolClose(): Cannot clear L1XCPeerL1XCBox property on peer conduit: it holds no "
                 "crossover box");
    SetObjectState(OXAObjectState_Closed);
}

// ---- frames

int OXABoxL1XC::OnProcessIncomingFrame(DAREFrame*) { return 0; }

int OXABoxL1XC::OnProcessOutgoingFrame(DAREFrame* frame) {
    // The frame is consumed here; the wire carries a copy.
    OXADynamicBuffer copy(kCopyGrowthStep, false);
    const std::uint32_t length = frame->GetDataLen();
    const bool copied = length == 0 || copy.AppendData(frame->GetDataPtr(), length);
    frame->Release(false);
    if (!copied) {
        DARE_LOG(this, OXADiagKind_Critical, OXAResult_OutOfMemory,
                 "OXABoxL1XC::OnProcessOutgoingFrame(): out of memory...did not transfer frame");
        return 1;
    }

    // Without a peer now the frame is dropped at once: a peer that comes meanwhile must not
    // receive it before the delay.
    bool refused = false;
    if (!GetPeerBox()) {
        DARE_LOG(this, OXADiagKind_Whisper, 0,
                 "OXABoxL1XC::OnProcessOutgoingFrame(): Peer L1XC Box is DOWN!...did not transfer frame");
        return 1;
    }
    if (!SleepDelay()) {
        DARE_LOG(this, OXADiagKind_Whisper, 0, "OXABoxL1XC::OnProcessOutgoingFrame(): box is closing...did not transfer frame");
        return 1;
    }
    if (!HandOff(copy.GetDataPtr(), length, &refused)) {
        if (refused)
            DARE_LOG(this, OXADiagKind_Critical, 0,
                     "OXABoxL1XC::OnProcessOutgoingFrame(): ReceiveBytes should not returned an error.  Investigate!");
        else
            DARE_LOG(this, OXADiagKind_Whisper, 0,
                     "OXABoxL1XC::OnProcessOutgoingFrame(): Peer L1XC Box is DOWN!...did not transfer frame");
    }
    return 1;
}

bool OXABoxL1XC::SleepDelay() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(mDelay.load());
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= end) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
        const auto slice = static_cast<std::uint32_t>(std::min<long long>(left, kDelaySliceMs));
        if (mStop.Wait(slice ? slice : 1u) == OXAResult_NoError) return false;
        OxaPumpMessages(1);
    }
}

bool OXABoxL1XC::HandOff(const void* data, std::uint32_t length, bool* refused) {
    Registry& registry = Registry::Get();
    OXABoxL1XC* peer = nullptr;
    {
        std::lock_guard<std::mutex> lock(registry.lock);
        peer = mPeerBox;
        if (!peer || !peer->mAccepting) return false;
        ++peer->mUses;  // the peer cannot go before the hand-off is done
    }
    DARERxThread* rx = peer->GetRxThread();
    const bool taken = rx && rx->ReceiveBytes(data, length);
    bool accepting = false;
    {
        std::lock_guard<std::mutex> lock(registry.lock);
        --peer->mUses;
        accepting = peer->mAccepting;
        registry.released.notify_all();
    }
    // A peer that began to close meanwhile is down, not at fault.
    if (!taken && accepting) *refused = true;
    return taken;
}
