/*
 * Base behaviour of a box that works as part of a conduit: it joins the conduit when constructed
 * and leaves it when destroyed. State changes, callbacks and notifications all travel through that
 * conduit, and without one they are dropped or answered with NoObjectsAvailable. Opening, closing
 * and data transfer have no meaning at this level and return Unimplemented, so a concrete box has
 * to supply those it supports.
 */
#include "oxaBox.h"

#include "oxaConduit.h"
#include "oxaLog.h"
#include "oxaNames.h"

const OXAPropertyRow OXABox::kPropertyTable[] = {
    OxaIntegerProperty<&OXABox::mConduit>(OXAProperty_BoxConduit, OXAAccess_Always),
    OxaEndOfProperties,
};

// A null conduit is allowed and leaves the box unattached. AddBox runs while only the base part
// exists, so a virtual call it makes on the box reaches this class's version, not a derived one.
OXABox::OXABox(std::uint32_t boxType, OXAConduit* conduit) : OXAObject(boxType) {
    OXA_WHISPER("new OXABox(0x%08lX)", static_cast<unsigned long>(reinterpret_cast<OxaInt>(conduit)));
    if (conduit) conduit->AddBox(this);
}

OXABox::~OXABox() {
    OXA_WHISPER("delete OXABox");
    // The derived part is already destroyed here, so the conduit may use the box only as a plain
    // OXABox during the removal.
    if (OXAConduit* conduit = GetConduit()) {
        // A box must never stay linked in a conduit after it is gone, even when the conduit
        // refuses the removal because it is not closed.
        if (OxaFailed(conduit->RemoveBox(this))) conduit->ForgetBox(this);
    }
}

OXAPropertyHierarchy OXABox::ClassSearchHierarchy() {
    // Built once, on the first call, from this class's rows and the parent's hierarchy; later
    // calls share it.
    static const OXAPropertyTableList tables(kPropertyTable, OXAObject::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABox::ClassPropertyTable() { return kPropertyTable; }

OXAPropertyHierarchy OXABox::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABox::GetPropertyTable() const { return kPropertyTable; }

OXACore* OXABox::GetCore() const {
    OXAConduit* conduit = GetConduit();
    return conduit ? conduit->GetCore() : nullptr;
}

void OXABox::SetState(std::uint32_t state, bool keepBroken) {
    const std::uint32_t old = ExchangeState(state, keepBroken);
    // Recomputes what the exchange stored, to compare it with the old state. If the box was Open
    // and Broken and Open is set with keepBroken, both values are equal and no callback goes out;
    // without keepBroken the Broken bit is lost and the change is reported.
    const std::uint32_t now = keepBroken ? (state | (old & OXAObjectState_Broken)) : state;
    OXAConduit* conduit = GetConduit();
    // Comes before the callback, so the conduit has been told of the break when the user hears of
    // it. It happens even if the box was already broken.
    if ((state & OXAObjectState_Broken) && conduit) conduit->SetBroken();
    if (now != old) {
        // Tests the requested state for exactly Open, so Open combined with another bit does not
        // cause a dump.
        if (state == OXAObjectState_Open) DumpProperties(OXADiagKind_Critical);
        Callback(0, OXAResult_ProgressIndication, OXAProgress_ConduitBoxStateChanged);
    }
}

void OXABox::DumpProperties(std::uint32_t) {}

OXAResult OXABox::Close() {
    OXA_WARNING("OXABox::Close() unhandled");
    return OXAResult_Unimplemented;
}

OXAResult OXABox::Open() {
    OXA_WARNING("OXABox::Open() unhandled");
    return OXAResult_Unimplemented;
}

// The length is left as the caller passed it, so only the result tells that nothing was read.
OXAResult OXABox::Read(void* buffer, std::uint32_t& length) {
    OXA_WARNING("OXABox::Read(0x%08lX, %d) unhandled",
                static_cast<unsigned long>(reinterpret_cast<OxaInt>(buffer)), static_cast<int>(length));
    return OXAResult_Unimplemented;
}

OXAResult OXABox::ReadPtr(void*& data, std::uint32_t& length) {
    OXA_WARNING("OXABox::ReadPtr(0x%08lX, 0x%08X) unhandled",
                static_cast<unsigned long>(reinterpret_cast<OxaInt>(data)), length);
    return OXAResult_Unimplemented;
}

OXAResult OXABox::Write(const void* buffer, std::uint32_t length) {
    OXA_WARNING("OXABox::Write(0x%08lX, %d) unhandled",
                static_cast<unsigned long>(reinterpret_cast<OxaInt>(buffer)), static_cast<int>(length));
    return OXAResult_Unimplemented;
}

OXAResult OXABox::Callback(std::uint32_t event, OXAResult result, OxaInt parameter) {
    if (OXAConduit* conduit = GetConduit()) return conduit->CallUserCallback(this, event, result, parameter);
    OXA_TRACE("OXABox::Callback(): no conduit available");
    return OXAResult_NoObjectsAvailable;
}

// Unlike Callback, this leaves it to the conduit to act on callUser.
OXAResult OXABox::Notify(std::uint32_t event, OXAResult result, OxaInt parameter, bool callUser) {
    if (OXAConduit* conduit = GetConduit()) return conduit->Notify(this, event, result, parameter, callUser);
    OXA_TRACE("OXABox::Notify(): no conduit available");
    return OXAResult_NoObjectsAvailable;
}

// Ignoring a notification counts as success, unlike the unhandled operations above, so a box
// without interest in them need not override this.
OXAResult OXABox::Notification(OXAConduit*, OXABox*, std::uint32_t, OXAResult, OxaInt) {
    return OXAResult_NoError;
}

OXAResult OXABox::EventHandler(OxaInt, OxaInt, OxaInt) { return OXAResult_NoError; }
