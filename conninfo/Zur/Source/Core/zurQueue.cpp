/*
 * Links items into a doubly linked list under a lock and uses an event to wake a waiting Pop.
 */
#include "conninfo/Zur/Source/Core/zurQueue.h"

ZURQueue::ZURQueue() : mLock(new ZURCriticalSection), mEvent(false) {
    ZURLOG(DiagWhisper, "ZURQueue::ZURQueue", "new ZURQueue()");
}

ZURQueue::~ZURQueue() {
    ZURLOG(DiagWhisper, "ZURQueue::~ZURQueue", "delete ZURQueue()");
    // Unlinks what is left, without deleting it, so that no item keeps a pointer to this queue.
    // Pop needs the lock, so the lock goes last.
    while (Pop(0)) {
    }
    mEvent.Close();
    delete mLock;
}

// The item must not be in a queue already, because its links are overwritten.
int ZURQueue::Push(ZURQueueItem* item) {
    ZURLock lock(mLock);
    const bool wasEmpty = mCount == 0;
    item->mNext = nullptr;
    item->mPrev = mLast;
    item->mQueue = this;
    if (mLast)
        mLast->mNext = item;
    else
        mFirst = item;
    mLast = item;
    ++mCount;
    if (wasEmpty) mEvent.Set();
    return 1;
}

ZURQueueItem* ZURQueue::Pop(std::uint32_t waitMs) {
    bool empty;
    {
        ZURLock lock(mLock);
        empty = mCount == 0;
    }
    // Waits without the lock so that Push can get in. The list is read afresh afterwards, since
    // Wake or another consumer can leave it empty.
    if (empty && waitMs != 0) mEvent.WaitForSignal(waitMs);
    ZURLock lock(mLock);
    ZURQueueItem* item = mFirst;
    if (!item) return nullptr;
    mFirst = item->mNext;
    if (mFirst)
        mFirst->mPrev = nullptr;
    else
        mLast = nullptr;
    --mCount;
    item->mNext = item->mPrev = nullptr;
    item->mQueue = nullptr;
    return item;
}

void ZURQueue::Wake() { mEvent.Set(); }

std::uint32_t ZURQueue::GetCount() {
    ZURLock lock(mLock);
    return mCount;
}
