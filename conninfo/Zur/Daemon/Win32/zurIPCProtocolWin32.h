#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "conninfo/Zur/Source/Core/Win32/zurThreadWin32.h"
#include "conninfo/Zur/Source/Core/zurResult.h"

class ZURIPCSharedMem;
class ZURIPCProcessWatch;
class ZURIPCProtocol;

using ZURIPCDeathCallback = void (*)(std::uint32_t event, void* context);

// Finds the daemon (starting it when it does not run), claims a connection to it and moves
// bytes over that connection while the daemon lives.
class ZURIPCProtocol {
public:
    ZURIPCProtocol();
    virtual ~ZURIPCProtocol();
    ZURIPCProtocol(const ZURIPCProtocol&) = delete;
    ZURIPCProtocol& operator=(const ZURIPCProtocol&) = delete;

    ZURResult Open(const char* daemonPath, std::uint32_t unused1, std::uint32_t unused2);
    ZURResult Close();
    // Reads exactly the length asked for: the first bytes within firstMs, the rest within
    // restMs of them (0xFFFFFFFF: no limit).
    ZURResult Read(void* buffer, std::uint32_t* length, std::uint32_t firstMs = 0xFFFFFFFFu,
                   std::uint32_t restMs = 0xFFFFFFFFu);
    ZURResult Write(const void* buffer, std::uint32_t length);
    ZURResult LaunchDaemon(const char* path);
    static std::uint32_t DaemonIsRunning();
    void SetRemoteIsAlive(bool alive);
    bool IsRemoteAlive() const { return mRemoteAlive.load() != 0; }
    ZURResult WatchDaemon(pid_t pid);
    void SetDeathCallback(ZURIPCDeathCallback callback, void* context);
    pid_t GetDaemonPid() const { return mDaemonPid; }
    void SetDaemonFeatures(std::uint32_t features) { mDaemonFeatures = features; }
    std::uint32_t GetDaemonFeatures() const { return mDaemonFeatures; }
    ZURResult DeadPeerResult() const { return mClient ? ZURResult_ClientCrash : ZURResult_DaemonUnavailable; }
    ZURIPCSharedMem* GetSharedMem() const { return mSharedMem; }

    static bool IsValidProtocol(ZURIPCProtocol* protocol);

private:
    ZURResult ReportDeadPeer() const;

    pid_t mLaunchedPid = 0;
    ZURIPCSharedMem* mSharedMem;
    pid_t mDaemonPid = 0;
    std::uint32_t mDaemonFeatures = 0;
    ZURIPCProcessWatch* mWatch = nullptr;
    std::uint32_t mClient = 0;
    std::atomic<std::uint32_t> mRemoteAlive{1};
    std::atomic<ZURIPCDeathCallback> mDeathCallback{nullptr};
    std::atomic<void*> mDeathContext{nullptr};
};

// Watches the daemon and tells the protocol when it has gone.
class ZURIPCProcessWatch : public ZURThread {
public:
    ZURIPCProcessWatch(ZURIPCProtocol* protocol, pid_t pid, std::uint32_t client);
    ~ZURIPCProcessWatch() override;
    ZURResult RequestStop() override;
    ZURResult ThreadMain() override;

private:
    bool WaitCancel(int otherFd, int ms, bool* otherReady);

    pid_t mPid;
    ZURIPCProtocol* mProtocol;
    int mCancel;
    std::uint32_t mClient;
    std::atomic<std::uint32_t> mCancelled{0};
};

// The daemon's timing: the pause between connection tries (500 ms) and the number of tries
// (240). Tests shorten the pause; 0 restores it.
void ZURIPCSetPollPauseForTest(std::uint32_t ms);
// Tests forget the launch-pending flag of earlier opens.
void ZURIPCResetLaunchStateForTest();
