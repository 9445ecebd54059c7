#pragma once
#include <cstdint>
#include <vector>

#include "OxaBoxDARE/oxaBoxDARE.h"
#include "oxaList.h"
#include "oxaThreadCommon.h"
#include "oxaTypes.h"

class DAREFrame;
class OXAConduit;

// One redirected DNS query. Addresses and the port are kept as they stand in the packet
// (network order).
struct IPNATActiveQuery {
    std::uint32_t clientPort = 0;
    std::uint32_t clientAddress = 0;
    std::uint32_t originalServer = 0;
    std::uint32_t second = 0;  // OxaGetTicks / OxaTicksPerSecond when the query went out
    // Where the query was sent instead: only an answer from there is relabelled.
    std::uint32_t redirectedServer = 0;
};

// The redirected queries that wait for their answer; the list owns its records.
class IPNATActiveQueryList {
public:
    static constexpr std::uint16_t kCapacity = 64;

    IPNATActiveQueryList() : mList(kCapacity) {}
    virtual ~IPNATActiveQueryList();
    IPNATActiveQueryList(const IPNATActiveQueryList&) = delete;
    IPNATActiveQueryList& operator=(const IPNATActiveQueryList&) = delete;

    OXAList& List() { return mList; }
    IPNATActiveQuery* At(std::uint16_t index);
    // Frees every record and empties the list.
    void Clear();

private:
    OXAList mList;
};

// The fields of an IPv4 UDP packet that the box reads and rewrites.
struct IPNATUdpPacket {
    std::uint32_t headerLength = 0;  // of the IPv4 header, options included
    std::uint32_t totalLength = 0;   // of the IPv4 packet
    std::uint32_t source = 0;        // network order
    std::uint32_t destination = 0;   // network order
    std::uint16_t sourcePort = 0;    // host order
    std::uint16_t destinationPort = 0;
};

// Redirects DNS queries (box type 0x05008800). It carries PPP frames with IPv4 packets, the DNS
// client's side below and the network above. A query from below to a server that is not on the
// list of valid DNS servers goes to the first listed server instead; the answer from that server
// comes back relabelled with the server the client asked. Everything else passes unchanged.
class OXABoxIPNAT : public OXABoxDARE {
public:
    static constexpr std::uint32_t kDnsPort = 53;
    // An answer restores the server only this many whole seconds after the query.
    static constexpr std::uint32_t kQueryLifetimeSeconds = 10;
    // Where queries go when the list of valid servers is empty.
    static constexpr std::uint32_t kNoServer = 0xFFFFFFFFu;

    explicit OXABoxIPNAT(OXAConduit* conduit);
    ~OXABoxIPNAT() override;

    const char* GetClassName() const override;
    OXAPropertyHierarchy GetPropertySearchHierarchy() const override;
    const OXAPropertyRow* GetPropertyTable() const override;
    static OXAPropertyHierarchy ClassSearchHierarchy();

    std::uint32_t GetDiagKind() override;
    OXAResult OnGetProperty(std::uint32_t id, OxaInt* value, char* text, bool integer) override;
    OXAResult OnSetProperty(std::uint32_t id, OxaInt value, const char* text, bool integer) override;
    void OnProtocolClose() override;
    void OnProtocolOpen() override;
    int OnProcessIncomingFrame(DAREFrame* frame) override;
    int OnProcessOutgoingFrame(DAREFrame* frame) override;

    // ---- the packet reader
    // Advances past the PPP header of an IPv4 frame: an optional FF 03, an optional 00, then
    // 21. False (nothing advanced) for anything else, and for frames of 4 bytes or fewer.
    static bool SkipPppHeader(const std::uint8_t*& data, std::uint32_t& length);
    // Reads an IPv4 UDP packet from the `length` bytes at `ip`: version 4, a header of 20 to 60
    // bytes, no fragment, a total length within the bytes and a whole UDP header within the
    // total length. False for anything else.
    static bool ReadUdpPacket(const std::uint8_t* ip, std::uint32_t length, IPNATUdpPacket* packet);
    // Replaces the address at `offset` (12 source, 16 destination) and updates the IPv4 header
    // checksum and a UDP checksum in use incrementally (RFC 1624), so that a packet that was
    // right stays right and a packet that was wrong stays wrong.
    static void RewriteAddress(std::uint8_t* ip, const IPNATUdpPacket& packet, std::uint32_t offset,
                               std::uint32_t address);

    // Handles one frame: from below a possible query, from above a possible answer. True when
    // the frame was changed.
    bool ProcessDnsPacket(DAREFrame* frame, bool fromBelow);

    // ---- the queries
    bool IsValidDNSServer(std::uint32_t address);
    void AddActiveQuery(std::uint32_t originalServer, std::uint32_t redirectedServer, std::uint32_t clientAddress,
                        std::uint32_t clientPort);
    // The original server of the query of that client, when the query is still live and the
    // answer comes from the server it was sent to. An answer from there uses the query up, live
    // or expired; one from elsewhere leaves it for the right answer.
    bool FindActiveQuery(std::uint32_t* server, std::uint32_t clientAddress, std::uint32_t clientPort,
                         std::uint32_t answeringServer);
    void RemoveActiveQuery(std::uint32_t clientAddress, std::uint32_t clientPort);
    void ClearActiveQueries();
    std::uint16_t GetActiveQueryCount();
    // Records the query and replaces the server by the first valid one.
    void RedirectQuery(std::uint32_t* server, std::uint32_t clientAddress, std::uint32_t clientPort);
    // Replaces the answering server by the one the client asked; true when it did.
    bool RestoreQueryServer(std::uint32_t* server, std::uint32_t clientAddress, std::uint32_t clientPort);

private:
    static const OXAPropertyRow kPropertyTable[];

    // Guards the queries and the valid servers: queries arrive on the receive side while answers
    // arrive on the transmit side.
    OXAMutex mQueryLock;
    IPNATActiveQueryList mActiveQueries;
    // The value of IPNATValidDNSServers as it was set (0: no list), and a copy of the addresses
    // it held then, so that the setter's list may go at any time.
    OxaInt mValidDNSServers = 0;
    std::vector<std::uint32_t> mValidServers;
};
