#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Serial ports on termios: a device opened for this process alone, raw 8N1, with the speed and
// hardware flow control asked for; reads and writes that wait with a time-out and that another
// thread can cancel (an eventfd beside the device in every poll); and the modem lines (DTR,
// carrier detect) where the device has them. Pseudo-terminals have none: their lines are
// simulated (below), so that a program on the pty's other end in this process can play a modem
// that hangs up on a DTR drop and drops its carrier.
namespace pf::serial {

enum class Status {
    Ok,
    TimedOut,     // the time passed (a read with nothing, a write that did not get everything out)
    Cancelled,    // Cancel() was called
    Gone,         // the device went away (unplugged, the pty's other end closed)
    Unsupported,  // the device does not have this (no modem lines)
    Failed,       // any other error; the error number says which
};

// The step of Apply that failed.
enum class ApplyStep { None, GetState, SetState };

class Port {
public:
    // Opens the device read-write, non-blocking, not as the controlling terminal, and claims it
    // (TIOCEXCL and an exclusive flock, so a second opener in any process that plays by the
    // rules is refused with EBUSY). Null with the error number in *error; something that is not
    // a terminal gives ENOTTY.
    static std::unique_ptr<Port> Open(const std::string& path, int* error);
    // Takes over an open descriptor of a terminal (it is closed by the port). Null, with the
    // descriptor closed, when it is not a terminal.
    static std::unique_ptr<Port> Adopt(int fd, int* error);
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    int Fd() const { return m_fd; }
    // True when the modem lines are simulated (a pseudo-terminal).
    bool SimulatedLines() const { return m_simulated; }

    // Raw mode, 8 data bits, no parity, one stop bit, receiver on, modem control lines ignored
    // for I/O (as Windows does), DTR dropped on the last close; RTS/CTS flow control when
    // hardwareFlow. A speed of 0 keeps the port's current speed; a speed termios has no
    // constant for gives Failed with EINVAL.
    Status Apply(std::uint32_t speed, bool hardwareFlow, int* error, ApplyStep* failedStep = nullptr);
    // Discards what waits in both directions.
    Status Purge(int* error);
    // Bytes waiting to be read.
    Status BytesPending(std::uint32_t* count, int* error);
    Status SetDtr(bool on, int* error);
    // The carrier-detect line; Unsupported where the device has no modem lines.
    Status Carrier(bool* on, int* error);

    // Waits up to timeoutMs for input and reads at most size bytes of what is there: Ok with
    // *count > 0, TimedOut, Cancelled, Gone or Failed.
    Status Read(void* buffer, std::size_t size, std::uint32_t timeoutMs, std::size_t* count, int* error);
    // Writes all bytes within timeoutMs. *written receives what went out also when it is not
    // everything (TimedOut, Cancelled, Gone, Failed).
    Status Write(const void* data, std::size_t size, std::uint32_t timeoutMs, std::size_t* written, int* error);

    // Wakes a Read or Write that waits on another thread; every later one answers Cancelled.
    void Cancel();

private:
    Port(int fd, int cancelFd, dev_t device, bool simulated);

    const int m_fd;
    const int m_cancelFd;
    const dev_t m_device;
    const bool m_simulated;
};

// The termios constant of a speed in bits per second; 0 when there is none.
unsigned SpeedConstant(std::uint32_t bitsPerSecond);
// The speed in bits per second of a termios constant; 0 when unknown.
std::uint32_t SpeedOfConstant(unsigned constant);

// Simulated modem lines of pseudo-terminals, one pair per device (keyed by the device number,
// so links to the device name the same lines). Carrier is off and DTR low until set; DTR drops
// when the last port of the device in this process closes.
namespace simulated {

// The far end's side: sets carrier detect as the port sees it. False when the path is no
// device.
bool SetCarrier(const std::string& devicePath, bool on);
// The DTR line the port drives: 1 high, 0 low, -1 when the path is no device.
int Dtr(const std::string& devicePath);
// Called on every DTR change of the device (on the thread that changed it), until replaced or
// cleared with an empty function. It must not call back into the port.
using DtrListener = std::function<void(bool high)>;
bool SetDtrListener(const std::string& devicePath, DtrListener listener);
// How often a port has read the device's carrier line (for a far end that waits until a
// change was seen).
int CarrierReads(const std::string& devicePath);
// Forgets the device's lines (carrier off, DTR low, no listener): for the owner of a
// pseudo-terminal that goes away, so that the next pty of that number starts afresh.
void Forget(const std::string& devicePath);

}  // namespace simulated

}  // namespace pf::serial
