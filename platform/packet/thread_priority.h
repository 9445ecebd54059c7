#pragma once

namespace pf {

// Raises the calling thread as far as it may go without a real-time class (a frame path whose
// threads mostly sleep, woken by each frame). Best effort: false when the system refused.
bool RaiseCurrentThreadPriority();

}  // namespace pf
