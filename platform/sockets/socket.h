#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/kernel/thread_id.h"
#include "platform/sockets/winsock_errors.h"

namespace pf {
class Thread;
}

// IPv4 sockets for the engine's socket box: BSD sockets behind the few operations the box uses,
// with Windows Sockets error numbers (platform/sockets/winsock_errors.h). Addresses are 32-bit
// values in network byte order (the first octet in the lowest-addressed byte), ports in host
// byte order.
namespace pf::sockets {

enum class SocketKind { Datagram, Stream };

// "a.b.c.d" into an address; false for any other text.
bool ParseIpv4(const char* text, std::uint32_t* address);

// True when an error of a receive or send on a connected datagram socket only reports an ICMP
// error message that came back for an earlier datagram: the peer's port, host or network
// unreachable (port unreachable is kWsaEconnreset, as Windows Sockets reports it), a protocol
// unreachable or a parameter problem, or a path too narrow for the datagram; also a send that
// found no route. That datagram is lost; the socket itself is whole and goes on working. The
// call that reports it takes the report away: a send that fails with one did not send its
// datagram, and sent again it goes. Anyone who can send to this host can send such a message.
bool IsDatagramErrorReport(int error);

// One socket. Its operations may run on several threads at once (a reader, a writer, a closer):
// Shutdown wakes the calls that wait, and Close closes the descriptor only once no call uses it
// any more, so no thread ever reaches a descriptor that was closed (or given to someone else).
class Socket {
public:
    Socket();
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // A new socket; one that is open is closed first. 0 or an error.
    int Create(SocketKind kind);
    bool IsOpen() const;
    // The descriptor, -1 while closed.
    int Handle() const;
    SocketKind Kind() const;

    int Bind(std::uint32_t address, std::uint16_t port);
    // Starts a connect without waiting for it: 0 when it is done at once, kWsaEwouldblock while
    // it goes on (WaitForConnect or a ConnectWatch then tells how it ended), else its error. The
    // socket stays non-blocking until SetBlocking.
    int StartConnect(std::uint32_t address, std::uint16_t port);
    // Waits for the end of a connect that StartConnect began: 0 connected, else its error;
    // kWsaEintr when woken by Shutdown or by the event descriptor `stopFd` (-1: none);
    // kWsaEwouldblock when timeoutMs (negative: no limit) passed first.
    int WaitForConnect(int stopFd, int timeoutMs);
    int SetBlocking(bool blocking);
    int SetNoDelay(bool on);
    int GetReceiveBufferSize(int* size);
    int SetReceiveBufferSize(int size);
    int GetLocalAddress(std::uint32_t* address, std::uint16_t* port);
    // Bytes waiting to be received.
    int BytesPending(std::uint32_t* count);

    // Sends the bytes in one call; *sent receives how many the system took.
    int Send(const void* data, std::size_t length, std::size_t* sent);
    // Waits for one datagram, or the next bytes of a stream, and takes it: 0 with *received set
    // (0 from a stream: the peer closed it); kWsaEmsgsize when a datagram was larger than the
    // buffer (it is gone; *received holds its size); kWsaEintr when Shutdown or Close woke the
    // wait. A datagram socket reports a peer's port-unreachable answer as kWsaEconnreset, and
    // other ICMP error messages as their errors (IsDatagramErrorReport), with *received 0.
    int Receive(void* buffer, std::size_t size, std::size_t* received);

    // Wakes every call that waits on the socket and makes later calls fail with kWsaEintr; the
    // descriptor stays until Close.
    void Shutdown();
    // Shuts the socket down, waits until no call uses the descriptor and closes it. 0, or the
    // error of the close itself; a socket that is not open gives 0.
    int Close();

private:
    class Use;

    mutable std::mutex m_lock;
    std::condition_variable m_idle;
    int m_fd = -1;
    int m_wake = -1;  // an eventfd: readable once the socket is shut down
    int m_users = 0;
    bool m_shutdown = false;
    SocketKind m_kind = SocketKind::Stream;
};

// The completion of a connect, posted as a message to a thread: what a window that asked for a
// socket's connect event receives.
class ConnectWatch {
public:
    ConnectWatch();
    ~ConnectWatch();
    ConnectWatch(const ConnectWatch&) = delete;
    ConnectWatch& operator=(const ConnectWatch&) = delete;

    // Watches a connect that the socket's StartConnect began, on a thread of its own, and posts
    // `done` with its outcome to the target thread's message queue (platform/messages). False
    // when no watch could be started.
    bool Start(Socket& socket, ThreadId target, std::function<void(int error)> done);
    // Ends the watch: on return its thread no longer uses the socket, and `done` does not run
    // any more once Stop has returned on the target thread.
    void Stop();

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::unique_ptr<Thread> m_thread;
};

}  // namespace pf::sockets
