#pragma once
#include <atomic>
#include <cstdint>

#include "oxaObject.h"
#include "oxaTypes.h"

class OXAConduit;
class OXACore;
class OXAThread;

// A protocol or device layer. It sits in at most one conduit, between the box below it (nearer
// the wire) and the box above it (nearer the user).
//
// Every box's Close must be harmless when repeated and on a box that never opened: a conduit
// closes a box again when a close overtakes its open, and once more when it is destroyed.
class OXABox : public OXAObject {
public:
    // With a conduit, the box adds itself on top of it.
    OXABox(std::uint32_t boxType, OXAConduit* conduit);
    ~OXABox() override;

    using OXAObject::GetProperty;
    using OXAObject::SetProperty;

    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    void SetState(std::uint32_t state, bool keepBroken) override;

    // Lists the box's properties in the log; the base lists nothing (a box that overrides it
    // uses OxaDumpProperties, which masks secrets).
    virtual void DumpProperties(std::uint32_t kind);
    virtual OXAResult Close();
    virtual OXAResult Open();
    // Copies waiting incoming data into the buffer; `length` is the room and then the bytes given.
    virtual OXAResult Read(void* buffer, std::uint32_t& length);
    // Hands out a pointer to waiting incoming data and its length instead of copying it.
    virtual OXAResult ReadPtr(void*& data, std::uint32_t& length);
    virtual OXAResult Write(const void* buffer, std::uint32_t length);
    // Reports an event to the conduit's user.
    virtual OXAResult Callback(std::uint32_t event, OXAResult result, OxaInt parameter);
    // Reports an event to the boxes above and, with callUser, to the user.
    virtual OXAResult Notify(std::uint32_t event, OXAResult result, OxaInt parameter, bool callUser);
    // A notification of a box below; 0 lets it pass on upward, 4 consumes it.
    virtual OXAResult Notification(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                                   OxaInt parameter);
    // Entry for events of the box's own worker threads and timers.
    virtual OXAResult EventHandler(OxaInt first, OxaInt second, OxaInt third);

    OXAConduit* GetConduit() const { return mConduit.load(std::memory_order_acquire); }
    OXACore* GetCore() const;

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

protected:
    // A worker thread of the box; the base only clears it, the box that uses it deletes it.
    OXAThread* mWorkerThread = nullptr;

private:
    friend class OXAConduit;
    static const OXAPropertyRow kPropertyTable[];

    std::atomic<OXAConduit*> mConduit{nullptr};
};
