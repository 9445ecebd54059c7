#pragma once
#include "oxaTypes.h"

namespace pf {
class CriticalSection;
}

// A critical section: re-entrant for the thread that holds it.
class OXAMutex {
public:
    OXAMutex();
    virtual ~OXAMutex();
    OXAMutex(const OXAMutex&) = delete;
    OXAMutex& operator=(const OXAMutex&) = delete;

    void Lock();
    void Unlock();
    bool TryLock();

private:
    pf::CriticalSection* m_section;
};

// Holds an OXAMutex for one scope.
class OXAMutexLock {
public:
    explicit OXAMutexLock(OXAMutex& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
    ~OXAMutexLock() { m_mutex.Unlock(); }
    OXAMutexLock(const OXAMutexLock&) = delete;
    OXAMutexLock& operator=(const OXAMutexLock&) = delete;

private:
    OXAMutex& m_mutex;
};
