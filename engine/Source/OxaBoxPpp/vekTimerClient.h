#pragma once
// The PPP layer's two timers: periodic restart timers on the system's multimedia timers
// (CVekTimerClient) and the peer heartbeat on a named timer (CEchoRequestTimer).

#include <atomic>
#include <cstdint>
#include <mutex>

#include "OxaBoxDARE/DARETimer.h"
#include "oxaList.h"
#include "oxaThreadCommon.h"

class CVekTimerClient;
class OXABoxPPP;

struct VekTimerRecord {
    std::uint32_t mmTimerId = 0;            // 0 until the timer runs
    CVekTimerClient* client = nullptr;
    void* userData = nullptr;
};

// The base through which a class gets periodic timers. A timer calls TimerExpired every period
// until it is stopped.
class CVekTimerClient {
public:
    CVekTimerClient();
    // Stops timers that are still running, so that none calls a client that is gone.
    virtual ~CVekTimerClient();
    CVekTimerClient(const CVekTimerClient&) = delete;
    CVekTimerClient& operator=(const CVekTimerClient&) = delete;

    // On the timer thread. The record stays valid during the call; the client may stop the
    // timer from inside it.
    virtual void TimerExpired(VekTimerRecord* record, void* userData) = 0;

    // A running timer's record, or none (reported) when it cannot be made.
    VekTimerRecord* StartTimer(std::uint32_t periodMs, void* userData, std::uint32_t resolutionMs);
    // Stops the timer and deletes its record; gives its user data, or none (reported) for a
    // record that is not this client's. Once it returns, no callback of the timer runs, except
    // the one that called it.
    void* StopTimer(VekTimerRecord* record);
    static void* GetTimerData(const VekTimerRecord* record) { return record ? record->userData : nullptr; }

    // Under the process-wide lock: the running record with that multimedia timer id, or none.
    static VekTimerRecord* FindTimerFromTimerHandle(std::uint32_t timerId);
    // The multimedia timer callback.
    static void CallbackHandler(std::uint32_t timerId, void* unused);

    std::uint32_t GetTimerCount();

private:
    static void AddGloballyActiveTimer(VekTimerRecord* record);
    static void RemoveGloballyActiveTimer(VekTimerRecord* record);

    OXAList m_timerList;
    OXAMutex m_listLock;
};

// The peer heartbeat: armed again by every valid frame received, it expires after a full
// period without one and then has the PPP box test its peer.
class CEchoRequestTimer : public DARETimer {
public:
    CEchoRequestTimer();
    ~CEchoRequestTimer() override;

    const char* GetClassName() const override;
    bool Terminate() override;
    void OnTimerExpired() override;

    // Arms the timer for one expiry after the period (repeat off) with the link to the box.
    // Called for every frame: while the timer runs with the same period it only moves the
    // deadline, so the cost per frame stays constant.
    void StartPeriodicHeartbeat(std::uint32_t periodMs, std::atomic<OXABoxPPP*>* boxLink, bool repeat);

    // Ends the timer for good and waits until no expiry runs any more (unless called from the
    // expiry itself): what the expiry uses may go afterwards.
    void Shutdown();

    // For tests: the expiries that ran the heartbeat test.
    std::uint32_t GetTestsRun() const { return m_testsRun.load(); }

private:
    std::mutex m_lock;
    std::atomic<std::atomic<OXABoxPPP*>*> m_boxLink{nullptr};
    std::atomic<std::uint64_t> m_deadline{0};  // steady milliseconds
    std::uint32_t m_period = 0;
    bool m_runPending = false;                 // an expiry is on its way
    std::atomic<std::uint32_t> m_testsRun{0};
    std::atomic<std::uint32_t> m_expiryThread{0};  // the thread running an expiry, 0 none
};
