#pragma once
#include <cstdint>

// A condition that a thread waits for while its window messages keep flowing.
class WaitPredicate {
public:
    explicit WaitPredicate(void* context) : m_context(context) {}
    virtual ~WaitPredicate() = default;

    // Non-zero when the awaited condition holds. Called on the waiting thread.
    virtual std::uint32_t Test(void* context) = 0;

    // Tests the condition until it holds or total ms have passed, sleeping slice ms and
    // dispatching at most one window message of the calling thread between tests. Returns the
    // last Test result: non-zero when the condition came true, 0 when the time ran out. The
    // condition is tested first, so one that already holds returns at once; a total of 0 (or
    // above 0x7FFFFFFF, which counts as negative) returns 0 without testing.
    std::uint32_t WaitUntil(std::uint32_t total, std::uint32_t slice);

protected:
    void* m_context;
};

// A condition that never holds: WaitUntil on it is a sleep that keeps messages moving.
class NeverTruePredicate : public WaitPredicate {
public:
    NeverTruePredicate() : WaitPredicate(nullptr) {}
    std::uint32_t Test(void*) override { return 0; }
};

// Sleeps about ms milliseconds in 1 ms slices, dispatching up to one window message of the
// calling thread after each slice. Always 0.
std::uint32_t SleepPumpingMessages(std::uint32_t ms);

// A 32-bit random number that is never 0 (the LCP magic number, and random material for L2TP).
// It comes from the kernel's generator, so a peer cannot predict it.
std::uint32_t GenerateMagicNumber();

// The non-zero rule: a word whose low 16 bits are all 0 gets 0x07E3 in them.
inline std::uint32_t MagicNumberFromRandom(std::uint32_t random) {
    return (random & 0xFFFFu) == 0 ? (random | 0x07E3u) : random;
}
