#pragma once
#include <cstdint>

namespace pf {

// Periodic timers with a shared callback thread, in place of the system's multimedia timers.
// Every timer of the process runs its callback on one thread, one callback at a time, so a
// callback should be short.
//
// Killing a timer is safe at any moment: once MmTimerKill returns, the timer's callback is not
// running and never runs again, except when the call comes from that callback itself, which
// then runs to its end (and may safely free what the timer used afterwards).

using MmTimerCallback = void (*)(std::uint32_t timerId, void* user);

// Starts a periodic timer that calls the callback every periodMs (at least 1 ms). The
// resolution is accepted for the callers' sake; the timers keep the period to the millisecond.
// The id (never 0, never reused within the process's life), or 0 without a callback.
std::uint32_t MmTimerStart(std::uint32_t periodMs, std::uint32_t resolutionMs, MmTimerCallback callback,
                           void* user);

// Stops the timer (see above). False when there is no such timer.
bool MmTimerKill(std::uint32_t timerId);

// The number of running timers.
std::uint32_t MmTimerCount();

// Tests run the timers on a clock of their own: with the manual clock on, time stands still
// until MmTimerAdvance moves it, and MmTimerAdvance returns only when every callback due by
// then has run (callbacks still run on the timer thread). Switching keeps each timer's
// remaining time.
void MmTimerSetManualClock(bool manual);
void MmTimerAdvance(std::uint32_t ms);
// Milliseconds on the timers' clock (the manual clock when it is on).
std::uint64_t MmTimerNow();

}  // namespace pf
