#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "PPPoE/PPPoESession.h"
#include "oxaBox.h"
#include "oxaThreadCommon.h"
#include "oxaTypes.h"

class OXAConduit;

// The PPPoE box: a PPPoE session at the bottom of a conduit. PPP payloads that the session
// receives are announced upward as incoming data and read by the box above during that
// notification; frames written into the box go out as session frames. In ping-only mode the
// box's open ends at the first offer of an access concentrator.
class OXABoxDorvPppoe : public OXABox {
public:
    explicit OXABoxDorvPppoe(OXAConduit* conduit);
    ~OXABoxDorvPppoe() override;

    using OXABox::GetProperty;
    using OXABox::SetProperty;

    // The records (PPPoESessionStats, PPPoEDriverStats, PPPoEMiscInfo) and the ping-only flag
    // are served here besides the table; a buffer smaller than the record gets nothing.
    OXAResult GetProperty(std::uint32_t id, void** buffer, std::uint32_t size) override;
    OXAResult GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize]) override;
    // The ping-only flag at any time; 0 for a statistics record resets it.
    OXAResult SetProperty(std::uint32_t id, OxaInt value) override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;

    // The session's callback, with the box as its user value; runs on the session thread.
    static void DataAvailable(int kind, const void* data, int length, void* box);

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

private:
    OXAResult CopyRecord(std::uint32_t id, void* destination, std::uint32_t size);
    void OnPayload(const void* data, int length);
    void OnTerminated();
    // Stops and deletes a session; one whose thread is the caller's is only stopped and kept
    // for a later call from another thread, since no thread can wait for its own end.
    void DisposeSession(CPPPoESession* session);
    void DisposeRetiredSession();
    bool OnSessionThread() const;
    // The pending payload is visible only on the thread whose notification announced it.
    bool HasPending() const;
    void ClearPending();

    static const OXAPropertyRow kPropertyTable[];

    // Writers and record readers count themselves in while they use the session. Taking it
    // away (Open, Close, the destructor) bars new users and waits for the counted ones, so no
    // thread ever reaches a deleted session and a steady stream of writes cannot hold a close
    // off.
    class SessionUse {
    public:
        explicit SessionUse(OXABoxDorvPppoe& box);
        ~SessionUse();
        SessionUse(const SessionUse&) = delete;
        SessionUse& operator=(const SessionUse&) = delete;
        CPPPoESession* Get() const { return m_session; }

    private:
        OXABoxDorvPppoe& m_box;
        CPPPoESession* m_session = nullptr;
        bool m_counted = false;
    };
    CPPPoESession* TakeSession();

    std::atomic<CPPPoESession*> m_session{nullptr};
    std::atomic<bool> m_barred{false};
    std::atomic<std::uint32_t> m_users{0};
    std::mutex m_usersLock;
    std::condition_variable m_usersDone;
    // Open and Close, one at a time.
    OXAMutex m_openCloseLock;
    // Threads in Close (or the destructor), counted from before they wait for the lock.
    std::atomic<std::uint32_t> m_closers{0};
    struct Closing {
        explicit Closing(std::atomic<std::uint32_t>& count) : m_count(count) { m_count.fetch_add(1); }
        ~Closing() { m_count.fetch_sub(1); }
        Closing(const Closing&) = delete;
        Closing& operator=(const Closing&) = delete;
        std::atomic<std::uint32_t>& m_count;
    };
    // A session stopped from its own thread, deleted by the next Open, Close or destructor.
    CPPPoESession* m_retiredSession = nullptr;
    std::atomic<std::uint32_t> m_sessionThread{0};
    // The session's start (discovery) is running.
    std::atomic<bool> m_discovering{false};

    // The payload of the running notification: the session's buffer, not owned.
    const void* m_pendingData = nullptr;
    std::uint32_t m_pendingLength = 0;
    std::atomic<std::uint32_t> m_pendingThread{0};

    OXAPropertyString m_serviceName = {};
    // The box's copies of the session's records, refreshed on every read; m_recordLock keeps
    // two readers from filling them at once.
    std::mutex m_recordLock;
    PPPoESessionStats m_sessionStats{};
    PPPoEDriverStats m_driverStats{};
    PPPoEMiscInfo m_miscInfo{};
    std::atomic<std::uint32_t> m_pingOnly{0};
};
