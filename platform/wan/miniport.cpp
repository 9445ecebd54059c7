/*
 * Runs each line as a pseudo-terminal pair and moves PPP frames between it and the engine. Inbound
 * bytes are read and decoded on a thread of the line's own, which queues whole frames and calls
 * dataReady; ReadConfig then hands them out one per call. Outbound frames come through
 * WriteConfig, which checks the header, then encodes and writes on the calling thread. A codec
 * factory has to be installed before Open, which takes one codec for each direction. Sending has
 * its own lock, so a slow write does not hold up the receive queue.
 */
#include "platform/wan/miniport.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/kernel/thread.h"
#include "platform/kernel/waitable.h"
#include "platform/ras/ras_settings.h"

namespace pf::wan {
namespace {

// How long a frame may wait for room in the pty before the write counts as failed.
constexpr int kWriteTimeoutMs = 2000;

std::mutex g_factoryLock;
FrameCodecFactory g_factory;
// -1 leaves the answer to the environment and detection; 0 and 1 override both.
std::atomic<int> g_presence{-1};

std::unique_ptr<FrameCodec> MakeCodec() {
    std::lock_guard<std::mutex> lock(g_factoryLock);
    // The factory runs under g_factoryLock, so it must not install or query the factory itself.
    return g_factory ? g_factory() : nullptr;
}

// Copied bytewise because the block may lie at any alignment in a caller's buffer; the word is in
// host byte order.
void PutWord(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, 4); }
std::uint32_t GetWord(const std::uint8_t* at) {
    std::uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    // The -1 makes a second call on the same variable do nothing, so a reused descriptor number is
    // not closed by mistake.
    fd = -1;
}

// Writes all bytes to a non-blocking descriptor within the time limit.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    // One deadline covers the whole buffer, however many partial writes it takes. When the result
    // is false, some of the bytes may already have gone out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // Sleeps until the pty has room or the remaining time is over; either way the loop tries
        // the write again before it gives up.
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
    return true;
}

}  // namespace

void SetFrameCodecFactory(FrameCodecFactory factory) {
    std::lock_guard<std::mutex> lock(g_factoryLock);
    g_factory = std::move(factory);
}

bool HasFrameCodecFactory() {
    std::lock_guard<std::mutex> lock(g_factoryLock);
    return static_cast<bool>(g_factory);
}

bool MiniportPresent() {
    const int forced = g_presence.load();
    if (forced >= 0) return forced != 0;
    if (const char* setting = std::getenv("MIV_WAN_MINIPORT"); setting && *setting) {
        if (!strcasecmp(setting, "0") || !strcasecmp(setting, "off")) return false;
        if (!strcasecmp(setting, "1") || !strcasecmp(setting, "on")) return true;
    }
    return pf::ras::DialupClientAvailable();
}

// Reduces the argument to the three values in use: -5 becomes -1 and 7 becomes 1.
void SetMiniportPresenceForTest(int presence) { g_presence.store(presence < 0 ? -1 : (presence ? 1 : 0)); }

std::string LineName(unsigned index) { return std::string(kMiniportName) + " " + std::to_string(index + 1); }

int LineIndexOfDevice(std::string_view deviceName) {
    for (unsigned i = 0; i < kLineCount; ++i) {
        const std::string name = LineName(i);
        // The lengths must match first, or "WAN Miniport (QEV) 12" would pass for line index 0.
        // The view need not end in a null, hence the bounded comparison.
        if (name.size() == deviceName.size() && !strncasecmp(name.data(), deviceName.data(), name.size()))
            return static_cast<int>(i);
    }
    return -1;
}

// Shared between the line and its reader thread, so it lives until both have let go. Where locks
// are nested, the order is openClose, writeLock, lock; taking them the other way round could
// deadlock.
struct MiniportLine::State {
    std::mutex openClose;  // one Open or Close at a time

    mutable std::mutex lock;  // what follows, up to writeLock
    bool open = false;
    int master = -1;  // our end of the pty (non-blocking)
    int keeper = -1;  // the other end, held so that the line never hangs up between dials
    int stopFd = -1;  // eventfd that ends the reader
    std::string peerPath;
    std::deque<std::vector<std::uint8_t>> queue;
    std::uint8_t config[kConfigSize] = {};
    std::function<void()> dataReady;
    std::unique_ptr<FrameCodec> rxCodec;  // the reader's alone

    std::mutex writeLock;  // one frame on the wire at a time
    std::unique_ptr<FrameCodec> txCodec;
    // Scratch space for the encoded frame, under writeLock; it is kept between frames to reuse its
    // memory.
    std::vector<std::uint8_t> txBytes;

    std::unique_ptr<Thread> reader;

    // Atomic, so the reader and senders can count, and Stats can read, without taking a lock.
    std::atomic<std::uint64_t> received{0}, sent{0}, dropped{0}, bad{0};

    void ReaderLoop();
};

MiniportLine::MiniportLine(unsigned index) : m_index(index), m_state(std::make_shared<State>()) {}

MiniportLine::~MiniportLine() { Close(); }

int MiniportLine::Open(std::function<void()> dataReady) {
    State& s = *m_state;
    std::lock_guard<std::mutex> oc(s.openClose);
    {
        std::lock_guard<std::mutex> lock(s.lock);
        if (s.open) return EBUSY;
    }
    if (!MiniportPresent()) return ENODEV;
    // Made before any descriptor exists, so this failure has nothing to undo. Two are needed
    // because the reader decodes while another thread may be encoding.
    auto rx = MakeCodec();
    auto tx = MakeCodec();
    if (!rx || !tx) return ENODEV;

    // Non-blocking, so that WriteAll can limit its wait and the reader cannot get stuck in read,
    // where stopFd would not reach it.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master < 0) return errno;
    char name[128];
    // The far end is the user's alone (a stock devpts lets group tty write to it), made so while
    // it is still locked, before anyone can open it.
    if (grantpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0 || chmod(name, 0600) != 0 ||
        unlockpt(master) != 0) {
        // Saved before close can change errno. EIO replaces a 0, which the caller would take for
        // success.
        const int e = errno;
        close(master);
        return e ? e : EIO;
    }
    int keeper = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (keeper < 0) {
        const int e = errno;
        close(master);
        return e;
    }
    // Raw on the far side: no echo of our frames back to us, no line editing, no flow control.
    termios tio{};
    if (tcgetattr(keeper, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(keeper, TCSANOW, &tio);
    }
    int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) {
        const int e = errno;
        close(keeper);
        close(master);
        return e;
    }

    {
        std::lock_guard<std::mutex> lock(s.lock);
        s.master = master;
        s.keeper = keeper;
        s.stopFd = stopFd;
        s.peerPath = name;
        s.queue.clear();
        std::memset(s.config, 0, sizeof s.config);
        // For line index 1 the four words of the block are kConfigMagic, 1, 1 and 0.
        PutWord(s.config, kConfigMagic);
        PutWord(s.config + 4, 1);
        PutWord(s.config + 8, m_index);
        s.dataReady = std::move(dataReady);
        s.rxCodec = std::move(rx);
        s.open = true;
        // The counters restart here and not in Close, so the figures of the last session can still
        // be read once the line is closed.
        s.received = 0;
        s.sent = 0;
        s.dropped = 0;
        s.bad = 0;
    }
    {
        std::lock_guard<std::mutex> w(s.writeLock);
        s.txCodec = std::move(tx);
    }
    s.reader = std::make_unique<Thread>();
    int error = 0;
    std::shared_ptr<State> keep = m_state;
    // Started only after the state is filled in, since ReaderLoop copies the descriptors, codec
    // and callback once, at its start. The captured pointer keeps the state alive for the thread.
    if (!s.reader->Start([keep] { keep->ReaderLoop(); }, &error)) {
        s.reader.reset();
        // Undo under the same locks Close takes.
        std::lock_guard<std::mutex> w(s.writeLock);
        std::lock_guard<std::mutex> lock(s.lock);
        CloseFd(s.master);
        CloseFd(s.keeper);
        CloseFd(s.stopFd);
        s.peerPath.clear();
        s.open = false;
        s.dataReady = nullptr;
        s.rxCodec.reset();
        s.txCodec.reset();
        return error ? error : EAGAIN;
    }
    return 0;
}

// Waits for the reader to end, so dataReady, which runs on that thread, must not call this.
// Closing a closed line does nothing.
void MiniportLine::Close() {
    State& s = *m_state;
    std::lock_guard<std::mutex> oc(s.openClose);
    int stopFd;
    {
        // Held only for the copy: the reader needs this lock to queue a frame, and joining it with
        // the lock held could deadlock.
        std::lock_guard<std::mutex> lock(s.lock);
        if (!s.open) return;
        stopFd = s.stopFd;
    }
    const std::uint64_t one = 1;
    // Nobody reads the eventfd back to zero, so the signal stays and works even if the reader is
    // not yet in poll.
    [[maybe_unused]] ssize_t n = write(stopFd, &one, sizeof one);
    if (s.reader) {
        s.reader->Join(kWaitForever);
        s.reader.reset();
    }
    // Declared ahead of the two guards below, so it is destroyed after they are released: whatever
    // the callback captured is then freed without holding writeLock or lock.
    std::function<void()> oldCallback;
    // Waits for a frame still being written. WriteConfig uses its copy of the master descriptor
    // under this lock, so the descriptor cannot be closed, and its number reused, in the middle of
    // a write.
    std::lock_guard<std::mutex> w(s.writeLock);
    std::lock_guard<std::mutex> lock(s.lock);
    CloseFd(s.master);
    CloseFd(s.keeper);
    CloseFd(s.stopFd);
    s.peerPath.clear();
    s.queue.clear();
    s.open = false;
    oldCallback.swap(s.dataReady);
    s.rxCodec.reset();
    s.txCodec.reset();
}

bool MiniportLine::IsOpen() const {
    std::lock_guard<std::mutex> lock(m_state->lock);
    return m_state->open;
}

void MiniportLine::State::ReaderLoop() {
    int masterFd, stop;
    FrameCodec* codec;
    std::function<void()> notify;
    {
        // One copy is enough: Close joins this thread before it closes the descriptors or frees
        // the codec.
        std::lock_guard<std::mutex> l(lock);
        masterFd = master;
        stop = stopFd;
        codec = rxCodec.get();
        notify = dataReady;
    }
    std::uint8_t buffer[4096];
    for (;;) {
        pollfd p[2] = {{masterFd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the data, so a busy line cannot delay Close.
        if (p[1].revents) return;
        // Hang-up and error also go on to read, whose result decides whether the loop ends.
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(masterFd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // The far side is held open by the keeper, so the pty never hangs up while the line
        // is open; any other end of reading ends the reader instead of spinning on it.
        if (n <= 0) return;
        bool queued = false;
        // One read may bring several frames or only part of one; the codec holds an unfinished
        // frame until later bytes complete it.
        codec->Decode(buffer, static_cast<std::size_t>(n), [&](const std::uint8_t* frame, std::size_t length,
                                                               bool fcsGood) {
            if (!fcsGood) {
                bad.fetch_add(1);
                return;
            }
            if (length == 0 || length > kMaxReceiveFrame) {
                dropped.fetch_add(1);
                return;
            }
            // Taken for each good frame and not around Decode, so ReadConfig can fetch frames
            // while decoding goes on.
            std::lock_guard<std::mutex> l(lock);
            if (queue.size() >= kMaxQueuedFrames) {
                dropped.fetch_add(1);
                return;
            }
            queue.emplace_back(frame, frame + length);
            received.fetch_add(1);
            queued = true;
        });
        // Called once per read and outside the lock, so the callback may use ReadConfig. Three
        // frames in one read give a single call, so the receiver has to go on fetching until
        // lastFrame is set.
        if (queued && notify) notify();
    }
}

ConfigStatus MiniportLine::ReadConfig(std::string_view deviceClass, std::uint8_t* out, std::size_t capacity,
                                      std::size_t* needed, std::size_t* used) {
    State& s = *m_state;
    if (used) *used = 0;
    std::lock_guard<std::mutex> lock(s.lock);
    if (!s.open) return ConfigStatus::NotOpen;
    if (deviceClass == kClassSize) {
        if (needed) *needed = kConfigSize;
        if (capacity < kConfigSize || !out) return ConfigStatus::Ok;
        std::memcpy(out, s.config, kConfigSize);
        if (used) *used = kConfigSize;
        return ConfigStatus::Ok;
    }
    if (deviceClass == kClassGet) {
        // 16 + 24 + 2048 = 2088 bytes, asked for even when the queue is empty or the next frame is
        // short. A caller's buffer of this size therefore fits whatever frame comes next.
        const std::size_t most = kConfigSize + kDataHeaderSize + kMaxReceiveFrame;
        if (needed) *needed = most;
        if (capacity < most || !out) return ConfigStatus::Ok;
        std::memcpy(out, s.config, kConfigSize);
        DataHeader header{};
        header.signature = kDataSignature;
        header.version = kDataVersion;
        header.offset = kDataHeaderSize;
        std::size_t length = 0;
        if (!s.queue.empty()) {
            const std::vector<std::uint8_t>& frame = s.queue.front();
            length = frame.size();
            std::memcpy(out + kConfigSize + kDataHeaderSize, frame.data(), length);
            // The frame is a reference into the queue, so its bytes and length are taken before
            // the pop destroys it.
            s.queue.pop_front();
            header.noFrame = 0;
            header.length = static_cast<std::uint32_t>(length);
        } else {
            header.noFrame = kNoFrameMarker;
        }
        // Worked out after the pop, so it tells whether more frames wait behind this one; it is
        // also 1 when there was none to give.
        header.lastFrame = s.queue.empty() ? 1 : 0;
        std::memcpy(out + kConfigSize, &header, sizeof header);
        // A frame of 100 bytes gives 140; without a frame it is 40, the block and the header
        // alone.
        if (used) *used = kConfigSize + kDataHeaderSize + length;
        return ConfigStatus::Ok;
    }
    return ConfigStatus::UnknownClass;
}

ConfigStatus MiniportLine::WriteConfig(std::string_view deviceClass, const std::uint8_t* data, std::size_t size) {
    State& s = *m_state;
    if (!data) return ConfigStatus::BadData;
    if (deviceClass == kClassSize) {
        std::lock_guard<std::mutex> lock(s.lock);
        if (!s.open) return ConfigStatus::NotOpen;
        if (size != kConfigSize || GetWord(data) != kConfigMagic) return ConfigStatus::BadData;
        std::memcpy(s.config, data, kConfigSize);
        return ConfigStatus::Ok;
    }
    if (deviceClass != kClassSet) return ConfigStatus::UnknownClass;

    // At least 16 + 24 = 40 bytes. The block in front only has its magic checked here; it is not
    // stored, unlike with kClassSize.
    if (size < kConfigSize + kDataHeaderSize || GetWord(data) != kConfigMagic) return ConfigStatus::BadData;
    DataHeader header;
    std::memcpy(&header, data + kConfigSize, sizeof header);
    if (header.signature != kDataSignature) return ConfigStatus::BadData;
    // The engine marks the frames it sends "no frame" (the real miniport accepts that); what
    // counts here is the length.
    if (header.length > kMaxSendFrame) return ConfigStatus::TooLong;
    // Counted from the start of the header, as the offset is. With 140 bytes in all, room is 124,
    // and a frame at offset 24 may have up to 100 bytes. The offset is checked against room first,
    // so the subtraction below cannot wrap around.
    const std::size_t room = size - kConfigSize;
    if (header.offset < kDataHeaderSize || header.offset > room || header.length > room - header.offset)
        return ConfigStatus::BadData;

    // Held through encoding and writing, so two frames never mix on the wire or in txBytes. The
    // state lock covers only the copy of the descriptor, which leaves ReadConfig and the reader
    // free while a write waits for room.
    std::lock_guard<std::mutex> w(s.writeLock);
    int master;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        if (!s.open) return ConfigStatus::NotOpen;
        master = s.master;
    }
    // An empty frame is accepted without sending or counting anything, but only on an open line.
    if (header.length == 0) return ConfigStatus::Ok;
    s.txBytes.clear();
    s.txCodec->Encode(data + kConfigSize + header.offset, header.length, s.txBytes);
    if (!WriteAll(master, s.txBytes.data(), s.txBytes.size())) return ConfigStatus::WriteFailed;
    s.sent.fetch_add(1);
    return ConfigStatus::Ok;
}

std::string MiniportLine::PeerPath() const {
    std::lock_guard<std::mutex> lock(m_state->lock);
    return m_state->peerPath;
}

int MiniportLine::DuplicatePeer() const {
    std::lock_guard<std::mutex> lock(m_state->lock);
    if (m_state->keeper < 0) return -1;
    // The copy gets the lowest free number from 3 up, clear of the standard streams, and is closed
    // on exec.
    return fcntl(m_state->keeper, F_DUPFD_CLOEXEC, 3);
}

LineStats MiniportLine::Stats() const {
    // Each counter is read on its own, so the four need not belong to the same instant while
    // traffic flows.
    LineStats stats;
    stats.framesReceived = m_state->received.load();
    stats.framesSent = m_state->sent.load();
    stats.framesDropped = m_state->dropped.load();
    stats.badFrames = m_state->bad.load();
    return stats;
}

std::size_t MiniportLine::QueuedFrames() const {
    std::lock_guard<std::mutex> lock(m_state->lock);
    return m_state->queue.size();
}

MiniportLine& Line(unsigned index) {
    // Never destroyed: a line may be closed by a thread that runs while the process ends.
    static MiniportLine* lines[kLineCount] = {new MiniportLine(0), new MiniportLine(1)};
    return *lines[index < kLineCount ? index : 0];
}

}  // namespace pf::wan
