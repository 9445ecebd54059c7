#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace pf {

// Message sockets (Unix SEQPACKET) in the abstract namespace. Such a name belongs to the network
// namespace of the process that binds it and disappears with that process, so a helper that
// crashed leaves nothing behind, and a helper started in a test's namespace is seen only there.
// Abstract names carry no file permissions: both sides check who is at the other end.

// Listens on the name; -1 with errno on failure (EADDRINUSE: someone listens already).
int ListenOnEndpoint(const std::string& name, int backlog);

// Connects to the name; -1 with errno on failure (ECONNREFUSED: nobody listens). The peer must
// pass PeerIsTrusted, else the connection is closed and errno is EPERM.
int ConnectToEndpoint(const std::string& name);

// Accepts one waiting connection of a trusted peer; -1 with errno otherwise (EPERM for a peer
// that is not trusted, whose connection is closed at once).
int AcceptFromEndpoint(int listener);

// The peer is this process's user or the administrator.
bool PeerIsTrusted(int fd);

// Sends one message, with a descriptor when passFd is not -1. False on failure.
bool SendMessage(int fd, const void* data, std::size_t length, int passFd = -1);

// Receives one message of at most capacity bytes, waiting up to timeoutMs (-1: without limit).
// Returns its length, 0 when the peer has closed, -1 on failure or time-out (errno ETIMEDOUT).
// A descriptor that came with the message is stored in *receivedFd (else -1); without a place
// for it, it is closed.
ssize_t ReceiveMessage(int fd, void* data, std::size_t capacity, int timeoutMs,
                       int* receivedFd = nullptr);

}  // namespace pf
