#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The machine's network parameters as the IP helper library hands them out: host and domain
// name and the list of DNS servers, in one caller's buffer. The DNS servers are those the
// system uses while a dial-up connection is up: the dial-up connections' own servers first (what
// their peers gave pppd, platform/ras), then the IPv4 name servers of the resolver configuration
// in their order, each once.
namespace pf::net {

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorBufferOverflow = 111;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;

// One address of a list: the next one (none after the last), the dotted text, its mask.
struct AddressString {
    AddressString* next;
    char ipAddress[16];
    char ipMask[16];
    std::uint32_t context;
};

struct NetworkParams {
    char hostName[132];
    char domainName[132];
    AddressString* currentDnsServer;
    AddressString dnsServerList;  // the first server (empty text when there is none)
    std::uint32_t nodeType;
    char scopeId[260];
    std::uint32_t enableRouting;
    std::uint32_t enableProxy;
    std::uint32_t enableDns;
};

// Fills the buffer of *size bytes: the record, the further servers behind it. When the buffer
// is too small (or none), *size becomes the size needed and kErrorBufferOverflow is returned.
std::uint32_t GetNetworkParams(void* buffer, std::uint32_t* size);

// The resolver configuration's path: MIV_RESOLV_CONF when it names an absolute path, else
// /etc/resolv.conf.
std::string ResolverConfigPath();

// The IPv4 addresses of the "nameserver" lines of a resolver configuration, in order, as
// dotted texts; other lines, IPv6 servers and malformed addresses are left out.
std::vector<std::string> ParseResolverNameServers(std::string_view text);

// The DNS server list (see above), as dotted texts.
std::vector<std::string> DnsServerList();

}  // namespace pf::net
