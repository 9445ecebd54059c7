#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Network namespaces for tests: every network test works inside a namespace it makes, so the
// machine's own interfaces and routes are never touched and no packet leaves the machine.
namespace mivtest {

// True when this process may make network namespaces (root, the "ip" tool present); otherwise
// the reason, for GTEST_SKIP.
bool CanMakeNetNamespaces(std::string* why = nullptr);

// The full path of a program, searched in PATH and the system folders; empty when not found.
std::string FindProgram(const std::string& name);

// Runs a program (no shell) in the calling process's own namespace and waits for it: its exit
// code, or -1 when it could not run or was killed. Standard output and error go to output.
int RunHere(const std::vector<std::string>& argv, std::string* output = nullptr);

// A named network namespace ("mivt-<pid>-<n>") with its loopback up. It is deleted with the
// object, after the programs started in it are stopped; namespaces left behind by test
// processes that died are removed when the next one is made.
class NetNamespace {
public:
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool Ok() const { return m_fd >= 0; }
    const std::string& Error() const { return m_error; }
    const std::string& Name() const { return m_name; }
    // An open descriptor of the namespace (for setns).
    int Fd() const { return m_fd; }

    // Runs a program (no shell) inside the namespace and waits for it: its exit code, or -1
    // when it could not run or was killed. Standard output and error go to output.
    int Run(const std::vector<std::string>& argv, std::string* output = nullptr) const;
    // Runs "ip" with the arguments inside the namespace; true on exit code 0.
    bool Ip(const std::vector<std::string>& args, std::string* output = nullptr) const;

    // A dummy interface, set up, with an address when one is given ("10.0.0.5/24"). Where the
    // kernel has no dummy links it is one end of a veth pair whose other end, "<name>-p", is up
    // in the same namespace (so the link has carrier either way).
    bool AddDummy(const std::string& name, const std::string& cidr = "");
    bool AddAddress(const std::string& device, const std::string& cidr);
    bool SetUp(const std::string& device);
    // A veth pair, both ends up: name here, peerName in peer (here when peer is null).
    bool AddVethPair(const std::string& name, const std::string& peerName, const NetNamespace* peer = nullptr);
    // The interface index of a device, 0 when unknown.
    unsigned InterfaceIndex(const std::string& device) const;
    // The kernel's transmit counters of a device (frames it sent, frames it dropped on the way
    // out); false when they cannot be read.
    bool TransmitCounters(const std::string& device, std::uint64_t* sent, std::uint64_t* dropped = nullptr) const;

    // Runs fn on a new thread that entered the namespace and waits for it. Returns false, and
    // does not run fn, when the thread could not enter the namespace.
    bool RunInThread(const std::function<void()>& fn) const;
    // Runs fn in a child process that entered the namespace; the child's exit code is fn's
    // result (-1 when the child could not enter or died). The child must not use gtest.
    int RunInChild(const std::function<int()>& fn) const;

    // Starts a program inside the namespace without waiting. With stdoutFd, its standard output
    // is a pipe whose read end is returned there (the caller closes it). 0 on failure.
    pid_t Spawn(const std::vector<std::string>& argv, int* stdoutFd = nullptr);
    // Ends a spawned program (SIGTERM, then SIGKILL after 2 s); its wait status in status.
    bool Stop(pid_t pid, int* status = nullptr);

private:
    std::string m_name;
    std::string m_error;
    int m_fd = -1;
    std::vector<pid_t> m_spawned;
};

// Holds every frame that a device of a namespace sends in the device's queue, from when it is
// made until Release(), for a test that needs a sender's queue full at a moment of its choice
// (on a veth, the sockets that send on it then find no room once their send buffer is taken up
// by held frames). The device's root queue becomes a token bucket whose tokens a frame of the
// hold's own takes at once, and which then lets a frame go only after a second for each of its
// bytes. The release lets the held frames go in their order, at full speed. The frames that the
// hold sends itself are no PPPoE frames (ethertype 0x88B5, to everyone).
class TransmitHold {
public:
    TransmitHold(const NetNamespace& ns, std::string device);
    ~TransmitHold();  // removes the queue
    TransmitHold(const TransmitHold&) = delete;
    TransmitHold& operator=(const TransmitHold&) = delete;

    bool Ok() const { return m_error.empty(); }
    const std::string& Error() const { return m_error; }
    // Frames that wait in the queue now; -1 when that cannot be read.
    long Held() const;
    // Waits until at least that many frames wait in the queue (polled: nothing tells it).
    bool WaitUntilHeld(long frames, int timeoutMs) const;
    // How many frames of that length a new raw socket on the device, with the default send
    // buffer (as the packet driver's port on it has), gets into the queue before a write finds
    // no room; 0 when unknown. The buffer counts each frame at the kernel's size of it, not at
    // its length, for as long as the frame waits here. The frames are the hold's own: they go
    // out with the release, or are dropped with the queue.
    long RoomOfASender(std::size_t length);
    // Lets the held frames go (and every frame after them).
    bool Release();
    // Frames that the hold sent on the device itself (one to take the tokens, one after the
    // release that starts the queue again, and those of RoomOfASender).
    int OwnFrames() const { return m_ownFrames; }

private:
    bool Tc(const std::vector<std::string>& args, std::string* output = nullptr) const;
    bool SendOwnFrame(std::size_t length);

    const NetNamespace& m_ns;
    std::string m_device;
    std::string m_error;
    int m_ownFrames = 0;
};

// The kernel's transmit counters of a device of the calling thread's namespace (frames it sent,
// frames it dropped on the way out); false when they cannot be read.
bool LinkTransmitCounters(const std::string& device, std::uint64_t* sent, std::uint64_t* dropped = nullptr);

// Reads from a descriptor until the text contains the wanted line or the time passes.
bool WaitForOutput(int fd, const std::string& wanted, int timeoutMs, std::string* seen = nullptr);

}  // namespace mivtest
