#pragma once
#include <cstdint>
#include <memory>

#include "platform/kernel/waitable.h"

namespace pf {

class NamedSharedMemory;

// A named event that processes of the user share (the events a program names on its command
// line to learn that another has finished). Like the other named objects it exists while some
// process holds it, also when the holder crashed it is gone with it. Its state is a word in
// shared memory that waiters sleep on with a futex.
class NamedEvent {
public:
    // Creates the event or opens the existing one (keeping its kind and state); existed tells
    // which. Null with errno on failure (EINVAL for a bad name).
    static std::unique_ptr<NamedEvent> CreateOrOpen(const char* name, bool manualReset, bool signalled,
                                                    bool* existed = nullptr);
    // Opens the event only when some process holds it; null (errno ENOENT) otherwise.
    static std::unique_ptr<NamedEvent> OpenExisting(const char* name);

    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    bool IsManualReset() const;
    // Waits up to ms (kWaitForever: no limit); an automatic-reset event is cleared by the wait
    // that takes it. 0 ms only tests.
    WaitStatus Wait(std::uint32_t ms);

    struct Layout;

private:
    NamedEvent(std::unique_ptr<NamedSharedMemory> memory, Layout* layout);
    std::unique_ptr<NamedSharedMemory> m_memory;
    Layout* m_layout;
};

}  // namespace pf
