#pragma once
#include <atomic>
#include <cstdint>

#include "oxaThreadCommon.h"
#include "oxaTypes.h"

class OXAQueue;

// The links of anything that can sit in an OXAQueue. An item is in at most one queue at a time;
// its destructor does not unlink it, so its owner removes it first.
class OXAQueueItem {
public:
    OXAQueueItem() = default;
    virtual ~OXAQueueItem() = default;

    // A copy is a new item: it is in no queue, whatever the source's queue is.
    OXAQueueItem(const OXAQueueItem&) {}
    OXAQueueItem& operator=(const OXAQueueItem&) { return *this; }

    // The queue that holds the item, or none. Only a hint while other threads move it.
    OXAQueue* GetQueue() const { return mQueue.load(std::memory_order_acquire); }

private:
    friend class OXAQueue;
    OXAQueueItem* mNext = nullptr;  // towards the tail
    OXAQueueItem* mPrev = nullptr;  // towards the head
    // Read by other queues (Remove, Push refusals) without their owner's lock, hence atomic.
    std::atomic<OXAQueue*> mQueue{nullptr};
};

// A locked, doubly linked queue of items that carry their own links. It does not own its items.
class OXAQueue {
public:
    OXAQueue();
    virtual ~OXAQueue();
    OXAQueue(const OXAQueue&) = delete;
    OXAQueue& operator=(const OXAQueue&) = delete;

    // Linking operations refuse (false) an item that is none or already in a queue, and an
    // existing item that is not in this queue; otherwise they link it and return true.
    bool PushFront(OXAQueueItem* item);
    bool PushBack(OXAQueueItem* item);
    bool InsertBefore(OXAQueueItem* existing, OXAQueueItem* item);
    bool InsertAfter(OXAQueueItem* existing, OXAQueueItem* item);

    OXAQueueItem* First();
    OXAQueueItem* Last();
    OXAQueueItem* PopFront();
    OXAQueueItem* PopBack();

    // The neighbour of an item of this queue; none at the ends and for items of other queues.
    OXAQueueItem* Next(OXAQueueItem* item);
    OXAQueueItem* Prev(OXAQueueItem* item);

    // Unlinks the item only when this queue holds it.
    bool Remove(OXAQueueItem* item);
    bool IsEmpty();
    void RemoveAll();
    std::uint32_t GetCount();
    bool Contains(OXAQueueItem* item);

private:
    void Unlink(OXAQueueItem* item);

    OXAQueueItem* mHead = nullptr;
    OXAQueueItem* mTail = nullptr;
    std::uint32_t mCount = 0;
    OXAMutex mMutex;
};
