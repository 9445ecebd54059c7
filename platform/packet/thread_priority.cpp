#include "platform/packet/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pf {

bool RaiseCurrentThreadPriority() {
    // A nice value applies to the one thread it is set for. A real-time class is not used: a
    // busy thread of that class could starve a small machine.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    return setpriority(PRIO_PROCESS, tid, -15) == 0;
}

}  // namespace pf
