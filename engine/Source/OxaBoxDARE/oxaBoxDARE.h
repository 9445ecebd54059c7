#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "OxaBoxDARE/DAREFrame.h"
#include "OxaBoxDARE/DAREObject.h"
#include "OxaBoxDARE/DARERxThread.h"
#include "OxaBoxDARE/DAREStateMachine.h"
#include "OxaBoxDARE/DARETxThread.h"
#include "oxaBox.h"
#include "oxaDynamicBuffer.h"
#include "oxaThreadCommon.h"
#include "oxaTypes.h"

class DARETimer;

// The base of every DARE protocol box, and by itself the plain DARE box (type 0x05008700), a
// pass-through that opens and closes at once. A derived box implements its protocol through
// the hooks below: open and close, frames in both directions, properties, timers, deferred
// results and state-machine actions. Frames from the box below enter through the receive
// control thread, frames from the box above (and the box's own messages) through the transmit
// control thread.
//
// Every log line of the box and of the DARE objects it owns begins with the box's alias name;
// Whisper lines take the box's diagnostic kind.
//
// The box below must hand out each block of incoming data once: its ReadPtr and Read consume
// what they hand out (Notification reads until the box below has nothing left).
class OXABoxDARE : public OXABox, public DAREObject, public DAREObjectOwner {
public:
    static constexpr std::uint32_t kAliasSize = 50;  // 49 characters and the terminator
    static constexpr std::uint32_t kReadBufferStep = 2048;
    static constexpr std::uint32_t kDefaultCloseTimeout = 5;   // seconds
    static constexpr std::uint32_t kDefaultOpenTimeout = 15;   // seconds
    static constexpr std::uint32_t kWaitSliceMs = 100;

    // The plain DARE box.
    explicit OXABoxDARE(OXAConduit* conduit);
    // The base of a derived box.
    OXABoxDARE(std::uint32_t boxType, OXAConduit* conduit);
    ~OXABoxDARE() override;

    // ---- the framework box
    using OXABox::GetProperty;
    using OXABox::SetProperty;
    // The hooks first; what they do not know goes to the property tables.
    OXAResult GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize]) override;
    OXAResult GetProperty(std::uint32_t id, OxaInt* value) override;
    OXAResult SetProperty(std::uint32_t id, const char* value) override;
    OXAResult SetProperty(std::uint32_t id, OxaInt value) override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();
    // Does nothing: the box changes its state only through SetObjectState.
    void SetState(std::uint32_t state, bool keepBroken) override;

    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    // The pointer stays valid only until the notification that offered the data returns.
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;
    OXAResult Notification(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                           OxaInt parameter) override;

    // ---- the named object and the owner of the box's objects
    const char* GetClassName() const override;
    const char* GetName() override;
    bool IsInitialized() override;
    DARERxThread* GetRxThread() override;
    DARETxThread* GetTxThread();

    // ---- the 14 hooks
    std::uint32_t GetDiagKind() override;
    // Non-zero when the box took the frame onto a wait queue.
    virtual int OnPlaceFrameOnWaitQueue(DAREFrame* frame);
    // Unimplemented for ids the box does not serve. `integer` tells the overload: `value` for
    // integers, `text` (256 bytes) for texts.
    virtual OXAResult OnGetProperty(std::uint32_t id, OxaInt* value, char* text, bool integer);
    virtual OXAResult OnSetProperty(std::uint32_t id, OxaInt value, const char* text, bool integer);
    virtual void OnProtocolClose();
    virtual void OnProtocolOpen();
    // Non-zero when the box consumed the frame (it owns it then and releases it itself).
    virtual int OnProcessIncomingFrame(DAREFrame* frame);
    virtual int OnProcessOutgoingFrame(DAREFrame* frame);
    virtual void OnDeferredResult(OXAResult result);
    virtual void RunUnitTest();
    virtual void OnStateMachineAction(DAREStateMachine* machine, std::uint32_t action, std::uint32_t value);
    // Kind 0: a phase became current (value: its id); kind 1: a new state (value: the state).
    virtual void OnStateMachineProgress(DAREStateMachine* machine, std::uint32_t kind, std::uint32_t value);
    void OnTimerExpired(DARETimer* timer) override;
    // A newly allocated phase array (new[]) that the machine owns, or none.
    virtual DAREPhaseEntry* GetProtocolPhaseArray(DAREStateMachine* machine);

    // ---- used by the control threads and by derived boxes
    OXAResult SendFrameToLowerOXABox(DAREFrame* frame);
    OXAResult SendFrameToUpperOXABox(DAREFrame* frame);
    void StampFrame(DAREFrame* frame);
    void SetObjectState(std::uint32_t state);
    // Keeps the first failure since Open; a new one breaks the box. Non-zero once the box holds
    // a failure.
    int SetLastResult(OXAResult result);
    OXAResult GetLastResult() const { return mLastResult.load(); }
    bool IsOpen() const;
    OXAResult WaitForState(std::uint32_t seconds, std::uint32_t wantedState);
    void ReportProgress(std::uint32_t value);
    bool IsFrameDiagsEnabled() const { return mFrameDiags.load() != 0; }
    std::uint32_t GetOpenTimeout() const { return mOpenTimeout.load(); }
    std::uint32_t GetCloseTimeout() const { return mCloseTimeout.load(); }

private:
    void SetAlias(const char* text);

    static const OXAPropertyRow kPropertyTable[];

    DARERxThread* mRxThread;
    DARETxThread* mTxThread;
    // The alias: each value stays readable for the box's whole life, so that a log line may use
    // the name while another thread sets a new one.
    std::atomic<const char*> mAlias;
    std::mutex mAliasLock;
    std::vector<std::unique_ptr<char[]>> mAliasTexts;
    std::atomic<std::uint32_t> mBrokenNotified{0};
    std::atomic<std::uint32_t> mFrameDiags{0};
    std::atomic<std::uint32_t> mHasBeenOpen{0};
    // The data of the frame being offered to the box above.
    OXAMutex mUpperLock;
    const std::uint8_t* mUpperReadPtr = nullptr;
    std::uint32_t mUpperReadLen = 0;
    std::atomic<OXAResult> mLastResult{OXAResult_NoError};
    OXAMutex mOpenLock;
    OXAMutex mCloseLock;
    OXAMutex mStampLock;
    OXAEvent mStateChange{true};
    std::uint32_t mNextFrameNumber = 1;  // under the stamp lock
    OXAMutex mReadBufferLock;
    OXADynamicBuffer mReadBuffer{kReadBufferStep, false};
    std::atomic<std::uint32_t> mCloseTimeout{kDefaultCloseTimeout};
    std::atomic<std::uint32_t> mOpenTimeout{kDefaultOpenTimeout};
};
