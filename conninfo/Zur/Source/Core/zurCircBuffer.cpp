#include "conninfo/Zur/Source/Core/zurCircBuffer.h"

#include <new>
#include <thread>

#include "conninfo/Zur/Source/Core/Win32/zurNamedSemaphoreWin32.h"
#include "conninfo/Zur/Source/Core/zurSharedMem.h"

using namespace ZURRing;

#if defined(__SANITIZE_THREAD__)
#define ZUR_RING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZUR_RING_TSAN 1
#endif
#endif
#ifdef ZUR_RING_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace {
// Two writers of this process may reuse the same bytes one after the other once the reader,
// perhaps in another process, has taken them; the thread sanitizer cannot see that order
// through the other process, so the ring tells it: what a writer published comes before what
// a later writer claims.
void RingPublished(void* ring) {
#ifdef ZUR_RING_TSAN
    __tsan_release(ring);
#else
    (void)ring;
#endif
}
void RingClaimed(void* ring) {
#ifdef ZUR_RING_TSAN
    __tsan_acquire(ring);
#else
    (void)ring;
#endif
}
}  // namespace

ZURCircBuffer::ZURCircBuffer() = default;

ZURCircBuffer::~ZURCircBuffer() {
    if (mReadSem) {
        // A ring that this side closed before may already be offered to the next client: its
        // header and semaphore are the daemon's again and are not written any more.
        SetClosed(1);
        // Only for a reader of this side that still waits (the close woke one).
        if (mReaders.load() > 0) mReadSem->Signal(1);
        if (mReaders.load() > 0) mReadersLeft.WaitForSignal(100);
        if (mWriters.load() > 0) mWritersLeft.WaitForSignal(100);
    }
    delete mReadSem;
    delete mShared;
    mReadersLeft.Close();
    mWritersLeft.Close();
}

std::uint32_t* ZURCircBuffer::Word(std::uint32_t offset) { return mShared ? mShared->WordAt(offset) : nullptr; }

std::uint32_t ZURCircBuffer::Load(std::uint32_t offset) {
    std::uint32_t* p = Word(offset);
    return p ? std::atomic_ref<std::uint32_t>(*p).load() : 0;
}

ZURResult ZURCircBuffer::OpenSharedBuffer(const char* name) {
    mName = name;
    mClosedHere.store(false);
    delete mShared;
    delete mReadSem;
    mReadSem = nullptr;
    mBuf = nullptr;
    mShared = new (std::nothrow) ZURSharedMem;
    if (!mShared) {
        ZURLOG(DiagWarning, "ZURCircBuffer::OpenSharedBuffer", "ZURCircBuffer::OpenSharedBuffer(%s) couldn't allocate ZURSharedMem\n", name);
        return ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
    }
    const ZURResult r = mShared->Open(name);
    if (ZURFailed(r)) {
        ZURLOG(DiagWarning, "ZURCircBuffer::OpenSharedBuffer", "ZURCircBuffer::OpenSharedBuffer(%s) couldn't open ZURSharedMem\n", name);
        return r;
    }
    mBuf = mShared->GetUserPointer();
    if (mBuf) {
        // A ring whose layout does not fit its mapping is not usable: its positions would
        // divide by zero or reach outside the data area.
        std::uint16_t dataOffset = 0;
        mShared->ReadAt(DataOffset, 2, &dataOffset);
        const std::uint32_t capacity = Load(Capacity);
        const std::uint32_t user = mShared->GetUserSize();
        if (user < HeaderSize || capacity < 2 || dataOffset < HeaderSize ||
            static_cast<std::uint64_t>(dataOffset) + capacity > user) {
            ZURLOG(DiagWarning, "ZURCircBuffer::OpenSharedBuffer",
                   "ZURCircBuffer::OpenSharedBuffer(%s) ring layout does not fit (offset %u, capacity %u, size %u)", name,
                   static_cast<unsigned>(dataOffset), capacity, user);
            mBuf = nullptr;
        } else {
            mDataOffset = dataOffset;
            mCapacity = capacity;
        }
    }
    mReadSem = new (std::nothrow) ZURNamedSemaphore(name);
    if (!mReadSem) return ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
    return 0;
}

bool ZURCircBuffer::IsValid() {
    if (!mReadSem) {
        ZURLOG(DiagWarning, "ZURCircBuffer::IsValid", "ZURCircBuffer::IsValid() mReadSem was NULL\n");
        return false;
    }
    if (!mBuf) {
        ZURLOG(DiagWarning, "ZURCircBuffer::IsValid", "ZURCircBuffer::IsValid() mBuf = was NULL\n");
        return false;
    }
    return true;
}

bool ZURCircBuffer::IsBroken() const {
    return (mShared && mShared->IsBroken()) || (mReadSem && mReadSem->IsBroken());
}

std::uint32_t ZURCircBuffer::IsClosed() {
    if (!mBuf || mClosedHere.load() || IsBroken()) return 1;
    std::uint32_t* p = Word(Closed);
    return p ? std::atomic_ref<std::uint32_t>(*p).load() : 1;
}

void ZURCircBuffer::SetClosed(std::uint32_t flag) {
    // Closed once: the reader thread, the process watch and the destructor all close, and a
    // later close would mark a ring that the daemon has reset for the next client.
    if (flag && mClosedHere.exchange(true)) return;
    if (!flag) mClosedHere.store(false);
    if (mBuf) {
        if (std::uint32_t* p = Word(Closed)) std::atomic_ref<std::uint32_t>(*p).store(flag);
    }
    if (flag && mReadSem) mReadSem->Signal(1);
}

std::uint32_t ZURCircBuffer::GetCapacity() { return mBuf ? mCapacity : 0; }

std::uint32_t ZURCircBuffer::GetFreeSpace() {
    if (!mBuf) return 0;
    const std::uint32_t used = Load(ReservedCount) - Load(ReadCount);
    if (used == 0) return mCapacity;
    if (used >= mCapacity) return 0;  // counts that the other side spoilt: no room
    return mCapacity - 1 - used;
}

ZURResult ZURCircBuffer::Write(const void* source, std::uint32_t n) {
    if (!IsValid() || !mShared || !mReadSem) return ZUR_REPORT(ZURResult_InvalidObject, nullptr);
    if (IsClosed()) return ZURResult_OperationCancelled;
    if (n >= mCapacity) return ZUR_REPORT(ZURResult_OutOfMemory, nullptr);
    std::uint32_t* reserved = Word(ReservedCount);
    std::uint32_t* committed = Word(CommittedCount);
    std::uint32_t* read = Word(ReadCount);
    if (!reserved || !committed || !read) return ZUR_REPORT(ZURResult_InvalidObject, nullptr);
    std::atomic_ref<std::uint32_t> reservedRef(*reserved), committedRef(*committed), readRef(*read);

    mWriters.fetch_add(1);
    ZURResult result = 0;
    auto leave = [&] {
        if (mWriters.fetch_sub(1) - 1 <= 0) mWritersLeft.Set();
    };
    // Publish: committed moves to the oldest unfinished write, or to everything claimed.
    auto publish = [&] {
        for (;;) {
            std::uint32_t current = committedRef.load();
            std::uint32_t m = reservedRef.load();
            for (std::uint32_t i = 0; i < SlotCount; ++i) {
                std::uint32_t* s = Word(WriterSlots + 4 * i);
                if (!s) continue;
                const std::uint32_t v = std::atomic_ref<std::uint32_t>(*s).load();
                if (v != FreeSlot && v - current < m - current) m = v;
            }
            // Never backwards: a neighbour may have published further already.
            if (static_cast<std::int32_t>(m - current) <= 0) return;
            if (committedRef.compare_exchange_weak(current, m)) return;
        }
    };
    // Claim: room and the claim are decided together, so two writers never claim one space.
    // The write is registered in a writer slot before its claim, with a value no later than
    // where it will start: a neighbour that publishes meanwhile can never pass it. A closed
    // ring ends the wait (a reader that has gone frees no room); so does a ring whose ten
    // slots stay taken.
    std::uint32_t r0 = 0;
    std::uint32_t* slot = nullptr;
    // A full ring is polled every 10 ms: the reader frees room without telling. The client's
    // writes are small beside the ring, so it is full only while the daemon does not read.
    auto pause = [] { ZURSleep(10); };
    for (;;) {
        if (IsClosed()) {
            leave();
            return ZURResult_OperationCancelled;
        }
        r0 = reservedRef.load();
        const std::uint32_t used = r0 - readRef.load();
        const std::uint32_t room = used == 0 ? mCapacity : used >= mCapacity ? 0 : mCapacity - 1 - used;
        if (room < n) {
            pause();
            continue;
        }
        for (std::uint32_t i = 0; i < SlotCount && !slot; ++i) {
            std::uint32_t* s = Word(WriterSlots + 4 * i);
            std::uint32_t expected = FreeSlot;
            if (s && std::atomic_ref<std::uint32_t>(*s).compare_exchange_strong(expected, r0)) slot = s;
        }
        if (!slot) {
            pause();
            continue;
        }
        if (reservedRef.compare_exchange_strong(r0, r0 + n)) {
            RingClaimed(mBuf);
            break;
        }
        // The slot may have held a neighbour's publication back: publish for it.
        std::atomic_ref<std::uint32_t>(*slot).store(FreeSlot);
        slot = nullptr;
        publish();
    }
    // Copy into the claimed range.
    const auto* bytes = static_cast<const std::uint8_t*>(source);
    std::uint32_t remaining = n;
    std::uint32_t position = r0;
    while (remaining > 0) {
        const std::uint32_t rd = readRef.load() % mCapacity;
        const std::uint32_t wr = position % mCapacity;
        const std::uint32_t room = rd > wr ? rd - wr - 1 : mCapacity - wr;
        const std::uint32_t chunk = room < remaining ? room : remaining;
        if (chunk > 0) {
            mShared->WriteAt(mDataOffset + wr, chunk, bytes);
            position += chunk;
            bytes += chunk;
            remaining -= chunk;
        } else {
            if (IsClosed()) break;
            ZURSleep(10);
        }
    }
    // Unregister.
    if (slot) {
        std::uint32_t expected = r0;
        if (!std::atomic_ref<std::uint32_t>(*slot).compare_exchange_strong(expected, FreeSlot))
            ZUR_REPORT(ZURResult_ObjectBusy, nullptr);
    }
    RingPublished(mBuf);
    publish();
    mReadSem->Signal(1);
    leave();
    // A mapping shrunk under the copy lost the bytes.
    if (IsBroken()) result = ZURResult_OperationCancelled;
    return result;
}

ZURResult ZURCircBuffer::Read(void* destination, std::uint32_t maximum, std::uint32_t* count, std::uint32_t ms) {
    if (count) *count = 0;
    ZURResult result = 0;
    if (!IsValid() || !mReadSem || !mShared) return ZUR_REPORT(ZURResult_InvalidObject, nullptr);
    std::uint32_t* committed = Word(CommittedCount);
    std::uint32_t* read = Word(ReadCount);
    if (!committed || !read) return ZUR_REPORT(ZURResult_InvalidObject, nullptr);
    std::atomic_ref<std::uint32_t> committedRef(*committed), readRef(*read);
    mReaders.fetch_add(1);
    const bool forever = ms == 0xFFFFFFFFu;
    const std::uint32_t start = ZURGetMilliseconds();
    std::uint32_t available = committedRef.load() - readRef.load();
    // Data about to come is taken without a sleep on the semaphore.
    for (int spin = 0; available == 0 && ms != 0 && spin < 200; ++spin) {
        std::this_thread::yield();
        available = committedRef.load() - readRef.load();
    }
    while (available == 0) {
        if (ms == 0) break;
        // A wait that cannot be made (a semaphore without a handle) ends the read: it would
        // fail again at once, every time.
        const ZURResult waited = mReadSem->Wait(ms < 1000 ? ms : 1000);
        if (ZURFailed(waited) && waited != ZURResult_Timeout) {
            result = waited;
            break;
        }
        available = committedRef.load() - readRef.load();
        if (available != 0) break;
        if (IsClosed()) {
            result = ZURResult_OperationCancelled;
            break;
        }
        if (!forever && ZURGetMilliseconds() - start >= ms) {
            result = ZUR_REPORT(ZURResult_Timeout, nullptr);
            break;
        }
    }
    if (available > mCapacity) {
        // More ready than the ring holds: the other side's counts are not to be trusted.
        result = ZUR_REPORT(ZURResult_InvalidObject, nullptr);
        available = 0;
    }
    if (available > 0 && result == 0) {
        std::uint32_t n = maximum < available ? maximum : available;
        auto* out = static_cast<std::uint8_t*>(destination);
        std::uint32_t rd = readRef.load() % mCapacity;
        const std::uint32_t wr = committedRef.load() % mCapacity;
        if ((rd > wr || (rd == wr && available == mCapacity)) && n >= mCapacity - rd) {
            const std::uint32_t first = mCapacity - rd;
            mShared->ReadAt(mDataOffset + rd, first, out);
            readRef.store(readRef.load() + first);
            if (count) *count += first;
            out += first;
            n -= first;
            rd = 0;
        }
        if (n > 0) {
            if (rd + n > mCapacity) n = mCapacity - rd;  // never past the data area
            mShared->ReadAt(mDataOffset + rd, n, out);
            readRef.store(readRef.load() + n);
            if (count) *count += n;
        }
    }
    if (mReaders.fetch_sub(1) - 1 <= 0) mReadersLeft.Set();
    return result;
}
