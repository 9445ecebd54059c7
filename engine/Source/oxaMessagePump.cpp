#include "oxaPlatform.h"
#include "platform/messages/message_queue.h"

// The engine's window messages are the tasks posted to the thread's queue.
void OxaPumpMessages(int all) { pf::PumpThreadMessages(all != 0); }
