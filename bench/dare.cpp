/*
 * Measures 1500-byte frames passing through DARE boxes between a Wire at the bottom and a User at
 * the top. Going up, the Wire keeps a pointer to the frame and sends a notification, and the User
 * answers it by pulling the data from the box below. Going down, a write enters the conduit at the
 * top and ends in the Wire. The two end boxes count the bytes that reach them, and the reported
 * throughput comes from those counts.
 */
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "OxaBoxDARE/oxaBoxDARE.h"
#include "oxaBox.h"
#include "oxaConduit.h"
#include "platform/debug/debug_key.h"

namespace {

constexpr std::uint32_t kWireType = 0x0420FA00u;
constexpr std::uint32_t kUserType = 0x0420FB00u;
constexpr std::uint32_t kFrameBytes = 1500;

// The bottom: offers blocks upward by pointer and takes what is written.
class Wire : public OXABox {
public:
    Wire() : OXABox(kWireType, nullptr) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    // The block is borrowed, not copied, so it must stay valid until it has been read. One block
    // is held at a time: a second Inject before the read replaces the first.
    OXAResult Inject(const void* data, std::uint32_t length) {
        m_pending = data;
        m_length = length;
        return Notify(0, OXAResult_IncomingDataAvailable, length, true);
    }
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override {
        if (!m_pending) return OXAResult_NoObjectsAvailable;
        data = const_cast<void*>(m_pending);
        length = m_length;
        // Each block can be taken once; a further read gets NoObjectsAvailable and leaves the
        // caller's arguments untouched.
        m_pending = nullptr;
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        benchmark::DoNotOptimize(buffer);
        bytes += length;
        return OXAResult_NoError;
    }
    std::uint64_t bytes = 0;

private:
    const void* m_pending = nullptr;
    std::uint32_t m_length = 0;
};

// The top: takes what comes up, writes down.
class User : public OXABox {
public:
    User() : OXABox(kUserType, nullptr) {}
    OXAResult Open() override {
        SetState(OXAObjectState_Open, false);
        return OXAResult_NoError;
    }
    OXAResult Close() override {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_NoError;
    }
    OXAResult Write(const void* buffer, std::uint32_t length) override {
        return GetConduit()->WriteNext(this, buffer, length);
    }
    // The notification carries no data, so the User fetches it with ReadPtr from the box next to
    // it. Incoming data ends the notification here even if that read yields nothing; other results
    // are answered with NoError.
    OXAResult Notification(OXAConduit* conduit, OXABox*, std::uint32_t, OXAResult result, OxaInt) override {
        if (result != OXAResult_IncomingDataAvailable) return OXAResult_NoError;
        void* data = nullptr;
        std::uint32_t length = 0;
        if (conduit->NextBox(this)->ReadPtr(data, length) == OXAResult_NoError) bytes += length;
        return OXAResult_StopNotification;
    }
    std::uint64_t bytes = 0;
};

struct Stack {
    // Boxes go in from bottom to top, and the async properties are set before a box joins the
    // conduit and is opened.
    explicit Stack(int boxes, bool async) {
        conduit.AddBox(wire);
        for (int i = 0; i < boxes; ++i) {
            auto* box = new OXABoxDARE(nullptr);
            box->SetProperty(OXAProperty_DAREUseAsyncRX, static_cast<OxaInt>(async));
            box->SetProperty(OXAProperty_DAREUseAsyncTX, static_cast<OxaInt>(async));
            conduit.AddBox(box);
        }
        conduit.AddBox(user);
        conduit.Open();
    }
    ~Stack() { conduit.Close(); }
    OXAConduit conduit{nullptr};
    // Both end boxes are created by these initializers, before the constructor body adds them.
    // Stack itself does not delete them.
    Wire* wire = new Wire;
    User* user = new User;
};

// Frames of 1500 bytes up from the wire through N DARE boxes (verbose lines off, as usual).
void BM_DAREStackUp(benchmark::State& state) {
    pf::SetDebugKeyForTest(0);
    Stack s(static_cast<int>(state.range(0)), state.range(1) != 0);
    std::vector<unsigned char> frame(kFrameBytes, 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(s.wire->Inject(frame.data(), kFrameBytes));
    // Bytes count what the User has really read, while frames/s counts the Inject calls.
    state.SetBytesProcessed(static_cast<std::int64_t>(s.user->bytes));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    pf::SetDebugKeyForTest(-1);
}
// The arguments are box count and async flag: {3, 0} is three boxes without async, {1, 1} one box
// with async RX and TX. Real time also covers work done off the calling thread.
BENCHMARK(BM_DAREStackUp)->Args({3, 0})->Args({1, 1})->UseRealTime();

// Frames of 1500 bytes written down through N DARE boxes to the wire.
void BM_DAREStackDown(benchmark::State& state) {
    pf::SetDebugKeyForTest(0);
    Stack s(static_cast<int>(state.range(0)), state.range(1) != 0);
    std::vector<unsigned char> frame(kFrameBytes, 0xA5);
    for (auto _ : state) benchmark::DoNotOptimize(s.conduit.Write(frame.data(), kFrameBytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(s.wire->bytes));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    pf::SetDebugKeyForTest(-1);
}
BENCHMARK(BM_DAREStackDown)->Args({3, 0})->Args({1, 1})->UseRealTime();

}  // namespace
