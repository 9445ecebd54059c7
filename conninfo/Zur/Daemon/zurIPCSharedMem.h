#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "conninfo/Zur/Source/Core/zurResult.h"

class ZURCircBuffer;
class ZURNamedSemaphore;
class ZURSharedMem;

// The connection table of the daemon.
namespace ZURConnTable {
inline constexpr const char* Name = "VekZurIpcConnTableV1";
inline constexpr std::uint32_t Version = 0x000;
inline constexpr std::uint32_t Heartbeat = 0x004;
inline constexpr std::uint32_t CookieCounter = 0x008;
inline constexpr std::uint32_t EntryCount = 0x00C;
inline constexpr std::uint32_t Entries = 0x010;
inline constexpr std::uint32_t EntrySize = 12;
inline constexpr std::uint32_t MaxEntries = 32;
inline constexpr std::uint32_t DaemonPid = 0x190;
inline constexpr std::uint32_t Size = 0x194;
inline constexpr std::uint32_t PidVersion = 0x00010002;
inline constexpr std::uint32_t StateFree = 1;
inline constexpr std::uint32_t StateClaimed = 3;
inline constexpr std::uint32_t StateReleased = 4;
inline constexpr std::uint32_t ReleaseDelaySeconds = 15;
}  // namespace ZURConnTable

// One connection to the daemon: a claimed entry of the connection table and its two rings.
class ZURIPCSharedMem {
public:
    ZURIPCSharedMem();
    virtual ~ZURIPCSharedMem();
    ZURIPCSharedMem(const ZURIPCSharedMem&) = delete;
    ZURIPCSharedMem& operator=(const ZURIPCSharedMem&) = delete;

    ZURResult ClientConnect();
    // Reads exactly *length bytes: the first within firstMs, the rest within restMs of them
    // (0xFFFFFFFF: no limit); ZURResult_Timeout when they do not come in time.
    ZURResult Read(void* buffer, std::uint32_t* length, std::uint32_t firstMs = 0xFFFFFFFFu,
                   std::uint32_t restMs = 0xFFFFFFFFu);
    ZURResult Write(const void* buffer, std::uint32_t length);
    ZURResult Close();
    static std::uint32_t DaemonAlive();

    void BuildNames(std::uint32_t connection, std::uint32_t server);
    std::uint32_t GetConnectionNumber() const { return mConnection; }
    // The daemon's process as the table and its presence name agree on it (0 when unknown).
    pid_t GetVerifiedPid() const { return mVerifiedPid; }
    bool IsConnected() const { return mConnected.load() != 0; }

    // True when a shared block of the connection (the table, a ring or a semaphore) was shrunk
    // under it by another process of the user.
    bool IsBroken() const;

private:
    bool TableReachable();
    // Ends a connection whose shared block was shrunk: closed, and reported as a lost daemon.
    ZURResult LostBlock(const char* function);
    bool CookieMatches(const char* function);
    void ReleaseEntry();

    // The reader thread and the process watch may close the connection at the same time.
    std::atomic<std::uint32_t> mConnected{0};
    std::uint32_t mConnection = 0;
    std::uint32_t mServer = 0;
    ZURCircBuffer* mReadBuffer = nullptr;
    ZURCircBuffer* mWriteBuffer = nullptr;
    ZURNamedSemaphore* mConnSem = nullptr;
    char mReadName[32] = {};
    char mWriteName[32] = {};
    char mSemName[32] = {};
    ZURSharedMem* mTable = nullptr;
    std::uint32_t mCookie = 0;
    std::atomic<bool> mClaimed{false};
    pid_t mVerifiedPid = 0;
};

// Tests shorten the heartbeat sampling pause (100 ms); 0 restores it.
void ZURIPCSetHeartbeatPauseForTest(std::uint32_t ms);
