#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "oxaBox.h"
#include "oxaPendingData.h"
#include "oxaTypes.h"

class OXAConduit;

// Sits between a box that carries IP packets (raw, or in PPP frames) and the box above, and
// inspects every IPv4 packet that passes either way: it lowers the TCP maximum segment size of
// SYN segments to fit a smaller MTU, drops broadcast, NetBIOS and DHCP client traffic and,
// with a local address set, packets of a foreign host, reports once per open that IP flows,
// and traces each packet.
class OXABoxIPFilter : public OXABox {
public:
    enum class Direction { Up, Down };

    static constexpr std::uint32_t kReceiveBufferSize = 1600;
    static constexpr std::uint32_t kDefaultMssLimit = 1460;
    static constexpr std::size_t kTraceLineSize = 200;

    explicit OXABoxIPFilter(OXAConduit* conduit);
    ~OXABoxIPFilter() override;

    using OXABox::GetProperty;
    using OXABox::SetProperty;
    OXAResult GetProperty(std::uint32_t id, OxaInt* value) override;
    OXAResult SetProperty(std::uint32_t id, OxaInt value) override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    OXAResult Close() override;
    OXAResult Open() override;
    OXAResult Read(void* buffer, std::uint32_t& length) override;
    OXAResult ReadPtr(void*& data, std::uint32_t& length) override;
    OXAResult Write(const void* buffer, std::uint32_t length) override;
    OXAResult Notification(OXAConduit* conduit, OXABox* box, std::uint32_t event, OXAResult result,
                           OxaInt parameter) override;

    // True when the packet (as the box below carries it) is to be dropped. A SYN's maximum
    // segment size may be lowered in place. Reads and writes stay within the `length` bytes.
    bool Filter(std::uint8_t* data, std::uint32_t length, Direction direction);

    // The IP packet within data as it travels: itself, or the payload of a PPP frame carrying
    // IP (with or without address and control field, with a one- or two-byte protocol field).
    // False for anything that is not IP.
    static bool FindIpPacket(const std::uint8_t* data, std::uint32_t length, bool syncPpp, std::uint32_t* offset);
    // Lowers the maximum segment size option of a TCP SYN in an IPv4 packet to the limit and
    // recomputes the TCP checksum; true when it changed the packet. Fragments, truncated
    // headers and packets whose total length exceeds `length` stay as they are.
    static bool ClampMss(std::uint8_t* ip, std::uint32_t length, std::uint32_t limit);
    // True for an IPv4 TCP segment with SYN set whose headers lie within `length`: what
    // ClampMss may change.
    static bool IsTcpSyn(const std::uint8_t* ip, std::uint32_t length);
    // The TCP checksum of the segment of `tcpLength` bytes behind an IP header of `headerLength`
    // bytes, with the segment's checksum field taken as zero.
    static std::uint16_t TcpChecksum(const std::uint8_t* ip, std::uint32_t headerLength, std::uint32_t tcpLength);
    // The trace line of an IP packet of at least 20 bytes; the left side is the host below.
    static const char* FormatTrace(char* line, std::size_t size, const std::uint8_t* ip, std::uint32_t length,
                                   Direction direction);

    static OXAPropertyHierarchy ClassSearchHierarchy();
    static const OXAPropertyRow* ClassPropertyTable();

private:
    static const OXAPropertyRow kPropertyTable[];

    OXAPendingData m_pending;
    std::uint8_t m_receiveBuffer[kReceiveBufferSize] = {};
    std::atomic<std::uint32_t> m_ipFlowing{0};
    std::atomic<std::uint32_t> m_mssLimit{kDefaultMssLimit};
    std::atomic<std::uint32_t> m_syncPpp{0};
    std::atomic<std::uint32_t> m_localIp{0};
    std::atomic<std::uint32_t> m_broadcast{1};
    std::atomic<std::uint32_t> m_netbios{1};
    std::atomic<std::uint32_t> m_dhcp{1};
};
