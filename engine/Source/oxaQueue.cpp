/*
 * Keeps a doubly linked list whose links live inside the items, guarded by one mutex per queue.
 * Adding an item first claims it by setting its owner pointer from null to this queue, then links
 * it and counts it; taking it out goes through Unlink, which undoes all three. The owner pointer
 * tells one queue's items from another's, so removal and neighbour calls check it before they read
 * the links. Pointers are used by the caller after the lock is released, so callers that share a
 * queue must themselves keep an item alive and in place.
 */
#include "oxaQueue.h"

#include "oxaLog.h"

OXAQueue::OXAQueue()
{
    OXA_WHISPER("new OXAQueue()");
}

OXAQueue::~OXAQueue()
{
    // The items belong to their owners; only the lock goes with the queue. The items are not
    // touched: their owners may have destroyed them already.
    OXA_WHISPER("delete OXAQueue()");
}

// Two queues may try to take the same free item at once, each under its own lock only; the
// compare-exchange lets exactly one of them have it. An item already in a queue is refused, since
// linking it again would tear that queue's links.
static bool ClaimItem(std::atomic<OXAQueue*>& owner, OXAQueue* queue)
{
    OXAQueue* expected = nullptr;
    return owner.compare_exchange_strong(expected, queue, std::memory_order_acq_rel);
}

bool OXAQueue::PushFront(OXAQueueItem* item)
{
    if (item == nullptr)
        return false;
    OXAMutexLock lock(mMutex);
    // Claiming comes before the links are written: an item refused here may sit in another queue,
    // whose lock is not held, and its links must stay untouched.
    if (!ClaimItem(item->mQueue, this))
        return false;
    item->mPrev = nullptr;
    item->mNext = mHead;
    if (mHead != nullptr)
        mHead->mPrev = item;
    else
        mTail = item;
    mHead = item;
    ++mCount;
    return true;
}

bool OXAQueue::PushBack(OXAQueueItem* item)
{
    if (item == nullptr)
        return false;
    OXAMutexLock lock(mMutex);
    if (!ClaimItem(item->mQueue, this))
        return false;
    item->mNext = nullptr;
    item->mPrev = mTail;
    if (mTail != nullptr)
        mTail->mNext = item;
    else
        mHead = item;
    mTail = item;
    ++mCount;
    return true;
}

bool OXAQueue::InsertBefore(OXAQueueItem* existing, OXAQueueItem* item)
{
    if (existing == nullptr || item == nullptr || existing == item)
        return false;
    OXAMutexLock lock(mMutex);
    // Checked before the claim: refusing after it would leave item marked as owned but linked
    // nowhere.
    if (existing->mQueue.load(std::memory_order_acquire) != this)
        return false;
    if (!ClaimItem(item->mQueue, this))
        return false;
    item->mNext = existing;
    item->mPrev = existing->mPrev;
    if (existing->mPrev != nullptr)
        existing->mPrev->mNext = item;
    else
        mHead = item;
    existing->mPrev = item;
    ++mCount;
    return true;
}

bool OXAQueue::InsertAfter(OXAQueueItem* existing, OXAQueueItem* item)
{
    if (existing == nullptr || item == nullptr || existing == item)
        return false;
    OXAMutexLock lock(mMutex);
    if (existing->mQueue.load(std::memory_order_acquire) != this)
        return false;
    if (!ClaimItem(item->mQueue, this))
        return false;
    item->mPrev = existing;
    item->mNext = existing->mNext;
    if (existing->mNext != nullptr)
        existing->mNext->mPrev = item;
    else
        mTail = item;
    // existing->mNext is overwritten last, since the lines above still need its old value: when B
    // goes after A in the queue A, C, they read C from it.
    existing->mNext = item;
    ++mCount;
    return true;
}

OXAQueueItem* OXAQueue::First()
{
    OXAMutexLock lock(mMutex);
    return mHead;
}

OXAQueueItem* OXAQueue::Last()
{
    OXAMutexLock lock(mMutex);
    return mTail;
}

// Needs mMutex held and an item of this queue. A missing neighbour means the item was at that end,
// so head or tail moves instead; for a lone item both become null.
void OXAQueue::Unlink(OXAQueueItem* item)
{
    if (item->mPrev != nullptr)
        item->mPrev->mNext = item->mNext;
    else
        mHead = item->mNext;
    if (item->mNext != nullptr)
        item->mNext->mPrev = item->mPrev;
    else
        mTail = item->mPrev;
    item->mNext = nullptr;
    item->mPrev = nullptr;
    // The owner goes back to null after the links are cleared: from then on another queue can
    // claim the item under its own lock and write those links.
    item->mQueue.store(nullptr, std::memory_order_release);
    --mCount;
}

OXAQueueItem* OXAQueue::PopFront()
{
    OXAMutexLock lock(mMutex);
    OXAQueueItem* item = mHead;
    if (item != nullptr)
        Unlink(item);
    return item;
}

OXAQueueItem* OXAQueue::PopBack()
{
    OXAMutexLock lock(mMutex);
    OXAQueueItem* item = mTail;
    if (item != nullptr)
        Unlink(item);
    return item;
}

OXAQueueItem* OXAQueue::Next(OXAQueueItem* item)
{
    if (item == nullptr)
        return nullptr;
    OXAMutexLock lock(mMutex);
    if (item->mQueue.load(std::memory_order_acquire) != this)
        return nullptr;
    return item->mNext;
}

OXAQueueItem* OXAQueue::Prev(OXAQueueItem* item)
{
    if (item == nullptr)
        return nullptr;
    OXAMutexLock lock(mMutex);
    if (item->mQueue.load(std::memory_order_acquire) != this)
        return nullptr;
    return item->mPrev;
}

bool OXAQueue::Remove(OXAQueueItem* item)
{
    if (item == nullptr)
        return false;
    OXAMutexLock lock(mMutex);
    if (item->mQueue.load(std::memory_order_acquire) != this)
        return false;
    Unlink(item);
    return true;
}

bool OXAQueue::IsEmpty()
{
    OXAMutexLock lock(mMutex);
    return mHead == nullptr;
}

void OXAQueue::RemoveAll()
{
    OXAMutexLock lock(mMutex);
    while (mHead != nullptr)
        Unlink(mHead);
    mCount = 0;
}

std::uint32_t OXAQueue::GetCount()
{
    OXAMutexLock lock(mMutex);
    return mCount;
}

bool OXAQueue::Contains(OXAQueueItem* item)
{
    if (item == nullptr)
        return false;
    OXAMutexLock lock(mMutex);
    // Compares addresses and does not read through item, unlike Remove, at the cost of walking the
    // list.
    for (OXAQueueItem* walk = mHead; walk != nullptr; walk = walk->mNext) {
        if (walk == item)
            return true;
    }
    return false;
}
