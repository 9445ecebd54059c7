#include "oxaThreadCommon.h"

#include <new>

#include "platform/kernel/critical_section.h"

OXAMutex::OXAMutex() : m_section(new (std::nothrow) pf::CriticalSection) {}

OXAMutex::~OXAMutex() { delete m_section; }

void OXAMutex::Lock() {
    if (m_section) m_section->Enter();
}

void OXAMutex::Unlock() {
    if (m_section) m_section->Leave();
}

bool OXAMutex::TryLock() { return m_section ? m_section->TryEnter() : true; }
