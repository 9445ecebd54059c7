#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pf {

inline constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;
inline constexpr std::size_t kMaxWaitObjects = 64;

enum class WaitStatus { Signalled, TimedOut, Failed };

struct Waiter;
struct WaitOperation;

// A kernel object that threads wait on: an event or a semaphore. All objects share one lock, so
// that a wait on several of them sees and takes their states at one instant: a wait for all
// takes every object or none, and a wait for any takes only the one object it returns.
// Objects are held through shared pointers (their handles); an object must outlive the waits
// on it, which holding a handle for the wait ensures.
class Waitable {
public:
    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;
    virtual ~Waitable();

    // Waits up to ms (kWaitForever: no limit) for the object and takes it: an automatic-reset
    // event becomes clear again, a semaphore's count drops by one. 0 ms only tests.
    WaitStatus Wait(std::uint32_t ms);

    // Threads waiting on the object now (for diagnostics and tests).
    std::size_t WaiterCount() const;

protected:
    Waitable() = default;

    // These run under the shared lock.
    virtual bool IsSignalledLocked() const = 0;
    virtual void TakeLocked() = 0;
    // After the object became signalled: completes the waits that it now satisfies, oldest first.
    void WakeWaitersLocked();

private:
    friend struct WaitOperation;
    std::vector<Waiter*> m_waiters;  // waits in progress that include this object
};

class Event final : public Waitable {
    struct Token {
        explicit Token() = default;
    };

public:
    // A null pointer only when memory ran out.
    static std::shared_ptr<Event> Create(bool manualReset, bool signalled = false);
    Event(Token, bool manualReset, bool signalled);

    void Set();
    void Reset();
    // Releases the threads that wait now (manual reset: all of them; automatic reset: the one
    // that waits longest) and leaves the event clear, whether or not anybody waited.
    void Pulse();
    bool IsSet() const;
    bool IsManualReset() const { return m_manualReset; }

private:
    bool IsSignalledLocked() const override { return m_signalled; }
    void TakeLocked() override;

    const bool m_manualReset;
    bool m_signalled;
};

class Semaphore final : public Waitable {
    struct Token {
        explicit Token() = default;
    };

public:
    // A null pointer when the counts are impossible (maximum below 1, initial count outside
    // 0..maximum) or memory ran out.
    static std::shared_ptr<Semaphore> Create(std::int32_t initial, std::int32_t maximum);
    Semaphore(Token, std::int32_t initial, std::int32_t maximum);

    // Adds count (at least 1) to the count; refused, with no change, when the count would pass
    // the maximum. *previous receives the count before.
    bool Release(std::int32_t count = 1, std::int32_t* previous = nullptr);
    std::int32_t Count() const;
    std::int32_t Maximum() const { return m_maximum; }

private:
    bool IsSignalledLocked() const override { return m_count > 0; }
    void TakeLocked() override { --m_count; }

    const std::int32_t m_maximum;
    std::int32_t m_count;
};

struct MultiWaitResult {
    WaitStatus status;
    std::size_t index;  // with Signalled: the object taken (0 for a wait for all)
};

// Waits up to ms for any one of the objects (the first signalled one in array order is taken)
// or, with waitAll, until all of them are signalled at one instant; they are then all taken
// together. Fails at once for no objects, more than kMaxWaitObjects, a null object, or an
// object listed twice in a wait for all.
MultiWaitResult WaitForObjects(Waitable* const* objects, std::size_t count, bool waitAll,
                               std::uint32_t ms);

}  // namespace pf
