#include "oxaBoxRedirector.h"

#include <mutex>
#include <new>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"

OXA_BOX_FACTORY(OXABoxType_Redirector, OXABoxRedirector);

namespace {

unsigned long Address(const void* p) { return static_cast<unsigned long>(reinterpret_cast<OxaInt>(p)); }

// Serialises the changes of links, also those of boxes without a core.
std::mutex g_linkLock;

// Links made through the property are serialised by the core's lock, so that two links are
// never made from both ends at once.
class CoreLock {
public:
    explicit CoreLock(OXACore* core) : m_core(core) {
        if (m_core) m_core->GetMutex().Lock();
    }
    ~CoreLock() {
        if (m_core) m_core->GetMutex().Unlock();
    }
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;

private:
    OXACore* m_core;
};

}  // namespace

const OXAPropertyRow OXABoxRedirector::kPropertyTable[] = {
    OxaEndOfProperties,
};

OXAPropertyHierarchy OXABoxRedirector::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxRedirector::ClassPropertyTable() { return kPropertyTable; }

OXAPropertyHierarchy OXABoxRedirector::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxRedirector::GetPropertyTable() const { return kPropertyTable; }

OXABoxRedirector::OXABoxRedirector(OXAConduit* conduit) : OXABox(OXABoxType_Redirector, conduit) {
    OXA_WHISPER("new OXABoxRedirector(0x%08lX)", Address(conduit));
}

OXABoxRedirector::~OXABoxRedirector() {
    OXA_WHISPER("delete OXABoxRedirector");
    CoreLock core(GetCore());
    LinkTo(nullptr, true);
}

void OXABoxRedirector::LinkTo(OXABoxRedirector* peer, bool bothWays) {
    // One link changes at a time, and no box's lock is held while another's is taken: a
    // notification holds its box's lock while it writes into the peer, and a peer that goes
    // waits for it through that lock.
    std::lock_guard<std::mutex> links(g_linkLock);
    OXA_WHISPER("(0x%08lX) OXABoxRedirector::LinkTo( 0x%08lX, %d )", Address(this), Address(peer), bothWays ? 1 : 0);
    OXABoxRedirector* old = ExchangePeer(peer);
    if (!bothWays) return;
    // Links are pairs: the partners that either side leaves let go of it too, so no redirector
    // keeps pointing at one that has moved on (or is gone).
    if (old && old != peer) old->ForgetPeer(this);
    if (peer && peer != this) {
        OXA_WHISPER("(0x%08lX) OXABoxRedirector::LinkTo( 0x%08lX, %d )", Address(peer), Address(this), 0);
        OXABoxRedirector* peersOld = peer->ExchangePeer(this);
        if (peersOld && peersOld != this) peersOld->ForgetPeer(peer);
    }
}

OXABoxRedirector* OXABoxRedirector::ExchangePeer(OXABoxRedirector* peer) {
    OXAMutexLock lock(m_lock);
    OXABoxRedirector* old = m_peer;
    m_peer = peer;
    return old;
}

void OXABoxRedirector::ForgetPeer(OXABoxRedirector* peer) {
    OXAMutexLock lock(m_lock);
    if (m_peer == peer) {
        OXA_WHISPER("(0x%08lX) OXABoxRedirector::LinkTo( 0x%08lX, %d )", Address(this), 0ul, 0);
        m_peer = nullptr;
    }
}

OXABoxRedirector* OXABoxRedirector::GetPeer() {
    OXAMutexLock lock(m_lock);
    return m_peer;
}

std::uint32_t OXABoxRedirector::GetBufferSize() {
    OXAMutexLock lock(m_lock);
    return m_buffer ? m_buffer->GetSize() : 0;
}

OXAResult OXABoxRedirector::GetProperty(std::uint32_t id, OxaInt* value) {
    if (id != OXAProperty_RedirectorLinkTo) return OXABox::GetProperty(id, value);
    if (!value) return OXAResult_InvalidObject;
    *value = reinterpret_cast<OxaInt>(this);
    return OXAResult_NoError;
}

OXAResult OXABoxRedirector::SetProperty(std::uint32_t id, OxaInt value) {
    if (id != OXAProperty_RedirectorLinkTo) return OXABox::SetProperty(id, value);
    CoreLock core(GetCore());
    LinkTo(reinterpret_cast<OXABoxRedirector*>(value), true);
    return OXAResult_NoError;
}

OXAResult OXABoxRedirector::Open() {
    OXA_WHISPER("OXABoxRedirector::Open()");
    SetState(OXAObjectState_Open, false);
    return OXAResult_NoError;
}

OXAResult OXABoxRedirector::Close() {
    OXA_WHISPER("OXABoxRedirector::Close()");
    SetState(OXAObjectState_Closed, false);
    return OXAResult_NoError;
}

OXAResult OXABoxRedirector::Read(void*, std::uint32_t& length) {
    length = 0;
    return OXAResult_NoObjectsAvailable;
}

OXAResult OXABoxRedirector::ReadPtr(void*& data, std::uint32_t& length) {
    data = nullptr;
    length = 0;
    return OXAResult_NoObjectsAvailable;
}

OXAResult OXABoxRedirector::Write(const void* buffer, std::uint32_t length) {
    OXAConduit* conduit = GetConduit();
    return conduit ? conduit->WriteNext(this, buffer, length) : OXAResult_NoObjectsAvailable;
}

OXAResult OXABoxRedirector::Notification(OXAConduit*, OXABox* box, std::uint32_t, OXAResult result, OxaInt) {
    if (result != OXAResult_IncomingDataAvailable || !box) return OXAResult_NoError;
    OXAMutexLock lock(m_lock);
    if (!m_peer) return OXAResult_NoError;

    const void* data = nullptr;
    std::uint32_t length = 0;
    void* pointer = nullptr;
    if (box->ReadPtr(pointer, length) == OXAResult_NoError) {
        data = pointer;
    } else {
        if (!m_buffer) m_buffer.reset(new (std::nothrow) OXAPacketBuffer(kInitialBufferSize));
        OXAResult read = OXAResult_OutOfMemory;
        if (m_buffer && m_buffer->GetStart()) {
            m_buffer->Reset(true);
            length = m_buffer->GetSize();
            read = box->Read(m_buffer->GetStart(), length);
            while (read == OXAResult_OutOfMemory) {
                // A size no larger than the buffer, or beyond any packet, cannot be helped by
                // a larger buffer: that packet is dropped instead of asked for forever.
                if (length <= m_buffer->GetSize() || length > kMaxBufferSize - 100) {
                    OXA_TRACE("OXABoxRedirector::Notification(..) no buffer for a %u byte packet, dropped",
                              static_cast<unsigned>(length));
                    break;
                }
                OXA_WHISPER("OXABoxRedirector::Notification(..) Realloc'ing buffer");
                std::unique_ptr<OXAPacketBuffer> larger(new (std::nothrow) OXAPacketBuffer(length + 100));
                if (!larger || !larger->GetStart()) break;
                m_buffer = std::move(larger);
                m_buffer->Reset(true);
                length = m_buffer->GetSize();
                read = box->Read(m_buffer->GetStart(), length);
            }
        }
        if (OxaFailed(read) || length == 0) {
            OXA_WHISPER("OXARedirector::Notification(..) fromBox->Read() failed");
            return OXAResult_StopNotification;
        }
        data = m_buffer->GetStart();
    }

    if (data && length > 0) {
        const OXAResult written = m_peer->Write(data, length);
        // The partner's conduit may be closed or broken: the packet is lost, and the log says so.
        if (OxaFailed(written))
            OXA_TRACE("OXABoxRedirector::Notification(..) peer->Write() failed - 0x%08X, %u byte packet dropped",
                      written, static_cast<unsigned>(length));
    }
    return OXAResult_StopNotification;
}
