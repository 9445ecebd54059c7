/*
 * Bridges a conduit to a dial-up WAN interface object that exists only between Open and Close.
 * Open creates it, hands it the stored settings and dials; from then on its callback enters at
 * AdapterCallback, which sorts frames from dial events. A frame stays pending only while its
 * notification runs, and the box above fetches it then through Read or ReadPtr; Write goes the
 * other way under the shared lock. A thread-local marks the box whose callback is running, so that
 * Close, Open and the destructor can tell when waiting for the interface would mean waiting for
 * themselves.
 */
#include "oxaBoxDorvWanAdapter.h"

#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "WanAdapter/AdapterInterface.h"
#include "WanAdapter/WanChannelRecords.h"
#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"

OXA_BOX_FACTORY(OXABoxType_DorvWanAdapter, OXABoxDorvWanAdapter);

namespace {

// The box whose interface callback runs on this thread (its read thread or the dial-up
// notifier), if any.
thread_local const OXABoxDorvWanAdapter* tInCallbackOf = nullptr;

}  // namespace

// The password can be written but never read back: whoever holds the conduit has no business
// with it once it is set.
const OXAPropertyRow OXABoxDorvWanAdapter::kPropertyTable[] = {
    OxaStringProperty<&OXABoxDorvWanAdapter::mUserName>(OXAProperty_DorvWanAdapterUserName,
                                                        OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaStringProperty<&OXABoxDorvWanAdapter::mPassword>(OXAProperty_DorvWanAdapterPassword, OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxDorvWanAdapter::mIPAddress>(OXAProperty_DorvWanAdapterAddress, OXAAccess_ReadOpen),
    OxaIntegerProperty<&OXABoxDorvWanAdapter::mLine>(OXAProperty_DorvWanAdapterLine,
                                                     OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxDorvWanAdapter::mSetDefaultRoute>(OXAProperty_DorvWanAdapterSetDefaultRoute,
                                                                OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxDorvWanAdapter::mDeleteEntryOnOpen>(OXAProperty_DorvWanAdapterDeleteEntryOnOpen,
                                                                  OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaEndOfProperties,
};

OXABoxDorvWanAdapter::OXABoxDorvWanAdapter(OXAConduit* conduit) : OXABox(OXABoxType_DorvWanAdapter, conduit) {
    OXA_WHISPER("new OXABoxDorvWanAdapter()");
}

OXABoxDorvWanAdapter::~OXABoxDorvWanAdapter() {
    OXA_WHISPER("delete OXABoxDorvWanAdapter()");
    // Must come first: when called inside the callback, Close may start the mRetired thread that
    // the next lines detach or join. Destroying a std::thread that is still joinable would end the
    // process. Detaching is possible because that thread captures the interface pointer and
    // nothing of the box.
    Close();
    // Destroyed from a callback of its interface, the box cannot wait for the hang-up there.
    if (tInCallbackOf == this && mRetired.joinable()) mRetired.detach();
    JoinRetired();
    // A plain memset just before the object's end could be optimised away; explicit_bzero is not.
    explicit_bzero(mPassword, sizeof mPassword);
}

// After a join the thread is no longer joinable, so repeated calls do nothing. Callers other than
// Close skip this on a callback thread of this box.
void OXABoxDorvWanAdapter::JoinRetired() {
    if (mRetired.joinable()) mRetired.join();
}

// The list, this class's table together with the base class's, is built once on the first call;
// C++ guards the initialisation of a local static against concurrent callers.
OXAPropertyHierarchy OXABoxDorvWanAdapter::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxDorvWanAdapter::ClassPropertyTable() { return kPropertyTable; }

OXAPropertyHierarchy OXABoxDorvWanAdapter::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxDorvWanAdapter::GetPropertyTable() const { return kPropertyTable; }

OXAResult OXABoxDorvWanAdapter::GetProperty(std::uint32_t id, OxaInt* value) {
    if (id != OXAProperty_DorvWanAdapterOK) return OXABox::GetProperty(id, value);
    if (!value) return OXAResult_GeneralError;
    bool ok = false;
    {
        // Held across the query so that Close cannot delete the interface in the middle of it. A
        // closed box has none, so a temporary one is asked instead and the property can be read
        // without dialling.
        std::shared_lock<std::shared_mutex> lock(mAdapterLock);
        if (CAdapterInterface* adapter = mAdapter.load()) {
            ok = adapter->IsAdapterOK();
        } else {
            CAdapterInterface probe;
            ok = probe.IsAdapterOK();
        }
    }
    *value = ok ? 1 : 0;
    return OXAResult_NoError;
}

OXAResult OXABoxDorvWanAdapter::Open() {
    OXA_TRACE("OXABoxDorvWanAdapter::Open: enter");
    // A second Open leaves the running connection and the box's state as they are.
    if (mAdapter.load()) return OXAResult_ObjectBusy;
    // An interface closed from its own callback is hung up first: one dial at a time.
    if (tInCallbackOf != this) JoinRetired();

    // The PPP box above exchanges whole frames with us, without byte framing.
    if (OXAConduit* conduit = GetConduit())
        for (OXABox* box = conduit->TopBox(); box; box = conduit->NextBox(box))
            box->SetProperty(OXAProperty_PPPIsSynchronous, static_cast<OxaInt>(1));

    auto* adapter = new (std::nothrow) CAdapterInterface();
    if (!adapter) {
        SetState(OXAObjectState_Closed, false);
        return OXAResult_OutOfMemory;
    }
    adapter->SetCallback(&OXABoxDorvWanAdapter::AdapterCallback, this);
    adapter->SetUserName(mUserName);
    adapter->SetPassword(mPassword);
    adapter->SetDefaultRoute(mSetDefaultRoute.load() != 0);
    adapter->SetDeleteEntry(mDeleteEntryOnOpen.load() != 0);
    // Published before dialling: a connected event that arrives before Connect returns looks up
    // mAdapter to fetch the address, and would find null if this came later.
    mAdapter.store(adapter);

    const OXAResult result = adapter->Connect(mLine.load());
    if (result == OXAResult_NoError) {
        SetState(OXAObjectState_Open, false);
    } else {
        {
            // Taking the exclusive side waits for writers that picked up the pointer while the
            // dial was running; later ones see null, so the delete below has no user left.
            std::unique_lock<std::shared_mutex> lock(mAdapterLock);
            mAdapter.store(nullptr);
        }
        adapter->SetCallback(nullptr, nullptr);
        delete adapter;
        SetState(OXAObjectState_Closed, false);
    }
    OXA_TRACE("OXABoxDorvWanAdapter::Open: exit");
    return result;
}

OXAResult OXABoxDorvWanAdapter::Close() {
    OXA_TRACE("OXABoxDorvWanAdapter::Close: enter");
    if (CAdapterInterface* adapter = mAdapter.load()) {
        if (tInCallbackOf == this) {
            // Closed from the interface's own callback (the conduit closed from a frame's or a
            // dial event's report): that thread cannot wait for itself and runs on in the
            // interface once the callback returns. Another thread hangs up and deletes it.
            adapter->SetCallback(nullptr, nullptr);
            {
                std::unique_lock<std::shared_mutex> lock(mAdapterLock);
                mAdapter.store(nullptr);
            }
            // Assigning to a std::thread that is still joinable calls std::terminate, so an
            // earlier hang-up has to be finished before mRetired is reused.
            JoinRetired();
            try {
                mRetired = std::thread([adapter] {
                    adapter->Disconnect();
                    delete adapter;
                });
            } catch (...) {
                // Reached when the thread could not be started. Deleting here is no option, as the
                // interface's own code is still running beneath this call, so the object is given
                // up and only logged.
                OXA_CRITICAL("OXABoxDorvWanAdapter::Close: interface left behind");
            }
        } else {
            // Hangs up with the callback still set and no lock held, so events raised by the
            // disconnect can still reach the box. Only then is the pointer withdrawn under the
            // exclusive lock, which lets running writes finish before the delete.
            adapter->Disconnect();
            adapter->SetCallback(nullptr, nullptr);
            {
                std::unique_lock<std::shared_mutex> lock(mAdapterLock);
                mAdapter.store(nullptr);
            }
            delete adapter;
        }
    }
    mIPAddress = 0;
    SetState(OXAObjectState_Closed, false);
    OXA_TRACE("OXABoxDorvWanAdapter::Close: exit");
    return OXAResult_NoError;
}

void OXABoxDorvWanAdapter::AdapterCallback(int kind, const void* data, int length, void* user) {
    auto* box = static_cast<OXABoxDorvWanAdapter*>(user);
    if (!data || !box) {
        OXA_ASSERTION("false");
        return;
    }
    // The previous value is restored rather than null, so a callback of one box nested inside that
    // of another on the same thread leaves the outer mark intact.
    const OXABoxDorvWanAdapter* outer = tInCallbackOf;
    tInCallbackOf = box;
    if (kind == kWanAdapterFrame)
        box->OnFrame(data, length);
    else if (kind == kWanAdapterDialEvent && length >= static_cast<int>(sizeof(RasStatusRecord)))
        box->OnDialEvent(data);
    tInCallbackOf = outer;
}

void OXABoxDorvWanAdapter::OnFrame(const void* data, int length) {
    OXA_WHISPER("OXABoxDorvWanAdapter::AdapterCallback: data available, size = %ld", static_cast<long>(length));
    if (length <= 0) return;
    // The bytes belong to the interface and are borrowed for the length of Notify. Clearing the
    // fields afterwards keeps a late Read from following a stale pointer.
    mPendingData = data;
    mPendingLength = static_cast<std::uint32_t>(length);
    Notify(0, OXAResult_IncomingDataAvailable, static_cast<OxaInt>(length), true);
    mPendingData = nullptr;
    mPendingLength = 0;
}

void OXABoxDorvWanAdapter::OnDialEvent(const void* data) {
    RasStatusRecord record;
    // Copied out because the callback's bytes carry no promise of alignment for the record type.
    std::memcpy(&record, data, sizeof record);
    OXA_TRACE("OXABoxDorvWanAdapter::AdapterCallback: RASCONNSTATE=%ld; err=%ld; extErr=%ld",
              static_cast<long>(record.state), static_cast<long>(record.error),
              static_cast<long>(record.extendedError));
    if (record.error != 0) {
        // Codes 600 to 800 map onto a range of their own: 691 becomes
        // OXAResult_DorvWanAdapterDUNBase + 91, while 5 or 801 becomes
        // OXAResult_DorvWanAdapterUnknown.
        const OXAResult code = record.error >= 600 && record.error <= 800
                                   ? OXAResult_DorvWanAdapterDUNBase + (record.error - 600)
                                   : OXAResult_DorvWanAdapterUnknown;
        SetState(GetState() | OXAObjectState_Broken, true);
        Notify(0, OXAResult_ConduitBroken, static_cast<OxaInt>(code), true);
    }
    // Tested independently of the error, so one event can cause both notifications. The address is
    // updated before Notify so that a listener reading the property sees the new value. mAdapter
    // can be null here if a listener closed the box during the broken notification above.
    if (record.state == 0x2000) {
        // An empty or unreadable address is no address, never the all-ones word.
        if (CAdapterInterface* adapter = mAdapter.load()) mIPAddress = WanAddressValue(adapter->GetIPAddressText());
        Notify(0, OXAResult_ProgressIndication, OXAProgress_DUNConnected, true);
    } else if (record.state == 0x2001) {
        mIPAddress = 0;
        Notify(0, OXAResult_ProgressIndication, OXAProgress_DUNDisconnected, true);
    }
}

// On entry length is the buffer's capacity, on success the frame's size. A frame can be asked for
// once, since every outcome clears it.
OXAResult OXABoxDorvWanAdapter::Read(void* buffer, std::uint32_t& length) {
    if (buffer && mPendingData && length >= mPendingLength) {
        std::memcpy(buffer, mPendingData, mPendingLength);
        length = mPendingLength;
        mPendingData = nullptr;
        mPendingLength = 0;
        OXA_WHISPER("OXABoxDorvWanAdapter::Read: ok, bytes read=%ld", static_cast<long>(length));
        return OXAResult_NoError;
    }
    if (mPendingData && length < mPendingLength) {
        OXA_TRACE("OXABoxDorvWanAdapter::Read: buf too small; buf size=%ld; need=%ld", static_cast<long>(length),
                  static_cast<long>(mPendingLength));
        // Reports the size needed, but the frame is dropped all the same: with 1500 bytes pending
        // and room for 1000, length becomes 1500 and a second Read finds nothing.
        length = mPendingLength;
        mPendingData = nullptr;
        mPendingLength = 0;
        return OXAResult_OutOfMemory;
    }
    mPendingData = nullptr;
    mPendingLength = 0;
    return OXAResult_GeneralError;
}

// Hands out the interface's own buffer without copying, so the pointer is good only until the
// running notification returns. With nothing pending the result is OXAResult_NoObjectsAvailable,
// where Read gives OXAResult_GeneralError.
OXAResult OXABoxDorvWanAdapter::ReadPtr(void*& data, std::uint32_t& length) {
    if (mPendingData) {
        data = const_cast<void*>(mPendingData);
        length = mPendingLength;
        mPendingData = nullptr;
        mPendingLength = 0;
        OXA_WHISPER("OXABoxDorvWanAdapter::ReadPtr: ok, bytes read=%ld", static_cast<long>(length));
        return OXAResult_NoError;
    }
    data = nullptr;
    length = 0;
    return OXAResult_NoObjectsAvailable;
}

OXAResult OXABoxDorvWanAdapter::Write(const void* buffer, std::uint32_t length) {
    // Kept until the write returns, which is what makes Close wait before deleting the interface.
    // Being the shared side, it lets several writers in together.
    std::shared_lock<std::shared_mutex> lock(mAdapterLock);
    CAdapterInterface* adapter = mAdapter.load();
    if (!adapter) return OXAResult_GeneralError;
    // The size test comes first, so an oversized length is neither narrowed to int nor passed to
    // the interface.
    if (length <= CAdapterInterface::kMaxFrame && adapter->WriteToMiniport(buffer, static_cast<int>(length))) {
        OXA_WHISPER("OXABoxDorvWanAdapter::Write: ok, size=%ld", static_cast<long>(length));
        return OXAResult_NoError;
    }
    OXA_WARNING("OXABoxDorvWanAdapter::Write: fail, size=%ld", static_cast<long>(length));
    return OXAResult_GeneralError;
}
