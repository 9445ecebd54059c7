#include "oxaVPNMonitorWin32.h"

#include <string>

#include "oxaBox.h"
#include "oxaLog.h"
#include "oxaThreadCommon.h"
#include "platform/registry/registry_store.h"

namespace {

constexpr char kNortelKey[] = "Software\\Nortel Networks\\Extranet Access Client";
constexpr char kNortelValue[] = "Flipper";
constexpr char kCiscoKey[] = "Software\\Cisco Systems\\VPN Client";
constexpr char kCiscoValue[] = "TunnelEstablished";
constexpr std::size_t kMaxValueBytes = 255;
constexpr std::uint32_t kPollIntervalMs = 1000;

}  // namespace

OXAVPNMonitor::OXAVPNMonitor(OXABox* owner) : m_owner(owner) {
    OXA_WHISPER("new OXAVPNMonitor, owner box =(0x%08lX)",
                static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(owner)));
}

OXAVPNMonitor::~OXAVPNMonitor() {
    OXA_WHISPER("delete OXAVPNMonitor");
    // Deleting the thread object ends the thread.
    delete m_thread;
    m_thread = nullptr;
}

OXAResult OXAVPNMonitor::StartMonitor() {
    OXA_WHISPER("OXAVPNMonitor::StartMonitor()");
    if (m_thread) return OXAResult_NoError;
    // The thread object is stored before the thread runs, so the loop finds its kill event.
    const OXAResult result = OXAThread::CreateThread(&m_thread, &OXAVPNMonitor::PollingLoop, nullptr, this, nullptr);
    if (result != OXAResult_Executing) {
        // A thread object whose thread did not start is as good as none.
        delete m_thread;
        m_thread = nullptr;
        OXA_WARNING("OXAVPNMonitor::StartMonitor() failed to create the monitor thread for VPN tunnel.");
        return OXAResult_Error;
    }
    return OXAResult_NoError;
}

OXAResult OXAVPNMonitor::Close() {
    OXA_WHISPER("OXAVPNMonitor::Close()");
    if (m_thread) {
        m_thread->KillThread();
        delete m_thread;
        m_thread = nullptr;
    }
    return OXAResult_NoError;
}

std::uint32_t OXAVPNMonitor::PollFlags(std::uint32_t flags) {
    const pf::registry::Key machine = pf::registry::Key::RootKey(pf::registry::Root::LocalMachine);
    pf::registry::Key key;
    // Nortel: the tunnel is up while the value exists, whatever it holds. A client whose key
    // is missing leaves its bit as it is.
    if (machine.Open(kNortelKey, &key) == pf::registry::Status::Ok) {
        if (key.QueryValue(kNortelValue, nullptr, nullptr) == pf::registry::Status::Ok)
            flags |= kNortelFlag;
        else
            flags &= ~kNortelFlag;
    }
    // Cisco: up while the value's first byte is 1. A value that cannot be read changes nothing.
    if (machine.Open(kCiscoKey, &key) == pf::registry::Status::Ok) {
        std::string data;
        if (key.QueryValue(kCiscoValue, nullptr, &data) == pf::registry::Status::Ok && data.size() <= kMaxValueBytes) {
            if (!data.empty() && data[0] == 1)
                flags |= kCiscoFlag;
            else
                flags &= ~kCiscoFlag;
        }
    }
    return flags;
}

OXAResult OXAVPNMonitor::PollingLoop(void* object, void*) {
    OXAVPNMonitor* self = static_cast<OXAVPNMonitor*>(object);
    OXAEvent* kill = self->m_thread ? self->m_thread->GetKillEvent() : nullptr;
    // The initial state is learnt without a report.
    std::uint32_t flags = PollFlags(0);
    self->m_flags.store(flags);
    for (;;) {
        // The kill event ends the pause, and with it the loop.
        if (!kill || kill->Wait(kPollIntervalMs) != OXAResult_EventTimeout) break;
        const std::uint32_t next = PollFlags(flags);
        self->m_flags.store(next);
        // One report per change of the whole state: up when the first tunnel comes up, down
        // when the last one goes.
        if (self->m_owner && (flags == 0) != (next == 0)) {
            self->m_owner->Notify(0, OXAResult_ProgressIndication,
                                  next != 0 ? OXAProgress_ReconnectVPNIsUp : OXAProgress_ReconnectVPNIsDown, true);
        }
        flags = next;
    }
    return OXAResult_NoError;
}
