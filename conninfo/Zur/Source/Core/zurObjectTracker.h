#pragma once
#include <atomic>
#include <cstdint>

#include "conninfo/Zur/Source/Core/Win32/zurThreadWin32.h"

// A set of live object pointers: lets code ask whether an object it once knew still exists.
// The first 32 entries take no lock; the rest live in an overflow array under a lock.
class ZURObjectTracker {
public:
    ZURObjectTracker();
    virtual ~ZURObjectTracker();
    ZURObjectTracker(const ZURObjectTracker&) = delete;
    ZURObjectTracker& operator=(const ZURObjectTracker&) = delete;

    void AddObject(const void* p);
    void RemoveObject(const void* p) { ReplaceObject(p, nullptr); }
    bool ReplaceObject(const void* oldObject, const void* newObject);
    bool Contains(const void* p);
    const void* GetFirst();
    const void* GetNext(const void* p, int restart);
    std::uint32_t GetOverflowCapacity();

    static constexpr int kSlots = 32;
    static constexpr std::uint32_t kOverflowStep = 128;

private:
    std::atomic<const void*> mSlots[kSlots];
    const void** mOverflow = nullptr;
    std::uint32_t mOverflowCapacity = 0;
    ZURCriticalSection* mLock;
};

void ZURTrackObject(std::atomic<ZURObjectTracker*>* tracker, const void* p);
void ZURUntrackObject(std::atomic<ZURObjectTracker*>* tracker, const void* p);
