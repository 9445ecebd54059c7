/*
 * Redirects DNS queries of the client below and hides that from it. Both frame hooks feed
 * ProcessDnsPacket, which steps over the PPP header, checks the UDP packet, decides what to do,
 * and only then patches an address and its checksums. A redirected query is recorded under the
 * client's address and port; the answer going down is matched against that record and gets the
 * asked server back as its source. Both directions share the records and the server list under
 * mQueryLock, which nested calls take again, so it has to be recursive. Opening drops old records
 * and closing forgets the servers, so the list is set between the two.
 */
#include "oxaBoxIPNAT.h"

#include <cstring>
#include <new>

#include "OxaBoxDARE/DAREControlThread.h"
#include "OxaBoxDARE/DAREFrame.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"

OXA_BOX_FACTORY(OXABoxType_IPNAT, OXABoxIPNAT);

// The "IPNAT => " lines go to the engine log directly, without the box's name in front.
#define IPNAT_TRACE(...)                                                             \
    do {                                                                             \
        if (::ShouldLog(__FILE__, __LINE__, OXADiagKind_Trace, 0, nullptr)) ::LogMessage(__VA_ARGS__); \
    } while (0)

namespace {

constexpr std::uint32_t kProtocolUdp = 17;
constexpr std::uint32_t kIpHeaderMin = 20;
constexpr std::uint32_t kUdpHeader = 8;
constexpr std::uint32_t kSourceOffset = 12;
constexpr std::uint32_t kDestinationOffset = 16;
constexpr std::uint32_t kHeaderChecksumOffset = 10;
// Counted from the start of the UDP header, whereas the three offsets above count from the start
// of the IPv4 header.
constexpr std::uint32_t kUdpChecksumOffset = 6;

// Works byte by byte because a PPP header of one or three bytes can leave the packet at an odd
// address. The bytes 00 35 give 53 on any host.
std::uint16_t Read16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

void Write16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

// Copies the four bytes without swapping them, so the result stays in network order and compares
// directly with the configured servers and the recorded queries.
std::uint32_t ReadAddress(const std::uint8_t* at) {
    std::uint32_t address = 0;
    std::memcpy(&address, at, sizeof address);
    return address;
}

// A checksum after two 16-bit words of what it covers changed from the old to the new address
// (RFC 1624, equation 3: HC' = ~(~HC + ~m + m')).
std::uint16_t AdjustChecksum(std::uint16_t checksum, const std::uint8_t* oldWords, const std::uint8_t* newWords) {
    // Five 16-bit values are added, which a 32-bit sum holds without overflow; the carries are
    // folded back afterwards. Example: checksum 0x1234, first word 0x0A00 becomes 0x0B00, second
    // stays 0x0001. The sum is 0x2EEC9, folds to 0xEECB, and its complement 0x1134 is the new
    // checksum.
    std::uint32_t sum = static_cast<std::uint16_t>(~checksum);
    for (int i = 0; i < 4; i += 2) {
        sum += static_cast<std::uint16_t>(~Read16(oldWords + i));
        sum += Read16(newWords + i);
    }
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// The port as the packet holds it (network order), which is how the queries keep it.
std::uint32_t WirePort(std::uint16_t hostOrder) { return OxaSwap16(hostOrder); }
// Undoes WirePort for the trace lines; the mask is there because the queries keep the port in 32
// bits.
unsigned HostPort(std::uint32_t wirePort) { return OxaSwap16(wirePort & 0xFFFFu); }

}  // namespace

// ---- the query list

IPNATActiveQueryList::~IPNATActiveQueryList() { Clear(); }

// Null when the list has no such item, so callers test the result. The record still belongs to the
// list: the pointer holds only until the record is removed, which is why callers keep mQueryLock
// while they use it.
IPNATActiveQuery* IPNATActiveQueryList::At(std::uint16_t index) {
    IPNATActiveQuery* query = nullptr;
    return mList.GetItemAt(index, query) == OXAResult_NoError ? query : nullptr;
}

// The list stores bare pointers, so the records are deleted first and the pointers dropped right
// after; the other way round nothing would be left to delete.
void IPNATActiveQueryList::Clear() {
    const std::uint16_t count = mList.GetCount();
    for (std::uint16_t i = 0; i < count; ++i) delete At(i);
    mList.RemoveAll();
}

// ---- the box

const OXAPropertyRow OXABoxIPNAT::kPropertyTable[] = {
    OxaEndOfProperties,
};

OXABoxIPNAT::OXABoxIPNAT(OXAConduit* conduit) : OXABoxDARE(OXABoxType_IPNAT, conduit) {}

OXABoxIPNAT::~OXABoxIPNAT() {
    // A worker in asynchronous mode must be out of the hooks before the queries go.
    if (DAREControlThread* tx = GetTxThread()) tx->QuitRunningThread();
    if (DAREControlThread* rx = GetRxThread()) rx->QuitRunningThread();
    // Frees the records while the lock still exists; the list's own destructor then finds nothing
    // to do.
    ClearActiveQueries();
}

const char* OXABoxIPNAT::GetClassName() const { return "OXABoxIPNAT"; }

// Built once, on the first call, with this class's table ahead of those of the base. The own table
// is empty because the server list is handled in OnGetProperty and OnSetProperty.
OXAPropertyHierarchy OXABoxIPNAT::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABoxDARE::ClassSearchHierarchy());
    return tables.Tables();
}

OXAPropertyHierarchy OXABoxIPNAT::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }

const OXAPropertyRow* OXABoxIPNAT::GetPropertyTable() const { return kPropertyTable; }

std::uint32_t OXABoxIPNAT::GetDiagKind() { return OXADiagKind_IPNAT; }

// Hands back the list pointer as it was set, not the copied addresses. The box does not keep that
// list alive, so a caller may follow the pointer only while its owner still holds the list.
OXAResult OXABoxIPNAT::OnGetProperty(std::uint32_t id, OxaInt* value, char* text, bool integer) {
    if (id != OXAProperty_IPNATValidDNSServers) return OXABoxDARE::OnGetProperty(id, value, text, integer);
    if (!integer) return OXAResult_PropertyTypeMismatch;
    if (!value) return OXAResult_InvalidObject;
    OXAMutexLock lock(mQueryLock);
    *value = mValidDNSServers;
    return OXAResult_NoError;
}

OXAResult OXABoxIPNAT::OnSetProperty(std::uint32_t id, OxaInt value, const char* text, bool integer) {
    if (id != OXAProperty_IPNATValidDNSServers) return OXABoxDARE::OnSetProperty(id, value, text, integer);
    if (!integer) return OXAResult_PropertyTypeMismatch;
    std::vector<std::uint32_t> servers;
    // Zero and an empty list differ: with zero every server counts as valid and nothing is
    // redirected, while a list without entries makes every server invalid and sends the queries to
    // kNoServer.
    if (value != 0) {
        auto* list = reinterpret_cast<OXAList*>(value);
        const std::uint16_t count = list->GetCount();
        // The copy is made before the lock is taken, so frames in either direction wait only for
        // the swap.
        servers.reserve(count);
        for (std::uint16_t i = 0; i < count; ++i) {
            OxaInt item = 0;
            if (list->GetItemAt(i, item) == OXAResult_NoError) servers.push_back(static_cast<std::uint32_t>(item));
        }
    }
    OXAMutexLock lock(mQueryLock);
    mValidDNSServers = value;
    // The old addresses end up in `servers`, which was declared before the lock and is therefore
    // freed after the lock is released.
    mValidServers.swap(servers);
    return OXAResult_NoError;
}

// Records of an earlier session go first, so that no answer of the new one can match them. The
// server list is kept, since it was set before the open.
void OXABoxIPNAT::OnProtocolOpen() {
    ClearActiveQueries();
    SetObjectState(OXAObjectState_Open);
}

void OXABoxIPNAT::OnProtocolClose() {
    SetObjectState(OXAObjectState_Closed);
    // The list is to be set again before the next open.
    OXAMutexLock lock(mQueryLock);
    // Flag and copy change under one lock. If the copy were emptied while the flag was still set,
    // a query in between would be judged invalid and sent to kNoServer.
    mValidDNSServers = 0;
    mValidServers.clear();
}

// Frames from below carry the client's queries. The return value is 0 whether or not the frame was
// changed, so a failed rewrite does not show here.
int OXABoxIPNAT::OnProcessIncomingFrame(DAREFrame* frame) {
    ProcessDnsPacket(frame, true);
    return 0;
}

// Frames from above carry the servers' answers on their way to the client.
int OXABoxIPNAT::OnProcessOutgoingFrame(DAREFrame* frame) {
    ProcessDnsPacket(frame, false);
    return 0;
}

// ---- the packet reader

bool OXABoxIPNAT::SkipPppHeader(const std::uint8_t*& data, std::uint32_t& length) {
    // The longest header, FF 03 00 21, takes indexes 0 to 3, so more than 4 bytes keep each access
    // below in range and leave at least one byte of payload. FF 03 00 21 45 advances by 4, the
    // compressed form 21 45 by 1.
    if (!data || length <= 4) return false;
    std::uint32_t skip = 0;
    if (data[0] == 0xFF && data[1] == 0x03) skip = 2;
    if (data[skip] == 0x00) ++skip;
    if (data[skip] != 0x21) return false;
    ++skip;
    data += skip;
    length -= skip;
    return true;
}

// Each check makes the next read possible: 28 bytes cover the fixed fields, and the header length
// places the UDP header. The fragment mask 0x3FFF takes in the more-fragments bit and the offset
// but leaves out don't-fragment, so a packet with only that bit set passes.
bool OXABoxIPNAT::ReadUdpPacket(const std::uint8_t* ip, std::uint32_t length, IPNATUdpPacket* packet) {
    if (!ip || length < kIpHeaderMin + kUdpHeader) return false;
    if ((ip[0] >> 4) != 4) return false;
    // The low four bits count 32-bit words: 5 gives 20 bytes, 15 gives 60.
    const std::uint32_t headerLength = (ip[0] & 0x0Fu) * 4u;
    if (headerLength < kIpHeaderMin) return false;
    const std::uint32_t totalLength = Read16(ip + 2);
    // The UDP header lies within the packet, and the packet within the frame.
    if (totalLength > length || totalLength < headerLength + kUdpHeader) return false;
    // A fragment: later ones carry no UDP header, and the first does not carry the whole datagram.
    if ((Read16(ip + 6) & 0x3FFFu) != 0) return false;
    if (ip[9] != kProtocolUdp) return false;
    const std::uint8_t* udp = ip + headerLength;
    const std::uint32_t udpLength = Read16(udp + 4);
    // The datagram may be shorter than the IP payload, but not longer: with a total length of 60
    // and a header of 20, a UDP length of up to 40 passes.
    if (udpLength < kUdpHeader || udpLength > totalLength - headerLength) return false;
    // Filled only after all checks, so a false result leaves it untouched; with null the call just
    // validates.
    if (packet) {
        packet->headerLength = headerLength;
        packet->totalLength = totalLength;
        packet->source = ReadAddress(ip + kSourceOffset);
        packet->destination = ReadAddress(ip + kDestinationOffset);
        packet->sourcePort = Read16(udp);
        packet->destinationPort = Read16(udp + 2);
    }
    return true;
}

// Needs the `packet` that ReadUdpPacket filled for these same bytes, since its header length
// locates the UDP checksum.
void OXABoxIPNAT::RewriteAddress(std::uint8_t* ip, const IPNATUdpPacket& packet, std::uint32_t offset,
                                 std::uint32_t address) {
    std::uint8_t oldWords[4];
    std::uint8_t newWords[4];
    // The old address is saved before it is overwritten, because both checksums are adjusted from
    // the old and new words.
    std::memcpy(oldWords, ip + offset, sizeof oldWords);
    std::memcpy(newWords, &address, sizeof newWords);
    std::memcpy(ip + offset, newWords, sizeof newWords);

    std::uint8_t* headerChecksum = ip + kHeaderChecksumOffset;
    Write16(headerChecksum, AdjustChecksum(Read16(headerChecksum), oldWords, newWords));

    // The addresses are part of the UDP pseudo header. A checksum of 0 means none is used.
    std::uint8_t* udpChecksum = ip + packet.headerLength + kUdpChecksumOffset;
    const std::uint16_t old = Read16(udpChecksum);
    if (old == 0) return;
    const std::uint16_t adjusted = AdjustChecksum(old, oldWords, newWords);
    // A computed 0 goes out as 0xFFFF, its equal in one's complement arithmetic, because 0 would
    // tell the receiver that there is no checksum.
    Write16(udpChecksum, adjusted == 0 ? 0xFFFFu : adjusted);
}

bool OXABoxIPNAT::ProcessDnsPacket(DAREFrame* frame, bool fromBelow) {
    if (!frame) return false;
    const std::uint8_t* const start = frame->GetDataPtr();
    const std::uint8_t* data = start;
    std::uint32_t length = frame->GetDataLen();
    if (!SkipPppHeader(data, length)) return false;
    IPNATUdpPacket packet;
    if (!ReadUdpPacket(data, length, &packet)) return false;
    // An offset is kept, not the pointer: MakeDataOwned may move the data, so the rewrite at the
    // end asks the frame for its address again.
    const std::uint32_t ipOffset = static_cast<std::uint32_t>(data - start);

    char client[16];
    char server[16];
    std::uint32_t rewriteAt = 0;
    std::uint32_t address = 0;
    if (fromBelow) {
        if (packet.destinationPort != kDnsPort) return false;
        const std::uint32_t clientPort = WirePort(packet.sourcePort);
        OxaFormatIPAddress(packet.source, client);
        OxaFormatIPAddress(packet.destination, server);
        if (IsValidDNSServer(packet.destination)) {
            DARE_LOG(this, OXADiagKind_Trace, 0, "Outbound DNS query from port %s/%u to DNS server '%s' is valid", client,
                     static_cast<unsigned>(packet.sourcePort), server);
            // An older redirect from the same port must go. If this query's server is also the one
            // used for redirection, its answer would otherwise match the old record and be
            // relabelled with the wrong server.
            RemoveActiveQuery(packet.source, clientPort);
            return false;
        }
        DARE_LOG(this, OXADiagKind_Trace, 0, "Outbound DNS query from port %s/%u to DNS server '%s' is invalid", client,
                 static_cast<unsigned>(packet.sourcePort), server);
        address = packet.destination;
        RedirectQuery(&address, packet.source, clientPort);
        DARE_LOG(this, OXADiagKind_Trace, 0, "...using DNS Server '%s' instead", OxaFormatIPAddress(address, server));
        rewriteAt = kDestinationOffset;
    } else {
        if (packet.sourcePort != kDnsPort) {
            DARE_LOG(this, OXADiagKind_Trace, 0, "Inbound UDP packet was NOT on the DNS port!");
            return false;
        }
        DARE_LOG(this, OXADiagKind_Trace, 0, "Inbound UDP packet was on the DNS port - source DNS server = %s",
                 OxaFormatIPAddress(packet.source, server));
        // In an answer the client is the destination, so address and port are taken from there to
        // form the same key that the query was recorded under.
        const std::uint32_t clientPort = WirePort(packet.destinationPort);
        OxaFormatIPAddress(packet.destination, client);
        address = packet.source;
        // `address` goes in as the answering server and comes out as the server the client asked.
        if (!RestoreQueryServer(&address, packet.destination, clientPort)) {
            DARE_LOG(this, OXADiagKind_Trace, 0, "Port %s/%u DNS-query response: did not re-substitute original DNS server",
                     client, static_cast<unsigned>(packet.destinationPort));
            return false;
        }
        DARE_LOG(this, OXADiagKind_Trace, 0, "Port %s/%u DNS-query response: re-substituting original DNS server '%s'",
                 client, static_cast<unsigned>(packet.destinationPort), OxaFormatIPAddress(address, server));
        rewriteAt = kSourceOffset;
    }

    // The frame may still be the sender's memory: it becomes the frame's own before it changes.
    if (!frame->MakeDataOwned()) {
        DARE_LOG(this, OXADiagKind_Critical, 0, "OXABoxIPNAT::ProcessDnsPacket(): out of memory, packet passed unchanged");
        return false;
    }
    RewriteAddress(frame->GetDataPtr() + ipOffset, packet, rewriteAt, address);
    return true;
}

// ---- the queries

bool OXABoxIPNAT::IsValidDNSServer(std::uint32_t address) {
    OXAMutexLock lock(mQueryLock);
    if (mValidDNSServers == 0) return true;
    for (std::uint32_t server : mValidServers)
        if (server == address) return true;
    return false;
}

void OXABoxIPNAT::AddActiveQuery(std::uint32_t originalServer, std::uint32_t redirectedServer,
                                 std::uint32_t clientAddress, std::uint32_t clientPort) {
    OXAMutexLock lock(mQueryLock);
    // One record per client address and port: a repeated query replaces the earlier one and
    // restarts its lifetime.
    RemoveActiveQuery(clientAddress, clientPort);
    auto* query = new (std::nothrow) IPNATActiveQuery;
    if (!query) return;
    query->clientPort = clientPort;
    query->clientAddress = clientAddress;
    query->originalServer = originalServer;
    query->redirectedServer = redirectedServer;
    query->second = OxaGetTicks() / OxaTicksPerSecond();
    // The list owns only what it accepted, so a refused record is freed here.
    if (OxaFailed(mActiveQueries.List().Append(query))) delete query;
}

bool OXABoxIPNAT::FindActiveQuery(std::uint32_t* server, std::uint32_t clientAddress, std::uint32_t clientPort,
                                  std::uint32_t answeringServer) {
    OXAMutexLock lock(mQueryLock);
    const std::uint16_t count = mActiveQueries.List().GetCount();
    IPNAT_TRACE("IPNAT => Number of active queries outstanding = %u", static_cast<unsigned>(count));
    char client[16];
    OxaFormatIPAddress(clientAddress, client);
    for (std::uint16_t i = 0; i < count; ++i) {
        IPNATActiveQuery* query = mActiveQueries.At(i);
        if (!query || query->clientPort != clientPort || query->clientAddress != clientAddress) continue;
        if (query->redirectedServer != answeringServer) {
            // Only the server that was asked may answer in the name of the original one.
            char asked[16];
            IPNAT_TRACE("IPNAT => DNS answer for port %s/%u is not from DNS server '%s'", client, HostPort(clientPort),
                      OxaFormatIPAddress(query->redirectedServer, asked));
            return false;
        }
        const std::uint32_t now = OxaGetTicks() / OxaTicksPerSecond();
        // Counted in whole seconds: a query recorded in second 100 is still live in second 110 and
        // expired in 111.
        const bool live = now - query->second <= kQueryLifetimeSeconds;
        if (live) {
            *server = query->originalServer;
            IPNAT_TRACE("IPNAT => DNS Query is active for port %s/%u", client, HostPort(clientPort));
        } else {
            IPNAT_TRACE("IPNAT => DNS Query has expired for port %s/%u", client, HostPort(clientPort));
        }
        // The record is deleted here and `query` dangles from now on; the item count is outdated
        // as well, so the loop must not go on.
        RemoveActiveQuery(clientAddress, clientPort);
        return live;
    }
    return false;
}

// Stops at the first match, which is enough because AddActiveQuery never leaves two records for
// one client port. Finding none is no error.
void OXABoxIPNAT::RemoveActiveQuery(std::uint32_t clientAddress, std::uint32_t clientPort) {
    OXAMutexLock lock(mQueryLock);
    OXAList& list = mActiveQueries.List();
    const std::uint16_t count = list.GetCount();
    for (std::uint16_t i = 0; i < count; ++i) {
        IPNATActiveQuery* query = mActiveQueries.At(i);
        if (!query || query->clientPort != clientPort || query->clientAddress != clientAddress) continue;
        char client[16];
        IPNAT_TRACE("IPNAT => Removing Active DNS Query for port %s/%u", OxaFormatIPAddress(clientAddress, client),
                  HostPort(clientPort));
        list.RemoveItemAt(i);
        delete query;
        return;
    }
}

void OXABoxIPNAT::ClearActiveQueries() {
    OXAMutexLock lock(mQueryLock);
    mActiveQueries.Clear();
}

std::uint16_t OXABoxIPNAT::GetActiveQueryCount() {
    OXAMutexLock lock(mQueryLock);
    return mActiveQueries.List().GetCount();
}

void OXABoxIPNAT::RedirectQuery(std::uint32_t* server, std::uint32_t clientAddress, std::uint32_t clientPort) {
    std::uint32_t replacement = kNoServer;
    {
        // One lock covers the choice and the record, so the server noted as asked is the one at
        // the front of the list at that moment.
        OXAMutexLock lock(mQueryLock);
        if (!mValidServers.empty()) replacement = mValidServers.front();
        AddActiveQuery(*server, replacement, clientAddress, clientPort);
    }
    *server = replacement;
}

// `server` is input and output: the answering server is compared with the record, and it is
// replaced only if the query is found live.
bool OXABoxIPNAT::RestoreQueryServer(std::uint32_t* server, std::uint32_t clientAddress, std::uint32_t clientPort) {
    std::uint32_t original = 0;
    if (!FindActiveQuery(&original, clientAddress, clientPort, *server)) return false;
    *server = original;
    return true;
}
