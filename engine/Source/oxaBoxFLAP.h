#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "oxaBox.h"
#include "oxaPacketBuffer.h"
#include "oxaPendingData.h"
#include "oxaTypes.h"

class OXAConduit;

// The receive buffer of the FLAP box: it holds one frame, header and data, at a time.
class OXAFLAPBuffer : public OXAPacketBuffer {
public:
    static constexpr std::uint32_t kHeaderSize = 6;
    // The largest legal frame: a header and 65535 data bytes.
    static constexpr std::uint32_t kSize = kHeaderSize + 0xFFFF;

    OXAFLAPBuffer() : OXAPacketBuffer(kSize) {}

    // The bytes still missing: of the header while it is incomplete, else of the frame.
    std::uint32_t BytesNeeded();
    // At least a header and the data length that the header announces.
    bool IsComplete() override;
    std::uint16_t DataLength();
};

// Frames a byte stream into FLAP frames: an asterisk, a frame type, a 16-bit sequence number
// and a 16-bit data length, then the data. Placed above a stream box (a TCP socket box), it
// signs on when it opens, sends each write as a data frame, reassembles incoming frames from the
// stream however it is cut, checks their sequence, hands the data of each data frame upward and
// signs off when it closes.
class OXABoxFLAP : public OXABox {
public:
    enum FrameType : std::uint8_t { Signon = 1, Data = 2, Error = 3, Signoff = 4, KeepAlive = 5 };
    static constexpr std::uint8_t kAsterisk = 0x2A;
    static constexpr std::uint32_t kMaxData = 0xFFFF;

    explicit OXABoxFLAP(OXAConduit* conduit);
    ~OXABoxFLAP() override;

    using OXABox::GetProperty;
    using OXABox::SetProperty;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;
    OXAResult Notification(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                           OxaInt parameter) override;

    // New sequence numbers, nobody signed on, an empty receive buffer.
    void Initialize();
    OXAResult SendFrame(std::uint8_t type, const void* data, std::uint32_t length);
    // Takes stream bytes as the box below delivers them and processes every frame they
    // complete. 0, or the failure of a frame (the stream is then given up until the next open).
    OXAResult Receive(const std::uint8_t* data, std::uint32_t length);
    bool CheckSignonStatus();

    std::uint16_t SendSequence() const { return m_sendSequence.load(); }
    std::uint16_t ReceivedSequence() const { return m_receivedSequence.load(); }

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

private:
    OXAResult ProcessFrame(const std::uint8_t* frame);
    OXAResult ValidateFrameHeader(const std::uint8_t* frame);
    // Sends a sign-off unless one went out since the last sign-on.
    void SendSignoffOnce();

    static const OXAPropertyRow kPropertyTable[];

    std::atomic<std::uint16_t> m_receivedSequence{0};
    std::atomic<std::uint16_t> m_sendSequence{0};
    const std::uint8_t m_signonData[4] = {0x00, 0x00, 0x00, 0x01};
    OXAFLAPBuffer* m_receiveBuffer;
    std::atomic<bool> m_signedOn{false};
    std::atomic<bool> m_waitingForSignon{false};
    std::atomic<bool> m_signoffSent{false};
    std::atomic<std::uint32_t> m_signonTimeout{5};

    // Frames go out whole and in the order of their sequence numbers. A frame sent while one
    // goes out on the same thread (a box below that answers at once) follows it.
    std::recursive_mutex m_sendLock;
    // The receive buffer and the stream's failure belong to the notifying thread, but an open
    // resets them.
    std::mutex m_receiveLock;
    std::atomic<OXAResult> m_streamFailure{OXAResult_NoError};
    std::atomic<bool> m_signonAnnounced{false};
    std::mutex m_signonLock;
    std::condition_variable m_signonChanged;
    OXAPendingData m_pending;  // a data frame's data while it is handed upward
};
