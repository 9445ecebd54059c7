#pragma once
#include <cstddef>
#include <string>

namespace pf {

// Debugger output. Each text goes as one datagram to a Unix socket that a viewer may bind
// (for instance `socat -u UNIX-RECV:<path> -`); when nobody listens it is dropped. The socket
// is $OXA_DEBUG_SOCKET, else oxa-debug.sock in $XDG_RUNTIME_DIR when that is the user's own
// folder, else oxa-debug.sock in the user's private folder (platform/files/private_folder.h).
// Lines go only to a socket of this user in a folder of this user that nobody else may write
// to, looked at before every line: another user can neither plant a socket there nor take the
// place of the user's viewer. Nothing is made: the viewer makes the folder and the socket.
void DebugOutput(const char* text, std::size_t length);

std::string DebugOutputSocketPath();

// Tests capture the debugger output; a null sink restores the socket, whose path is then read
// from the environment again.
using DebugOutputSink = void (*)(const char* text, std::size_t length, void* context);
void SetDebugOutputSinkForTest(DebugOutputSink sink, void* context);

}  // namespace pf
