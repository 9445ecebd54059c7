/*
 * Carries the bytes of a client connection to the daemon through shared memory. ClientConnect
 * opens the connection table, checks who serves it, claims a free entry and opens two circular
 * buffers and a semaphore named after the entry's index; Read and Write then use the buffers until
 * Close gives the entry back. A cookie kept in both the entry and the object shows whether the
 * entry still belongs to this connection. DaemonAlive works apart from this, on a table object of
 * its own.
 */
#include "conninfo/Zur/Daemon/zurIPCSharedMem.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "conninfo/Zur/Source/Core/Win32/zurNamedSemaphoreWin32.h"
#include "conninfo/Zur/Source/Core/Win32/zurThreadWin32.h"
#include "conninfo/Zur/Source/Core/zurCircBuffer.h"
#include "conninfo/Zur/Source/Core/zurSharedMem.h"
#include "platform/ipc/shared_objects.h"

using namespace ZURConnTable;

namespace {
std::atomic<std::uint32_t> g_heartbeatPause{100};

std::uint32_t Load(ZURSharedMem* table, std::uint32_t offset) {
    // Other processes can change these words at the same time, hence atomic_ref. When WordAt gives
    // null the result is 0, which callers cannot tell from a stored 0.
    std::uint32_t* p = table->WordAt(offset);
    return p ? std::atomic_ref<std::uint32_t>(*p).load() : 0;
}
void Store(ZURSharedMem* table, std::uint32_t offset, std::uint32_t value) {
    if (std::uint32_t* p = table->WordAt(offset)) std::atomic_ref<std::uint32_t>(*p).store(value);
}
}  // namespace

void ZURIPCSetHeartbeatPauseForTest(std::uint32_t ms) { g_heartbeatPause.store(ms ? ms : 100); }

ZURIPCSharedMem::ZURIPCSharedMem() = default;

// Does not give the table entry back; for that, Close must come first, while the table is still
// there.
ZURIPCSharedMem::~ZURIPCSharedMem() {
    delete mReadBuffer;
    delete mWriteBuffer;
    delete mConnSem;
    delete mTable;
}

// The two sides cross over: the client's read name is the server's write name. For connection 7 a
// client reads from VekZurIpc07b and writes to VekZurIpc07a. The remainder keeps the number at two
// digits, so the names have a fixed length.
void ZURIPCSharedMem::BuildNames(std::uint32_t connection, std::uint32_t server) {
    std::snprintf(mReadName, sizeof mReadName, "VekZurIpc%02u%s", connection % 100, server ? "a" : "b");
    std::snprintf(mWriteName, sizeof mWriteName, "VekZurIpc%02u%s", connection % 100, server ? "b" : "a");
    std::snprintf(mSemName, sizeof mSemName, "VekZurIpcConnSem%02u", connection % 100);
}

// Tests the full Size, so that the fixed offsets used afterwards lie inside the mapping.
bool ZURIPCSharedMem::TableReachable() { return mTable && mTable->GetUserPointer() && mTable->AccessValid(0, Size); }

bool ZURIPCSharedMem::CookieMatches(const char* function) {
    if (mCookie == 0) return true;
    // The word at offset 4 of an entry holds its owner's cookie. A different value means that the
    // entry has passed to another connection, whose buffers must not be touched.
    if (Load(mTable, Entries + mConnection * EntrySize + 4) == mCookie) return true;
    ZURLOG(DiagWarning, function, "ZURIPCSharedMem::%s shared buffer cookie mismatch!",
           std::strcmp(function, "ZURIPCSharedMem::Read") == 0 ? "Read" : "Write");
    return false;
}

std::uint32_t ZURIPCSharedMem::DaemonAlive() {
    if (!ZURSharedMemExists(Name)) return 0;
    ZURSharedMem table;
    if (ZURFailed(table.Open(Name)) || !table.AccessValid(0, Size)) return 0;
    // Tables from PidVersion on name the daemon's process, so its state can be asked directly.
    // Older ones are judged by whether the heartbeat word moves.
    if (Load(&table, Version) >= PidVersion) {
        const auto pid = static_cast<pid_t>(Load(&table, DaemonPid));
        return ZURIsProcessAlive(pid) == ZURProcessStillActive ? 1 : 0;
    }
    const std::uint32_t sample = Load(&table, Heartbeat);
    // Five pauses of 100 ms by default, so the call can block for about half a second before it
    // reports a standstill. The comparison after the loop catches a beat during the last pause.
    for (int i = 0; i < 5; ++i) {
        if (Load(&table, Heartbeat) != sample) return 1;
        ZURSleep(g_heartbeatPause.load());
    }
    return Load(&table, Heartbeat) != sample ? 1 : 0;
}

void ZURIPCSharedMem::ReleaseEntry() {
    // Once, by whichever thread closes first.
    if (!mClaimed.exchange(false) || !TableReachable()) return;
    const std::uint32_t entry = Entries + mConnection * EntrySize;
    // Another connection may hold the entry by now; without this test its entry would be released.
    if (Load(mTable, entry + 4) == mCookie) {
        std::uint32_t now = 0;
        ZURGetTimeStamp(&now, nullptr);
        // The time is stored before the state, so a process that sees StateReleased finds the time
        // already set.
        Store(mTable, entry + 8, now + ReleaseDelaySeconds);
        // Not StateFree: ClientConnect claims free entries only, so it cannot take this one again
        // straight away.
        Store(mTable, entry, StateReleased);
    }
}

ZURResult ZURIPCSharedMem::ClientConnect() {
    mServer = 0;
    if (!mTable) mTable = new ZURSharedMem;
    ZURResult result = mTable->Open(Name);
    if (ZURFailed(result)) return result;
    if (!TableReachable()) {
        ZURLOG(DiagWarning, "ZURIPCSharedMem::ClientConnect", "ZURIPCSharedMem::ClientConnect connection table unreachable");
        return ZUR_REPORT(ZURResult_GeneralError, nullptr);
    }
    // Who serves the table: the process that holds the daemon's presence name must be the one
    // the table names, and of this user.
    mVerifiedPid = 0;
    pf::ipc::PeerCredentials peer;
    const bool present = pf::ipc::Presence::Probe("Global\\VekZurd", &peer);
    if (present && peer.uid != geteuid()) {
        ZURLOG(DiagWarning, "ZURIPCSharedMem::ClientConnect", "ZURIPCSharedMem::ClientConnect daemon of another user refused");
        return ZUR_REPORT(ZURResult_GeneralError, nullptr);
    }
    if (Load(mTable, Version) >= PidVersion) {
        const auto tablePid = static_cast<pid_t>(Load(mTable, DaemonPid));
        if (present && peer.pid != tablePid) {
            ZURLOG(DiagWarning, "ZURIPCSharedMem::ClientConnect",
                   "ZURIPCSharedMem::ClientConnect table names process %d, daemon is %d", static_cast<int>(tablePid),
                   static_cast<int>(peer.pid));
            return ZUR_REPORT(ZURResult_GeneralError, nullptr);
        }
        // Set after the checks have passed, so a refused daemon leaves mVerifiedPid at 0.
        mVerifiedPid = tablePid;
    } else if (present) {
        // For an older table the process id is taken from the presence probe instead.
        mVerifiedPid = peer.pid;
    }
    std::uint32_t count = Load(mTable, EntryCount);
    // The count lies in shared memory; the cap keeps the loop within MaxEntries whatever it says.
    if (count > MaxEntries) count = MaxEntries;
    std::uint32_t index = count;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t* state = mTable->WordAt(Entries + i * EntrySize);
        // Set anew for each entry, because a failed exchange overwrites it with the state it
        // found. The exchange is atomic, so of several clients competing for an entry one wins and
        // the others move on.
        std::uint32_t expected = StateFree;
        if (state && std::atomic_ref<std::uint32_t>(*state).compare_exchange_strong(expected, StateClaimed)) {
            index = i;
            break;
        }
    }
    if (index == count) {
        result = ZUR_REPORT(ZURResult_ObjectBusy, nullptr);
        ZURLOG(DiagWhisper, "ZURIPCSharedMem::ClientConnect", "ZURIPCSharedMem::ClientConnect daemon busy on %x",
               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
        return result;
    }
    mConnection = index;
    std::uint32_t* counter = mTable->WordAt(CookieCounter);
    // Each claim raises the counter, so a reused entry gets a different cookie: a counter at 41
    // gives cookie 42.
    mCookie = counter ? std::atomic_ref<std::uint32_t>(*counter).fetch_add(1) + 1 : 1;
    const std::uint32_t entry = Entries + index * EntrySize;
    Store(mTable, entry + 4, mCookie);
    Store(mTable, entry + 8, 0);
    // From here on ReleaseEntry has something to give back; the cookie it compares is already in
    // the entry.
    mClaimed.store(true);

    BuildNames(index, 0);
    delete mConnSem;
    mConnSem = new ZURNamedSemaphore(mSemName);
    // A repeated connect on the same object replaces the buffers of the earlier one.
    delete mReadBuffer;
    delete mWriteBuffer;
    mReadBuffer = new ZURCircBuffer;
    mWriteBuffer = new ZURCircBuffer;
    result = mReadBuffer->OpenSharedBuffer(mReadName);
    if (!ZURFailed(result)) result = mWriteBuffer->OpenSharedBuffer(mWriteName);
    if (!ZURFailed(result) && (!mReadBuffer->IsValid() || !mWriteBuffer->IsValid()))
        result = ZUR_REPORT(ZURResult_InvalidObject, nullptr);
    if (!ZURFailed(result)) mConnected.store(1);
    ZURLOG(DiagWhisper, "ZURIPCSharedMem::ClientConnect", "ZURIPCSharedMem::ClientConnect using connNum %d on %x",
           static_cast<int>(index), static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
    // Signalled after the buffers have been tried, also when they failed to open.
    mConnSem->Signal(1);
    if (ZURFailed(result)) {
        // A connection that did not come up gives its entry back, so that retries do not use
        // up the table.
        ReleaseEntry();
        // Cleared after ReleaseEntry, which needs the cookie to recognise the entry.
        mCookie = 0;
    }
    return result;
}

bool ZURIPCSharedMem::IsBroken() const {
    return (mTable && mTable->IsBroken()) || (mReadBuffer && mReadBuffer->IsBroken()) ||
           (mWriteBuffer && mWriteBuffer->IsBroken()) || (mConnSem && mConnSem->IsBroken());
}

// Turns damage to a shared block into the end of the connection: the caller gets
// ZURResult_DaemonUnavailable in place of the original error.
ZURResult ZURIPCSharedMem::LostBlock(const char* function) {
    ZURLOG(DiagWarning, function, "%s: a shared block of connection %d was shrunk under it", function,
           static_cast<int>(mConnection));
    Close();
    return ZUR_REPORT(ZURResult_DaemonUnavailable, nullptr);
}

ZURResult ZURIPCSharedMem::Read(void* buffer, std::uint32_t* length, std::uint32_t firstMs, std::uint32_t restMs) {
    const std::uint32_t wanted = *length;
    if (buffer && wanted) std::memset(buffer, 0, wanted);
    if (!TableReachable()) {
        if (IsBroken()) return LostBlock("ZURIPCSharedMem::Read");
        ZURLOG(DiagWarning, "ZURIPCSharedMem::Read", "Attempt use an invalid connection table");
        return ZUR_REPORT(ZURResult_GeneralError, nullptr);
    }
    if (!CookieMatches("ZURIPCSharedMem::Read")) return ZUR_REPORT(ZURResult_InvalidObject, nullptr);
    if (!mReadBuffer) return ZUR_REPORT(ZURResult_InvalidObject, nullptr);
    std::uint32_t got = 0;
    ZURResult result = 0;
    const std::uint32_t start = ZURGetMilliseconds();
    std::uint32_t firstAt = start;
    while (got < wanted) {
        // Before the first byte, firstMs counts from the start of the call; after it, restMs
        // counts from the arrival of the first bytes, not the latest, so a slow trickle does not
        // extend it. With restMs 10000 and 4000 ms gone, the next wait is at most 6000.
        const std::uint32_t limit = got == 0 ? firstMs : restMs;
        std::uint32_t wait = 0xFFFFFFFFu;
        if (limit != 0xFFFFFFFFu) {
            // Unsigned subtraction stays right when the millisecond counter wraps: from 0xFFFFFFF0
            // to 0x10 is 32 ms.
            const std::uint32_t since = ZURGetMilliseconds() - (got == 0 ? start : firstAt);
            if (since >= limit) {
                result = ZUR_REPORT(ZURResult_Timeout, nullptr);
                break;
            }
            wait = limit - since;
        }
        std::uint32_t n = 0;
        result = mReadBuffer->Read(static_cast<std::uint8_t*>(buffer) + got, wanted - got, &n, wait);
        if (ZURFailed(result)) break;
        if (got == 0 && n > 0) firstAt = ZURGetMilliseconds();
        got += n;
    }
    ZURLOG(DiagFull, "ZURIPCSharedMem::Read", "ZURIPCSharedMem::Read got %d bytes (result %x) on %x", static_cast<int>(got),
           result, static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
    // Asked again after a failure, because a block can shrink while the read is under way.
    if (ZURFailed(result) && IsBroken()) return LostBlock("ZURIPCSharedMem::Read");
    // On failure length keeps the size asked for, so it does not tell how much arrived.
    if (!ZURFailed(result)) *length = got;
    return result;
}

ZURResult ZURIPCSharedMem::Write(const void* buffer, std::uint32_t length) {
    if (!TableReachable()) {
        if (IsBroken()) return LostBlock("ZURIPCSharedMem::Write");
        ZURLOG(DiagWarning, "ZURIPCSharedMem::Write", "Attempt use an invalid connection table");
        return ZUR_REPORT(ZURResult_GeneralError, nullptr);
    }
    if (!CookieMatches("ZURIPCSharedMem::Write")) return ZURResult_InvalidObject;
    if (!mWriteBuffer) return ZUR_REPORT(ZURResult_InvalidObject, nullptr);
    const ZURResult result = mWriteBuffer->Write(buffer, length);
    ZURLOG(DiagFull, "ZURIPCSharedMem::Write", "ZURIPCSharedMem::Write wrote %d bytes (result %x) on %x",
           static_cast<int>(length), result, static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
    if (ZURFailed(result) && IsBroken()) return LostBlock("ZURIPCSharedMem::Write");
    return result;
}

ZURResult ZURIPCSharedMem::Close() {
    ZURLOG(DiagWhisper, "ZURIPCSharedMem::Close", "ZURIPCSharedMem::Close on %x",
           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
    // Both buffers are marked closed before the entry goes back. They stay allocated until the
    // destructor or a new connect, so a thread still inside Read or Write keeps valid pointers.
    if (mReadBuffer) mReadBuffer->SetClosed(1);
    if (mWriteBuffer) mWriteBuffer->SetClosed(1);
    // A second Close changes nothing in the table, since mClaimed is already false.
    ReleaseEntry();
    mConnected.store(0);
    return 0;
}
