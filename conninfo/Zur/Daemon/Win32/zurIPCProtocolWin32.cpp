/*
 * Finds the daemon process or launches it, connects to it through shared memory and notices when
 * it goes. Open polls until the daemon shows itself and accepts a connection, relaunching it at
 * intervals; afterwards Read, Write and Close hand over to the shared memory object. WatchDaemon
 * starts a thread that waits for the daemon to end, then marks the protocol dead and closes it, so
 * that later reads and writes fail at once. The launch flags are shared by the whole process, and
 * a tracker of live protocol objects lets entry points turn away unregistered ones.
 */
#include "conninfo/Zur/Daemon/Win32/zurIPCProtocolWin32.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "conninfo/Zur/Daemon/zurIPCSharedMem.h"
#include "conninfo/Zur/Source/Core/Win32/zurUtilsWin32.h"
#include "conninfo/Zur/Source/Core/zurObjectTracker.h"
#include "platform/ipc/process.h"
#include "platform/ipc/shared_objects.h"
#include "platform/loader/trusted_library.h"

namespace {

// Never deleted, so a protocol destroyed during process exit can still unregister itself.
ZURObjectTracker& ProtocolTracker() {
    static auto* tracker = new ZURObjectTracker;  // lives as long as the process
    return *tracker;
}

// Set while a launched daemon is awaited, so that another Open in this process waits for it too
// instead of starting its own.
std::atomic<std::uint32_t> g_launchPending{0};
// Chooses the launch argument: 0 gives "-start", 1 gives "-app".
std::atomic<std::uint32_t> g_relaunch{0};
std::atomic<std::uint32_t> g_pollPause{500};
constexpr int kTries = 240;

// The name alone is not enough: its holder must run under this process's effective user, so
// another user's daemon does not count. The uid is read only after a successful probe.
bool DaemonPresence(pf::ipc::PeerCredentials* peer) {
    return pf::ipc::Presence::Probe("Global\\VekZurd", peer) && peer->uid == geteuid();
}

}  // namespace

void ZURIPCSetPollPauseForTest(std::uint32_t ms) { g_pollPause.store(ms ? ms : 500); }
void ZURIPCResetLaunchStateForTest() {
    g_launchPending.store(0);
    g_relaunch.store(0);
}

bool ZURIPCProtocol::IsValidProtocol(ZURIPCProtocol* protocol) {
    return protocol && ProtocolTracker().Contains(protocol);
}

ZURIPCProtocol::ZURIPCProtocol() : mSharedMem(new ZURIPCSharedMem) { ProtocolTracker().AddObject(this); }

// The watch goes first because its thread calls SetRemoteIsAlive and Close, which need both the
// shared memory and the tracker entry.
ZURIPCProtocol::~ZURIPCProtocol() {
    if (mWatch) {
        mWatch->Cancel(10000);
        delete mWatch;
        mWatch = nullptr;
    }
    delete mSharedMem;
    mSharedMem = nullptr;
    ProtocolTracker().RemoveObject(this);
}

// Tries the presence name first and falls back to the shared memory's own test, so either sign is
// enough.
std::uint32_t ZURIPCProtocol::DaemonIsRunning() {
    pf::ipc::PeerCredentials peer;
    if (DaemonPresence(&peer)) {
        ZURLOG(DiagFull, "ZURIPCProtocol::DaemonIsRunning", "Daemon is running = 1 (event method)");
        return 1;
    }
    const std::uint32_t alive = ZURIPCSharedMem::DaemonAlive();
    ZURLOG(DiagWhisper, "ZURIPCProtocol::DaemonIsRunning", "Daemon is running = %d (s method)", static_cast<int>(alive));
    return alive;
}

ZURResult ZURIPCProtocol::LaunchDaemon(const char* path) {
    if (!path || !*path) return ZUR_REPORT(ZURResult_InvalidConfiguration, nullptr);
    // A length equal to ZUR_MAX_PATH is refused as well, since the terminating zero needs a byte.
    if (std::strlen(path) >= ZUR_MAX_PATH) return ZUR_REPORT(ZURResult_InvalidConfiguration, "Daemon path too long");
    // Cleared before the attempt, so a failed launch does not leave an earlier pid behind.
    mLaunchedPid = 0;
    pid_t pid = 0;
    // The daemon runs as the user: only a program that nobody but root and the user can change,
    // and the very file that was checked.
    if (!pf::loader::StartTrustedProgram(path, {g_relaunch.load() ? "-app" : "-start"}, &pid)) {
        ZURLOG(DiagWarning, "ZURIPCProtocol::LaunchDaemon", "ZURIPCProtocol::Open(): CreateProcess(%s) failed, error = %d",
               path, errno);
        return ZUR_REPORT(ZURResult_DaemonUnavailable, nullptr);
    }
    mLaunchedPid = pid;
    return 0;
}

ZURResult ZURIPCProtocol::Open(const char* daemonPath, std::uint32_t, std::uint32_t) {
    mClient = 1;
    char launchPath[ZUR_MAX_PATH] = {};
    if (!DaemonIsRunning() && g_launchPending.load() == 0) {
        g_launchPending.store(1);
        g_relaunch.store(0);
        ZURResult r;
        // The caller's path comes first; if it is missing, too long or fails to launch, the path
        // from ZURGetDaemonPath is tried.
        if (daemonPath && *daemonPath && std::strlen(daemonPath) < ZUR_MAX_PATH) {
            std::strcpy(launchPath, daemonPath);
            r = LaunchDaemon(launchPath);
        } else {
            r = ZUR_REPORT(ZURResult_GeneralError, nullptr);
        }
        if (ZURFailed(r)) {
            launchPath[0] = '\0';
            if (ZURFailed(ZURGetDaemonPath(launchPath))) launchPath[0] = '\0';
            r = LaunchDaemon(launchPath);
            ZURSleep(g_pollPause.load());
            if (ZURFailed(r)) {
                g_launchPending.store(0);
                return r;
            }
        }
    }
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (DaemonIsRunning()) {
            // Cleared as soon as the daemon is seen, even if connecting then fails; a failed
            // connect just leads to another try after the pause.
            g_launchPending.store(0);
            const ZURResult r = mSharedMem->ClientConnect();
            if (!ZURFailed(r)) return r;
        }
        // Launches again on attempts 19, 39, 59 and so on, which at a 500 ms pause is about every
        // ten seconds, now with "-app". The result is ignored because the loop keeps polling
        // anyway.
        if (attempt % 20 == 19) {
            g_relaunch.store(1);
            LaunchDaemon(launchPath);
        }
        ZURSleep(g_pollPause.load());
    }
    return ZUR_REPORT(ZURResult_GeneralError, nullptr);
}

ZURResult ZURIPCProtocol::Close() {
    if (!IsValidProtocol(this) || !mSharedMem) {
        ZURLOG(DiagWarning, "ZURIPCProtocol::Close", "Using invalid protocol object %x",
               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
        return ZUR_REPORT(ZURResult_InvalidObject, nullptr);
    }
    return mSharedMem->Close();
}

ZURResult ZURIPCProtocol::Read(void* buffer, std::uint32_t* length, std::uint32_t firstMs, std::uint32_t restMs) {
    if (!IsValidProtocol(this) || !mSharedMem) {
        ZURLOG(DiagWarning, "ZURIPCProtocol::Read", "Using invalid protocol object %x",
               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
        return ZUR_REPORT(ZURResult_InvalidObject, nullptr);
    }
    // Once the watch has marked the peer dead, the call fails here without touching the shared
    // memory.
    if (!mRemoteAlive.load()) return ReportDeadPeer();
    return mSharedMem->Read(buffer, length, firstMs, restMs);
}

ZURResult ZURIPCProtocol::Write(const void* buffer, std::uint32_t length) {
    if (!IsValidProtocol(this) || !mSharedMem) {
        ZURLOG(DiagWarning, "ZURIPCProtocol::Write", "Using invalid protocol object %x",
               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
        return ZUR_REPORT(ZURResult_InvalidObject, nullptr);
    }
    if (!mRemoteAlive.load()) return ReportDeadPeer();
    return mSharedMem->Write(buffer, length);
}

// Reported under its own name, which the report macro cannot give for a computed code.
ZURResult ZURIPCProtocol::ReportDeadPeer() const {
    const ZURResult result = DeadPeerResult();
    return ImpZURResultCode(1, result, ZURResultName(result), nullptr, __FILE__, __LINE__);
}

void ZURIPCProtocol::SetRemoteIsAlive(bool alive) {
    if (!IsValidProtocol(this)) {
        ZURLOG(DiagWarning, "ZURIPCProtocol::SetRemoteIsAlive", "Using invalid protocol object %x",
               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
        return;
    }
    // The exchange makes the change from alive to dead visible to one caller only. If false is
    // reported twice, the first call gets 1 back and runs the callback, the second gets 0 and
    // stays quiet.
    const std::uint32_t before = mRemoteAlive.exchange(alive ? 1 : 0);
    if (before && !alive) {
        if (ZURIPCDeathCallback callback = mDeathCallback.load()) callback(1, mDeathContext.load());
    }
}

void ZURIPCProtocol::SetDeathCallback(ZURIPCDeathCallback callback, void* context) {
    // Stored before the callback, so a thread that loads the new callback finds its context
    // already in place.
    mDeathContext.store(context);
    mDeathCallback.store(callback);
}

ZURResult ZURIPCProtocol::WatchDaemon(pid_t pid) {
    // The process that the daemon names must be the one its table and presence name showed.
    const pid_t verified = mSharedMem ? mSharedMem->GetVerifiedPid() : 0;
    if (verified && pid != verified) {
        ZURLOG(DiagWarning, "ZURIPCProtocol::WatchDaemon", "Daemon named process %d, watching %d", static_cast<int>(pid),
               static_cast<int>(verified));
        pid = verified;
    }
    // Asking again for the process already watched keeps the running watch.
    if (pid == mDaemonPid && mWatch) return 0;
    mDaemonPid = pid;
    // The old thread must be stopped before its object is deleted, as it works on that object's
    // members.
    if (mWatch) {
        mWatch->Cancel(10000);
        delete mWatch;
    }
    mWatch = new ZURIPCProcessWatch(this, pid, mClient);
    mWatch->Run();
    return 0;
}

// --- the process watch ---------------------------------------------------------------------

ZURIPCProcessWatch::ZURIPCProcessWatch(ZURIPCProtocol* protocol, pid_t pid, std::uint32_t client)
    : mPid(pid), mProtocol(protocol), mCancel(eventfd(0, EFD_CLOEXEC)), mClient(client) {}

ZURIPCProcessWatch::~ZURIPCProcessWatch() {
    if (mCancel >= 0) close(mCancel);
}

ZURResult ZURIPCProcessWatch::RequestStop() {
    // The flag is set before the wakeup. The event is never read back, so it stays readable and
    // every later WaitCancel returns true at once.
    mCancelled.store(1);
    const std::uint64_t one = 1;
    if (mCancel >= 0) (void)!write(mCancel, &one, sizeof one);
    return 0;
}

// Waits up to ms (-1: no limit) for the cancel event or the other descriptor; true on cancel.
bool ZURIPCProcessWatch::WaitCancel(int otherFd, int ms, bool* otherReady) {
    *otherReady = false;
    // poll skips negative descriptors, so with no cancel event the wait still times out and the
    // flag checked below decides.
    pollfd fds[2] = {{mCancel, POLLIN, 0}, {otherFd, POLLIN, 0}};
    for (;;) {
        const int n = poll(fds, otherFd >= 0 ? 2 : 1, ms);
        // A signal restarts the wait with the full ms, so the total can exceed it.
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            // Cancel wins: if the process ended at the same moment, true is returned and
            // otherReady stays false.
            if (fds[0].revents) return true;
            if (otherFd >= 0 && fds[1].revents) *otherReady = true;
        }
        return mCancelled.load() != 0;
    }
}

// Picks one of three ways to watch: a client that sees the presence name checks name and process
// together; otherwise an open process handle is waited on without limit; with no handle the pid is
// queried every two seconds.
ZURResult ZURIPCProcessWatch::ThreadMain() {
    ZURLOG(DiagWhisper, "ZURIPCProcessWatch::ThreadMain", "ZURIPCProcessWatch::ThreadMain() starting.");
    const int process = pf::ipc::OpenProcessHandle(mPid);
    pf::ipc::PeerCredentials peer;
    if (mClient && DaemonPresence(&peer)) {
        // While the presence name lasts the daemon lives; its process ending wakes the wait at
        // once, else the name is tested every second.
        for (;;) {
            bool ended = false;
            if (WaitCancel(process, 1000, &ended)) break;
            if (!ended && DaemonPresence(&peer)) continue;
            ZURLOG(DiagTrace, "ZURIPCProcessWatch::ThreadMain",
                   "ZURIPCProcessWatch::ThreadMain() : Daemon event no longer exists");
            // Marked dead before closing, so calls that start afterwards report a dead peer
            // instead of reaching closed shared memory. If only the name vanished, the loop comes
            // back here each second, but the death callback does not run again.
            mProtocol->SetRemoteIsAlive(false);
            mProtocol->Close();
            if (ended) {
                // Nothing more will change: wait for the cancel only.
                bool dummy;
                WaitCancel(-1, -1, &dummy);
                break;
            }
        }
    } else if (process >= 0) {
        bool ended = false;
        if (WaitCancel(process, -1, &ended)) {
            ZURLOG(DiagWhisper, "ZURIPCProcessWatch::ThreadMain",
                   "ZURIPCProcessWatch::ThreadMain() :  dwResult = 0x%X after WaitForMultipleObjects()", 0u);
        } else if (ended) {
            mProtocol->SetRemoteIsAlive(false);
            mProtocol->Close();
        }
    } else {
        ZURLOG(DiagWhisper, "ZURIPCProcessWatch::ThreadMain",
               "OpenProcess() failed due to error 0x%X (obtained via GetLastError().", static_cast<unsigned>(errno));
        for (;;) {
            bool dummy = false;
            if (WaitCancel(-1, 2000, &dummy)) {
                ZURLOG(DiagWhisper, "ZURIPCProcessWatch::ThreadMain",
                       "ZURIPCProcessWatch::ThreadMain() :  WaitForMultipleObjects() returned WAIT_OBJECT_0 mCancelEvent "
                       "was signalled!  Closing mProcess...");
                mProtocol->SetRemoteIsAlive(false);
                mProtocol->Close();
                break;
            }
            // A timeout leads here; the loop goes on only while the pid is reported as running.
            if (pf::ipc::QueryProcess(mPid) == pf::ipc::ProcessState::Running) continue;
            ZURLOG(DiagWhisper, "ZURIPCProcessWatch::ThreadMain",
                   "ZURIPCProcessWatch::ThreadMain() :  OpenProcess returned a NULL handle for pid 0x%X, GetLastError() "
                   "= 0x%X",
                   static_cast<unsigned>(mPid), static_cast<unsigned>(ESRCH));
            mProtocol->SetRemoteIsAlive(false);
            mProtocol->Close();
            break;
        }
    }
    if (process >= 0) close(process);
    ZURLOG(DiagTrace, "ZURIPCProcessWatch::ThreadMain", "ZURIPCProcessWatch::ThreadMain() exiting.");
    return 0;
}
