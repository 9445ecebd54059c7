#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "oxaBox.h"
#include "oxaTypes.h"

namespace pf::serial {
class Port;
}
class OXAConduit;

// The serial port box: the bottom of a conduit over a serial device. It opens the named port
// for itself alone, sets speed and flow control, and runs one reader thread that watches the
// carrier-detect line and hands received bytes upward by notification. The boxes above (modem,
// modem detection, PPP) write through the conduit and reach the port's settings through the
// conduit's property routing.
class OXABoxSerial : public OXABox {
public:
    explicit OXABoxSerial(OXAConduit* conduit);
    ~OXABoxSerial() override;

    using OXABox::GetProperty;
    using OXABox::SetProperty;

    OXAResult GetProperty(std::uint32_t id, OxaInt* value) override;
    OXAResult SetProperty(std::uint32_t id, OxaInt value) override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;

    OXAResult Close() override;
    OXAResult Open() override;
    // The bytes of the running data notification.
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override;
    // Returns when the bytes are written.
    OXAResult Write(const void* buffer, std::uint32_t length) override;
    // The reader thread's loop.
    OXAResult EventHandler(OxaInt first, OxaInt second, OxaInt third) override;

    // The speed the port is set to for a requested one: the table speeds, with 14400 on 19200
    // and 28800 on 38400 (the port has no such rates); 0 (keep the port's speed) for others.
    static std::uint32_t MapBaudRate(std::uint32_t speed);

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

private:
    static OXAResult ReadThread(void* conduit, void* box);

    OXAResult UpdateIOParms();
    OXAResult BouncePort(std::uint32_t delay);
    // The port vanished: it counts as closed from now on (its descriptor is kept for Close)
    // and, while the box is Open, the conduit is broken.
    OXAResult PortGone();
    std::shared_ptr<pf::serial::Port> Port();
    bool OnReaderThread() const;
    // Sleeps the open delay, or less when the conduit asks to close meanwhile.
    void SleepOpenDelay(std::uint32_t ms);

    static const OXAPropertyRow kPropertyTable[];

    std::atomic<std::uint32_t> mInputBufferSize{24376};
    std::atomic<std::uint32_t> mOutputBufferSize{8192};
    // The port and whether it counts as open; the reader thread and writers hold their own
    // reference, so the descriptor closes only when nobody is in a call on it.
    std::mutex mPortLock;
    std::shared_ptr<pf::serial::Port> mPort;
    std::atomic<bool> mPortValid{false};
    std::atomic<std::uint32_t> mHardwareFlow{1};
    OXAPropertyString mPortName = {};
    std::atomic<std::uint32_t> mSpeed{57600};
    std::mutex mWriteLock;  // one write on the wire at a time
    std::atomic<std::uint32_t> mCarrier{0};
    // The block of the running notification (the reader thread's buffer).
    std::mutex mPendingLock;
    const std::uint8_t* mPendingData = nullptr;
    std::uint32_t mPendingLength = 0;
    std::atomic<std::uint32_t> mOpenDelay{0};
    std::atomic<std::uint32_t> mReaderThreadId{0};
};
