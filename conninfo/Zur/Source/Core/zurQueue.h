#pragma once
#include <cstdint>

#include "conninfo/Zur/Source/Core/Win32/zurThreadWin32.h"

class ZURQueue;

// The link part of an object that can sit in one ZURQueue.
class ZURQueueItem {
public:
    ZURQueueItem() = default;
    virtual ~ZURQueueItem() = default;
    ZURQueueItem(const ZURQueueItem&) = delete;
    ZURQueueItem& operator=(const ZURQueueItem&) = delete;

    ZURQueueItem* mNext = nullptr;
    ZURQueueItem* mPrev = nullptr;
    ZURQueue* mQueue = nullptr;
};

// A locked first-in first-out queue; it never owns its items.
class ZURQueue {
public:
    ZURQueue();
    virtual ~ZURQueue();
    ZURQueue(const ZURQueue&) = delete;
    ZURQueue& operator=(const ZURQueue&) = delete;

    int Push(ZURQueueItem* item);
    // Waits up to waitMs (0xFFFFFFFF: no limit) when empty; null when still empty.
    ZURQueueItem* Pop(std::uint32_t waitMs);
    void Wake();
    std::uint32_t GetCount();

private:
    ZURQueueItem* mFirst = nullptr;
    ZURQueueItem* mLast = nullptr;
    std::uint32_t mCount = 0;
    ZURCriticalSection* mLock;
    ZUREvent mEvent;
};
