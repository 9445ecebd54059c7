/*
 * Gathers the host name, domain name and DNS servers and lays them out in one buffer supplied by
 * the caller. DnsServerList merges the dial-up servers with those parsed from the resolver file;
 * GetNetworkParams derives the needed size from that list, then either reports it or fills the
 * record and links the entries. The list is gathered anew on each request, so a size obtained
 * earlier can be too small later and callers must be ready to ask again.
 */
#include "platform/net/network_params.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/ras/ras.h"

namespace pf::net {
namespace {

// A resolver configuration is a few lines; anything longer is cut here.
constexpr std::size_t kMaxConfigBytes = 64 * 1024;

// A file that cannot be opened gives empty text, just like an empty file; a read error midway
// keeps what was read before it.
std::string ReadConfig(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {};
    std::string text;
    char chunk[4096];
    while (text.size() < kMaxConfigBytes) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Short reads can carry the loop past the limit: 65,000 bytes plus a full 4096-byte chunk make
    // 69,096, cut back to 65,536.
    if (text.size() > kMaxConfigBytes) text.resize(kMaxConfigBytes);
    return text;
}

// The carriage return counts as blank so that lines ending in CR LF still yield a bare address.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The dotted text of an IPv4 address text, or "" when it is none.
std::string Canonical(std::string_view text) {
    // The longest dotted address has 15 characters. The zeroed 16-byte copy supplies the
    // terminator inet_pton needs and a string_view lacks.
    if (text.empty() || text.size() > 15) return {};
    char copy[16] = {};
    std::memcpy(copy, text.data(), text.size());
    in_addr address{};
    if (inet_pton(AF_INET, copy, &address) != 1) return {};
    char out[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address, out, sizeof out)) return {};
    return out;
}

// Cuts the text to N - 1 characters and zero-fills the rest, so the field is terminated at any
// input length.
template <std::size_t N>
void CopyText(char (&to)[N], std::string_view from) {
    const std::size_t n = std::min(from.size(), N - 1);
    std::memcpy(to, from.data(), n);
    std::memset(to + n, 0, N - n);
}

}  // namespace

std::string ResolverConfigPath() {
    if (const char* setting = std::getenv("MIV_RESOLV_CONF"); setting && setting[0] == '/') return setting;
    return "/etc/resolv.conf";
}

std::vector<std::string> ParseResolverNameServers(std::string_view text) {
    std::vector<std::string> servers;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // After a last line without a newline this goes one past the end, which ends the loop.
        start = end + 1;
        const std::size_t comment = line.find_first_of("#;");
        if (comment != std::string_view::npos) line = line.substr(0, comment);
        std::size_t at = 0;
        while (at < line.size() && IsBlank(line[at])) ++at;
        constexpr std::string_view kKeyword = "nameserver";
        if (line.substr(at, kKeyword.size()) != kKeyword) continue;
        at += kKeyword.size();
        if (at >= line.size() || !IsBlank(line[at])) continue;
        while (at < line.size() && IsBlank(line[at])) ++at;
        std::size_t wordEnd = at;
        while (wordEnd < line.size() && !IsBlank(line[wordEnd])) ++wordEnd;
        const std::string server = Canonical(line.substr(at, wordEnd - at));
        if (!server.empty()) servers.push_back(server);
    }
    return servers;
}

std::vector<std::string> DnsServerList() {
    std::vector<std::string> servers;
    auto add = [&servers](const std::string& text) {
        const std::string server = Canonical(text);
        // Comparing canonical texts is enough to find duplicates; the first occurrence keeps its
        // place, so dial-up servers stay in front.
        if (!server.empty() && std::find(servers.begin(), servers.end(), server) == servers.end())
            servers.push_back(server);
    };
    for (const std::string& server : pf::ras::ConnectedDnsServers()) add(server);
    for (const std::string& server : ParseResolverNameServers(ReadConfig(ResolverConfigPath()))) add(server);
    return servers;
}

std::uint32_t GetNetworkParams(void* buffer, std::uint32_t* size) {
    if (!size) return kErrorInvalidParameter;
    const std::vector<std::string> servers = DnsServerList();
    // The first server sits inside the record and needs no extra room. With 8-byte pointers the
    // record takes 600 bytes and an entry 48, so three servers need 600 + 2 * 48 = 696.
    const std::size_t further = servers.size() > 1 ? servers.size() - 1 : 0;
    const std::size_t needed = sizeof(NetworkParams) + further * sizeof(AddressString);
    if (!buffer || *size < needed) {
        *size = static_cast<std::uint32_t>(needed);
        return kErrorBufferOverflow;
    }
    // The further servers follow the record in the caller's buffer, as a chain.
    std::memset(buffer, 0, needed);
    auto* params = static_cast<NetworkParams*>(buffer);
    // The chain's pointers lead into this same buffer, so a caller that copies the record
    // elsewhere still refers to the original memory.
    auto* extra = reinterpret_cast<AddressString*>(static_cast<char*>(buffer) + sizeof(NetworkParams));
    char host[256] = {};
    // The length passed leaves the last zero byte untouched, so a truncated name is still
    // terminated. On failure both names stay empty.
    if (::gethostname(host, sizeof host - 1) == 0) {
        std::string_view name(host);
        // Splits at the first dot: "box.lan.example" gives host "box" and domain "lan.example".
        const std::size_t dot = name.find('.');
        CopyText(params->hostName, name.substr(0, dot));
        if (dot != std::string_view::npos) CopyText(params->domainName, name.substr(dot + 1));
    }
    AddressString* last = nullptr;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        AddressString* entry = i == 0 ? &params->dnsServerList : &extra[i - 1];
        CopyText(entry->ipAddress, servers[i]);
        CopyText(entry->ipMask, "255.255.255.255");
        if (last) last->next = entry;
        last = entry;
    }
    // Null tells a caller that there is no server; dnsServerList itself is then an entry with
    // empty texts.
    params->currentDnsServer = servers.empty() ? nullptr : &params->dnsServerList;
    params->nodeType = 1;
    params->enableDns = 1;
    *size = static_cast<std::uint32_t>(needed);
    return kErrorSuccess;
}

}  // namespace pf::net
