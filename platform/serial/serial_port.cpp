/*
 * Drives a terminal through termios, ioctl and poll, and keeps a process-wide table of modem lines
 * for terminals that have none. Open claims the device and hands its descriptor to Adopt, which
 * decides once whether the port's DTR and carrier go to the kernel or to that table. Read and
 * Write watch the device together with an eventfd that Cancel makes readable. The functions of the
 * simulated namespace reach the same table entries by device number, under one mutex.
 */
#include "platform/serial/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

namespace pf::serial {
namespace {

struct SpeedRow {
    std::uint32_t bps;
    speed_t constant;
};
// Searched both ways and the first match wins, so a speed or a constant must not stand here twice.
constexpr SpeedRow kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},         {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},         {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},       {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},   {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

// Errors after which the descriptor is of no more use; the callers report them as Gone, other
// errors as Failed.
bool IsGoneError(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF || error == EPIPE;
}

Status FromErrno(int error) { return IsGoneError(error) ? Status::Gone : Status::Failed; }

// ---- simulated lines

struct Lines {
    bool dtr = false;
    bool carrier = false;
    // Ports of this process on the device; the close that brings it to 0 drops DTR.
    int openPorts = 0;
    int carrierReads = 0;
    simulated::DtrListener listener;
};

// The mutex guards the map and the fields of its entries. An entry is made by the first operator[]
// on its device, with both lines low.
struct LineTable {
    std::mutex lock;
    std::map<dev_t, Lines> lines;
};

LineTable& TheLines() {
    static LineTable* table = new LineTable;  // outlives every port, also at process exit
    return *table;
}

// Takes st_rdev, the number of the device itself; st_dev would be that of the file system holding
// the node, the same for many terminals.
bool DeviceOfPath(const std::string& path, dev_t* device) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    *device = st.st_rdev;
    return true;
}

// The listener is copied under the lock and called after its release, so it may itself call
// SetCarrier or Dtr; with the mutex still held that would deadlock.
void SetSimulatedDtr(dev_t device, bool high) {
    simulated::DtrListener listener;
    {
        LineTable& t = TheLines();
        std::lock_guard<std::mutex> lock(t.lock);
        Lines& l = t.lines[device];
        // Setting the level it already has tells the listener nothing.
        if (l.dtr == high) return;
        l.dtr = high;
        listener = l.listener;
    }
    if (listener) listener(high);
}

// A passed deadline gives 0, because poll takes a negative time as a wait without end. Parts of a
// millisecond are cut off: 0.9 ms left gives 0.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// B0, the hang-up speed, is not in the table, so 0 is free to mean "no such speed".
unsigned SpeedConstant(std::uint32_t bitsPerSecond) {
    for (const SpeedRow& row : kSpeeds)
        if (row.bps == bitsPerSecond) return row.constant;
    return 0;
}

std::uint32_t SpeedOfConstant(unsigned constant) {
    for (const SpeedRow& row : kSpeeds)
        if (row.constant == constant) return row.bps;
    return 0;
}

std::unique_ptr<Port> Port::Open(const std::string& path, int* error) {
    int ignored = 0;
    if (!error) error = &ignored;
    // O_NONBLOCK keeps open from waiting for a carrier, and later makes a full output buffer
    // answer EAGAIN, so that all waiting happens in poll with its deadline.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    if (!isatty(fd)) {
        close(fd);
        *error = ENOTTY;
        return nullptr;
    }
    // The lock belongs to this open of the device, so a second Open in the same process is refused
    // as well. It goes away when the descriptor is closed.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK ? EBUSY : errno;
        close(fd);
        return nullptr;
    }
    ioctl(fd, TIOCEXCL);
    return Adopt(fd, error);
}

// Owns fd from the call on: each failure below closes it, so the caller must not close it again.
std::unique_ptr<Port> Port::Adopt(int fd, int* error) {
    int ignored = 0;
    if (!error) error = &ignored;
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !isatty(fd)) {
        *error = fd < 0 ? EBADF : ENOTTY;
        if (fd >= 0) close(fd);
        return nullptr;
    }
    const int cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancelFd < 0) {
        *error = errno;
        close(fd);
        return nullptr;
    }
    int bits = 0;
    // ENOTTY or EINVAL means that the terminal has no modem lines. With another error, such as
    // EIO, the port counts as a real one and later calls report the error themselves.
    const bool simulated = ioctl(fd, TIOCMGET, &bits) != 0 && (errno == ENOTTY || errno == EINVAL);
    if (simulated) {
        LineTable& t = TheLines();
        std::lock_guard<std::mutex> lock(t.lock);
        ++t.lines[st.st_rdev].openPorts;
    }
    return std::unique_ptr<Port>(new Port(fd, cancelFd, st.st_rdev, simulated));
}

Port::Port(int fd, int cancelFd, dev_t device, bool simulated)
    : m_fd(fd), m_cancelFd(cancelFd), m_device(device), m_simulated(simulated) {}

Port::~Port() {
    // The exclusive mark sits on the terminal, not on the descriptor, so it is lifted while the
    // descriptor is still open; otherwise it could stay on a terminal that someone else keeps
    // open.
    ioctl(m_fd, TIOCNXCL);
    close(m_fd);
    close(m_cancelFd);
    if (m_simulated) {
        bool last = false;
        {
            LineTable& t = TheLines();
            std::lock_guard<std::mutex> lock(t.lock);
            // Of two ports on a device the first close counts 2 to 1 and leaves DTR alone, the
            // second 1 to 0 and drops it. The drop waits until this block has released the lock,
            // which SetSimulatedDtr takes again.
            last = --t.lines[m_device].openPorts <= 0;
        }
        // As a real port's last close drops DTR (HUPCL).
        if (last) SetSimulatedDtr(m_device, false);
    }
}

// Changes the settings read from the device instead of building new ones, which is how a speed of
// 0 keeps the current speed.
Status Port::Apply(std::uint32_t speed, bool hardwareFlow, int* error, ApplyStep* failedStep) {
    int ignored = 0;
    if (!error) error = &ignored;
    ApplyStep step = ApplyStep::None;
    if (!failedStep) failedStep = &step;
    *failedStep = ApplyStep::None;
    termios t{};
    if (tcgetattr(m_fd, &t) != 0) {
        *error = errno;
        *failedStep = ApplyStep::GetState;
        return FromErrno(*error);
    }
    cfmakeraw(&t);
    t.c_cflag |= CS8 | CREAD | CLOCAL | HUPCL;
    if (hardwareFlow)
        t.c_cflag |= CRTSCTS;
    else
        t.c_cflag &= ~CRTSCTS;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With both at 0 a read returns at once with what is there; the waiting is left to poll.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (speed != 0) {
        const speed_t constant = SpeedConstant(speed);
        // Refused before tcsetattr, so the device keeps its old settings.
        if (constant == 0) {
            *error = EINVAL;
            *failedStep = ApplyStep::SetState;
            return Status::Failed;
        }
        cfsetispeed(&t, constant);
        cfsetospeed(&t, constant);
    }
    if (tcsetattr(m_fd, TCSANOW, &t) != 0) {
        *error = errno;
        *failedStep = ApplyStep::SetState;
        return FromErrno(*error);
    }
    return Status::Ok;
}

Status Port::Purge(int* error) {
    if (tcflush(m_fd, TCIOFLUSH) == 0) return Status::Ok;
    if (error) *error = errno;
    return FromErrno(errno);
}

Status Port::BytesPending(std::uint32_t* count, int* error) {
    int n = 0;
    if (ioctl(m_fd, FIONREAD, &n) != 0) {
        if (error) *error = errno;
        return FromErrno(errno);
    }
    if (count) *count = n < 0 ? 0u : static_cast<std::uint32_t>(n);
    return Status::Ok;
}

// On simulated lines the listener runs on this thread before the call returns, so the carrier may
// already have changed by then. On real ones TIOCMBIS and TIOCMBIC touch DTR alone and leave RTS
// as it is.
Status Port::SetDtr(bool on, int* error) {
    if (m_simulated) {
        SetSimulatedDtr(m_device, on);
        return Status::Ok;
    }
    int bits = TIOCM_DTR;
    if (ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return Status::Ok;
    if (error) *error = errno;
    if (errno == ENOTTY || errno == EINVAL) return Status::Unsupported;
    return FromErrno(errno);
}

Status Port::Carrier(bool* on, int* error) {
    if (m_simulated) {
        LineTable& t = TheLines();
        std::lock_guard<std::mutex> lock(t.lock);
        Lines& lines = t.lines[m_device];
        // Counted under the same lock as the carrier is read: a far end that takes the count after
        // SetCarrier and sees it go from 4 to 5 knows that the new level was read.
        ++lines.carrierReads;
        if (on) *on = lines.carrier;
        return Status::Ok;
    }
    int bits = 0;
    if (ioctl(m_fd, TIOCMGET, &bits) != 0) {
        if (error) *error = errno;
        if (errno == ENOTTY || errno == EINVAL) return Status::Unsupported;
        return FromErrno(errno);
    }
    if (on) *on = (bits & TIOCM_CAR) != 0;
    return Status::Ok;
}

Status Port::Read(void* buffer, std::size_t size, std::uint32_t timeoutMs, std::size_t* count, int* error) {
    int ignored = 0;
    if (!error) error = &ignored;
    std::size_t none = 0;
    if (!count) count = &none;
    *count = 0;
    // One deadline for all rounds: with 500 ms, a signal after 200 ms leaves 300 ms for the next
    // poll.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_cancelFd, POLLIN, 0}};
        const int r = poll(p, 2, RemainingMs(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            return Status::Failed;
        }
        // Tested before the input, so a cancelled port answers Cancelled even when bytes are
        // waiting.
        if (p[1].revents) return Status::Cancelled;
        if (r == 0) return Status::TimedOut;
        if (p[0].revents & POLLNVAL) {
            *error = EBADF;
            return Status::Gone;
        }
        // A hang-up flag is not tested before this: the read itself delivers bytes or reports the
        // end.
        const ssize_t n = read(m_fd, buffer, size);
        if (n > 0) {
            *count = static_cast<std::size_t>(n);
            return Status::Ok;
        }
        // With VMIN at 0 an idle line can also read as 0 bytes, so this test relies on poll having
        // just reported the device ready.
        if (n == 0) {  // end of file: the line hung up
            *error = EIO;
            return Status::Gone;
        }
        if (errno == EINTR || errno == EAGAIN) {
            // Keeps a device that polls as ready but has nothing to read from holding the loop
            // past the deadline.
            if (RemainingMs(deadline) == 0) return Status::TimedOut;
            continue;
        }
        *error = errno;
        return FromErrno(errno);
    }
}

Status Port::Write(const void* data, std::size_t size, std::uint32_t timeoutMs, std::size_t* written,
                   int* error) {
    int ignored = 0;
    if (!error) error = &ignored;
    std::size_t none = 0;
    if (!written) written = &none;
    *written = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    {
        // The loop below writes before it polls, so without this look a cancelled port would still
        // send.
        pollfd c{m_cancelFd, POLLIN, 0};
        if (poll(&c, 1, 0) > 0) return Status::Cancelled;
    }
    while (*written < size) {
        // The device may take only a part: of 10 bytes it takes 6, and the next round offers the 4
        // from offset 6.
        const ssize_t n = write(m_fd, bytes + *written, size - *written);
        if (n > 0) {
            *written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            *error = errno;
            return FromErrno(errno);
        }
        // Looked at only after a write found no room, so a time-out of 0 still sends what fits.
        const int left = RemainingMs(deadline);
        if (left == 0) return Status::TimedOut;
        pollfd p[2] = {{m_fd, POLLOUT, 0}, {m_cancelFd, POLLIN, 0}};
        const int r = poll(p, 2, left);
        if (r < 0 && errno != EINTR) {
            *error = errno;
            return Status::Failed;
        }
        if (r > 0 && p[1].revents) return Status::Cancelled;
        if (r > 0 && (p[0].revents & POLLNVAL)) {
            *error = EBADF;
            return Status::Gone;
        }
    }
    return Status::Ok;
}

void Port::Cancel() {
    const std::uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable and the port stays cancelled. A write could
    // fail only with the counter full, and then it is readable anyway.
    [[maybe_unused]] const ssize_t n = write(m_cancelFd, &one, sizeof one);
}

namespace simulated {

bool SetCarrier(const std::string& devicePath, bool on) {
    dev_t device{};
    if (!DeviceOfPath(devicePath, &device)) return false;
    LineTable& t = TheLines();
    std::lock_guard<std::mutex> lock(t.lock);
    t.lines[device].carrier = on;
    return true;
}

int Dtr(const std::string& devicePath) {
    dev_t device{};
    if (!DeviceOfPath(devicePath, &device)) return -1;
    LineTable& t = TheLines();
    std::lock_guard<std::mutex> lock(t.lock);
    // Uses find, so that asking makes no entry.
    auto it = t.lines.find(device);
    return it != t.lines.end() && it->second.dtr ? 1 : 0;
}

bool SetDtrListener(const std::string& devicePath, DtrListener listener) {
    dev_t device{};
    if (!DeviceOfPath(devicePath, &device)) return false;
    LineTable& t = TheLines();
    std::lock_guard<std::mutex> lock(t.lock);
    // The listener is not told the present level, only later changes. A change under way on
    // another thread may still call the old listener after this returns.
    t.lines[device].listener = std::move(listener);
    return true;
}

int CarrierReads(const std::string& devicePath) {
    dev_t device{};
    if (!DeviceOfPath(devicePath, &device)) return 0;
    LineTable& t = TheLines();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.lines.find(device);
    return it == t.lines.end() ? 0 : it->second.carrierReads;
}

// Finds the device through its path, so it must be called while the path still exists.
void Forget(const std::string& devicePath) {
    dev_t device{};
    if (!DeviceOfPath(devicePath, &device)) return;
    LineTable& t = TheLines();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.lines.find(device);
    if (it == t.lines.end()) return;
    // With ports open the entry has to stay for their count: the destructor would otherwise make a
    // new one at 0 and count it down to -1.
    if (it->second.openPorts > 0) {
        it->second.carrier = false;
        it->second.listener = nullptr;
    } else {
        t.lines.erase(it);
    }
}

}  // namespace simulated

}  // namespace pf::serial
