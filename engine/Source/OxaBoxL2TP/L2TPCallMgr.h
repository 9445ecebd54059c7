#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "OxaBoxL2TP/L2TPSessionList.h"

// A PPP Disconnect Cause: the value of the PPP Disconnect Cause AVP as it stands (codes in
// network order in the local record, in host order in the peer record). Code 0xFFFF: none.
struct L2TPPppDisconnectCause {
    std::uint16_t code;
    std::uint16_t protocol;
    std::uint8_t direction;
    char message[300];
};
static_assert(offsetof(L2TPPppDisconnectCause, message) == 5, "the record is the PPP Disconnect Cause value");

// A call of a tunnel: the tunnel's ID, data sequencing and its counters, and the PPP disconnect
// causes.
class L2TPCallItem : public L2TPSessionItem {
public:
    explicit L2TPCallItem(std::uint16_t localID = 0);
    ~L2TPCallItem() override;

    // The peer's Result Code as a CDN result.
    OXAResult GetResultAsOXAResult() override;
    OXAResult GetPppDisconnectAsOXAResult();

    std::uint16_t GetTunnelID() const { return mTunnelID.load(); }
    void SetTunnelID(std::uint16_t id) { mTunnelID.store(id); }
    bool IsDataSequencing() const { return mDataSequencing.load() != 0; }
    void SetDataSequencing(bool set) { mDataSequencing.store(set ? 1 : 0); }
    std::uint16_t GetDataNr() const { return mDataNr.load(); }
    void SetDataNr(std::uint16_t value) { mDataNr.store(value); }
    std::uint16_t GetDataNs() const { return mDataNs.load(); }
    void SetDataNs(std::uint16_t value) { mDataNs.store(value); }
    // The Ns of the next data message, counted on.
    std::uint16_t TakeDataNs() { return mDataNs.fetch_add(1); }

    // Sets the local record while its code is 0xFFFF; the message is cut to 299 characters.
    bool SetLocalPppDisconnectCause(std::uint16_t code, std::uint16_t protocol, std::uint8_t direction,
                                    const char* message);
    L2TPPppDisconnectCause GetLocalPppDisconnectCause() const;
    // Stores a received value while the peer code is 0xFFFF: at most 304 bytes and a NUL.
    bool SetPeerPppDisconnectCause(const void* bytes, std::uint32_t length);
    L2TPPppDisconnectCause GetPeerPppDisconnectCause() const;

private:
    std::atomic<std::uint16_t> mTunnelID{0};
    std::atomic<std::uint32_t> mDataSequencing{0};
    std::atomic<std::uint16_t> mDataNr{0};
    std::atomic<std::uint16_t> mDataNs{0};
    L2TPPppDisconnectCause mLocalPppCause;
    L2TPPppDisconnectCause mPeerPppCause;
};

// The calls of one tunnel.
class L2TPCallMgr : public L2TPSessionList {
public:
    using CallPtr = std::shared_ptr<L2TPCallItem>;

    L2TPCallMgr();
    ~L2TPCallMgr() override;

    const char* GetClassName() const override;
    const char* GetKindName() const override;
    // A call manager belongs to a tunnel: this form is refused.
    bool Initialize(DAREObjectOwner* owner) override;
    // Binds the owner and creates the pending call of the tunnel.
    bool Initialize(DAREObjectOwner* owner, std::uint16_t tunnelLocalID);
    // Asks every active call to close (Local Close Request), then ends the list.
    bool Terminate() override;

    // A call with a drawn local ID (or the given one) becomes the pending call, in the first
    // phase of an incoming call, IDLE.
    bool CreatePendingCall(std::uint16_t tunnelLocalID, std::uint16_t localID = 0);

    CallPtr FindCall(std::uint16_t id, bool matchPeer = false);
    CallPtr GetPendingCall();
};
