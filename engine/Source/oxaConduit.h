#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "oxaObject.h"
#include "oxaQueue.h"
#include "oxaTypes.h"

// Why a box broke its conduit: the failure that a ConduitBroken report carries as its value, or
// GeneralError when it carries none.
inline OXAResult OxaBreakResult(OxaInt value) {
    const auto result = static_cast<OXAResult>(value);
    return OxaFailed(result) ? result : OXAResult_GeneralError;
}

class OXABox;
class OXACore;
class OXAConduit;
class OXAThread;

// The user callback of a conduit: the conduit, the reporting box (none for the conduit's own
// events), the event word (0 throughout the engine), the result, a parameter and the conduit's
// reference value.
using OXAConduitCallback = void (*)(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                                    OxaInt parameter, OxaInt refCon);

// An ordered stack of boxes that form one connection: the first box added is the bottom (wire
// side), the last the top (user side). The conduit owns its boxes.
//
// Opening and closing may overlap from several threads: closes are serialised (a second closer
// waits until the conduit is closed and returns 0), a close waits for an open that runs on
// another thread, and a close asked for on the thread that runs the open (from a box or a
// callback) only requests it: the open stops after its current box and closes the boxes. A
// close asked for from a user callback while another thread closes returns 1 (executing) at
// once, since that closer may be waiting for the reporting thread.
class OXAConduit : public OXAObject {
public:
    explicit OXAConduit(OXACore* core, const char* name = nullptr);
    ~OXAConduit() override;

    OXAResult AddBox(OXABox* box);
    OXAResult AddBox(std::uint32_t boxType);
    // Takes a box out without destroying it.
    OXAResult RemoveBox(OXABox* box);

    OXAResult Open();
    OXAResult OpenSync();
    OXAResult Close();

    // Hands the oldest incoming packet to the caller; `length` is the room and then the
    // packet's length.
    OXAResult Read(void* buffer, std::uint32_t& length);
    OXAResult Write(const void* buffer, std::uint32_t length);
    // The box below `box` writes.
    OXAResult WriteNext(OXABox* box, const void* buffer, std::uint32_t length);

    OXAResult Notify(OXABox* box, std::uint32_t event, OXAResult result, OxaInt parameter, bool callUser);
    OXAResult CallUserCallback(OXABox* box, std::uint32_t event, OXAResult result, OxaInt parameter);

    // Property access. Ids with the box bit go to the boxes from the top down; with a non-zero
    // filter only to boxes of that type.
    using OXAObject::GetProperty;
    using OXAObject::SetProperty;
    OXAResult GetProperty(std::uint32_t id, void** buffer, std::uint32_t size) override;
    OXAResult GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize]) override;
    OXAResult GetProperty(std::uint32_t id, OxaInt* value) override;
    OXAResult SetProperty(std::uint32_t id, const void* value, std::uint32_t size) override;
    OXAResult SetProperty(std::uint32_t id, const char* value) override;
    OXAResult SetProperty(std::uint32_t id, OxaInt value) override;

    OXAResult GetProperty(std::uint32_t id, OxaInt* value, std::uint32_t filter);
    OXAResult GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize], std::uint32_t filter);
    OXAResult GetProperty(std::uint32_t id, void** buffer, std::uint32_t size, std::uint32_t filter);
    OXAResult SetProperty(std::uint32_t id, OxaInt value, std::uint32_t filter);
    OXAResult SetProperty(std::uint32_t id, const void* value, std::uint32_t size, std::uint32_t filter);

    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, OxaInt> && !std::is_same_v<T, bool>)
    OXAResult GetProperty(std::uint32_t id, T* value, std::uint32_t filter) {
        OxaInt wide = 0;
        const OXAResult result = GetProperty(id, &wide, filter);
        if (result == OXAResult_NoError && value) *value = static_cast<T>(wide);
        return result;
    }
    template <class T>
        requires((std::is_integral_v<T> || std::is_enum_v<T>) && !std::is_same_v<T, OxaInt>)
    OXAResult SetProperty(std::uint32_t id, T value, std::uint32_t filter) {
        return SetProperty(id, static_cast<OxaInt>(value), filter);
    }

    void SetState(std::uint32_t state, bool keepBroken) override;

    OXABox* TopBox();
    OXABox* NextBox(OXABox* box);  // the box below
    OXABox* PrevBox(OXABox* box);  // the box above

    OXACore* GetCore() const { return mCore; }
    const char* GetName() const { return mName; }
    void SetName(const char* name);
    int IsSnifferEnabled() const { return mSniffer.load(std::memory_order_relaxed); }
    void SetSnifferEnabled(int enabled) { mSniffer.store(enabled ? 1 : 0, std::memory_order_relaxed); }

private:
    friend class OXABox;

    // The diagnostic-tap bit of a box type id.
    static constexpr std::uint32_t kDiagnosticTapBit = 0x00040000;

    enum class Access { GetInteger, GetText, GetBuffer, SetInteger, SetText, SetBuffer };
    struct PropertyAccess {
        Access kind;
        OxaInt* integerOut;
        char* textOut;
        void** bufferOut;
        OxaInt integerIn;
        const char* textIn;
        const void* bufferIn;
        std::uint32_t size;
    };
    OXAResult RouteProperty(std::uint32_t id, std::uint32_t filter, const PropertyAccess& access);
    OXAResult OfferToBox(OXABox* box, std::uint32_t id, const PropertyAccess& access);
    bool GetOwnInteger(std::uint32_t id, OxaInt* value);
    bool SetOwnInteger(std::uint32_t id, OxaInt value);

    // A box is gone: unlink it whatever the state.
    void ForgetBox(OXABox* box);
    // A box of this conduit broke: the Broken flag joins the state word as it is now.
    void SetBroken();

    void ReportStateChange(std::uint32_t old, std::uint32_t now);
    void Report(OXAResult result);
    bool OpenInProgressLocked() const { return mOpenStarting || mOpenSyncRuns > 0; }
    // A closer on another thread than the open's waits until the open has let go of the boxes.
    void WaitForOpenToYield();
    // The close walk itself, one closer at a time.
    OXAResult CloseBoxes();
    void DestroyEarlierOpenThreads();

    static OXAResult OpenThreadMain(void* object, void* argument);
    static void OpenThreadDone(void* object, void* argument, OXAResult result);

    OXAQueue mBoxes;  // head: top box; tail: bottom box
    std::atomic<OXAConduitCallback> mCallback{nullptr};
    std::atomic<OxaInt> mCallback2{0};
    OXACore* mCore;
    std::atomic<OxaInt> mDaemonEngine{0};
    std::atomic<OxaInt> mIsAsync{0};
    std::atomic<OxaInt> mProxyConduit{0};
    OXAQueue mReadQueue;  // OXAMemoryBlock packets, oldest first
    std::atomic<OxaInt> mRefCon{0};
    std::atomic<int> mSniffer{0};
    char mName[30];
    OXAThread* mOpenThread = nullptr;
    // An open thread that asked for a new open from its own report: destroyed later, from
    // another thread, since no thread can wait for itself.
    OXAThread* mRetiredOpenThread = nullptr;

    // Coordination of opens and closes.
    std::mutex mLock;
    std::condition_variable mStateChanged;
    bool mOpenStarting = false;  // an open thread was started and has not yet begun its OpenSync
    int mOpenSyncRuns = 0;       // OpenSync calls in progress
    int mCloseWaiters = 0;       // closers that wait for the open to let go
    std::atomic<std::uint32_t> mOpenRunner{0};  // thread that runs OpenSync, 0 none
    std::atomic<std::uint32_t> mCloser{0};      // thread that walks the boxes closing them, 0 none
    std::mutex mCloseMutex;
};
