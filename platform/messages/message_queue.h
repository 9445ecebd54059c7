#pragma once
#include <cstdint>
#include <functional>

#include "platform/kernel/thread_id.h"

// Per-thread message queues: what window messages are to the engine. Any thread posts a task to
// a thread; the thread runs its tasks when it pumps (in its waits and its message loop).
namespace pf {

// Queues a task for the given thread; any thread may post. False when the thread has no queue
// and never will (it ended), and for an empty task; a thread's queue is created on its first
// post or pump. A queue ends with its thread: tasks still waiting then are dropped unrun.
bool PostThreadTask(ThreadId thread, std::function<void()> task);

// Runs the calling thread's waiting tasks: one, or with `all` until none waits (tasks posted
// meanwhile included). Returns how many ran. When a pump hook is set for the calling thread it
// is run once per call as well, before the tasks; a pump inside the hook does not run it again.
int PumpThreadMessages(bool all);

bool HasThreadMessages();  // of the calling thread

// The process-wide pump hook: the wizard installs one for its main thread so that its GUI events
// run while the engine waits on that thread. An empty function removes it; a thread's hook goes
// when the thread ends, and one for a thread that has ended is not kept.
void SetPumpHook(ThreadId thread, std::function<void()> hook);

}  // namespace pf
