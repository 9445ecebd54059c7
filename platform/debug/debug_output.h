#pragma once
#include <cstddef>
#include <string>

namespace pf {

// Debugger output. Each text goes as one datagram to a Unix socket that a viewer may bind
// (for instance `socat -u UNIX-RECV:<path> -`); when nobody listens it is dropped. The socket
// is $OXA_DEBUG_SOCKET, else $XDG_RUNTIME_DIR/oxa-debug.sock, else /tmp/oxa-debug-<uid>.sock.
// A socket that belongs to another user is never written to.
void DebugOutput(const char* text, std::size_t length);

std::string DebugOutputSocketPath();

// Tests capture the debugger output; a null sink restores the socket.
using DebugOutputSink = void (*)(const char* text, std::size_t length, void* context);
void SetDebugOutputSinkForTest(DebugOutputSink sink, void* context);

}  // namespace pf
