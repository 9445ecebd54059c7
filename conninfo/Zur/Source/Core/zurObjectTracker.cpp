/*
 * Keeps a set of object addresses that can be tested and enumerated, without owning the objects. A
 * fixed array of atomic slots serves the usual case without a lock; when it is full, addresses go
 * to a heap array that grows in steps and is guarded by mLock. Null marks a free entry in both, so
 * entries are reused and order says nothing about age. The two free functions manage a shared
 * tracker that is created on first use.
 */
#include "conninfo/Zur/Source/Core/zurObjectTracker.h"

#include <cstdlib>
#include <cstring>

#include "conninfo/Zur/Source/Core/zurMemory.h"

ZURObjectTracker::ZURObjectTracker() : mLock(new ZURCriticalSection) {
    for (auto& slot : mSlots) slot.store(nullptr);
}

ZURObjectTracker::~ZURObjectTracker() {
    std::free(mOverflow);
    delete mLock;
}

bool ZURObjectTracker::ReplaceObject(const void* oldObject, const void* newObject) {
    for (auto& slot : mSlots) {
        // Reset for each slot because a failed exchange overwrites expected with the value it
        // found.
        const void* expected = oldObject;
        if (slot.compare_exchange_strong(expected, newObject)) return true;
    }
    // The overflow array is read under the lock because AddObject may replace and free it.
    ZURLock lock(mLock);
    for (std::uint32_t i = 0; i < mOverflowCapacity; ++i) {
        if (mOverflow[i] == oldObject) {
            mOverflow[i] = newObject;
            return true;
        }
    }
    return false;
}

void ZURObjectTracker::AddObject(const void* p) {
    // Replacing null with p claims the first free entry, in the slots or in the overflow array.
    if (ReplaceObject(nullptr, p)) return;
    ZURLOG(DiagTrace, "ZURObjectTracker::AddObject", "Tracking an unusually large number of objects %x",
           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)));
    ZURLock lock(mLock);
    // Another thread may have freed an entry meanwhile.
    for (std::uint32_t i = 0; i < mOverflowCapacity; ++i) {
        if (!mOverflow[i]) {
            mOverflow[i] = p;
            return;
        }
    }
    const std::uint32_t capacity = mOverflowCapacity + kOverflowStep;
    // calloc makes the new entries null and thus free. If it fails, the old array stays and p is
    // simply not tracked.
    auto** grown = ZURAllocationShouldFail() ? nullptr
                                             : static_cast<const void**>(std::calloc(capacity, sizeof(void*)));
    if (!grown) {
        ZURLOG(DiagWarning, "ZURObjectTracker::AddObject", "Could not allocate space for more objects!");
        return;
    }
    if (mOverflow) std::memcpy(grown, mOverflow, mOverflowCapacity * sizeof(void*));
    // The first new entry sits right after the copied ones: with an old capacity of n, that is
    // index n.
    grown[mOverflowCapacity] = p;
    std::free(mOverflow);
    mOverflow = grown;
    mOverflowCapacity = capacity;
}

bool ZURObjectTracker::Contains(const void* p) {
    // Null would otherwise match a free entry.
    if (!p) return false;
    for (auto& slot : mSlots)
        if (slot.load() == p) return true;
    ZURLock lock(mLock);
    for (std::uint32_t i = 0; i < mOverflowCapacity; ++i)
        if (mOverflow[i] == p) return true;
    return false;
}

const void* ZURObjectTracker::GetFirst() {
    for (auto& slot : mSlots)
        if (const void* p = slot.load()) return p;
    ZURLock lock(mLock);
    for (std::uint32_t i = 0; i < mOverflowCapacity; ++i)
        if (mOverflow[i]) return mOverflow[i];
    return nullptr;
}

// Enumerates by address: finds p, then returns the next non-null entry, slots first and overflow
// after. The found flag carries across, so the successor of the last slot entry may come from the
// overflow array.
const void* ZURObjectTracker::GetNext(const void* p, int restart) {
    bool found = false;
    for (auto& slot : mSlots) {
        const void* q = slot.load();
        if (found && q) return q;
        if (q == p && p) found = true;
    }
    {
        ZURLock lock(mLock);
        for (std::uint32_t i = 0; i < mOverflowCapacity; ++i) {
            const void* q = mOverflow[i];
            if (found && q) return q;
            if (q == p && p) found = true;
        }
    }
    // Here p was either the last entry, which ends the walk with null, or no longer present. In
    // the second case a nonzero restart begins again at the first entry, so a caller may see
    // objects twice.
    if (!found && restart) return GetFirst();
    return nullptr;
}

std::uint32_t ZURObjectTracker::GetOverflowCapacity() {
    ZURLock lock(mLock);
    return mOverflowCapacity;
}

void ZURTrackObject(std::atomic<ZURObjectTracker*>* tracker, const void* p) {
    ZURObjectTracker* installed = tracker->load();
    if (!installed) {
        auto* fresh = new ZURObjectTracker;
        ZURObjectTracker* expected = nullptr;
        // If another thread installed a tracker first, the exchange fails and puts that tracker in
        // expected; the fresh one is dropped and both threads share the winner.
        if (tracker->compare_exchange_strong(expected, fresh)) {
            installed = fresh;
        } else {
            delete fresh;
            installed = expected;
        }
    }
    installed->AddObject(p);
}

void ZURUntrackObject(std::atomic<ZURObjectTracker*>* tracker, const void* p) {
    ZURObjectTracker* installed = tracker->load();
    // No tracker means there is nothing to remove.
    if (!installed) return;
    installed->RemoveObject(p);
    if (!installed->GetFirst()) {
        ZURObjectTracker* expected = installed;
        if (tracker->compare_exchange_strong(expected, nullptr)) delete installed;
    }
}
