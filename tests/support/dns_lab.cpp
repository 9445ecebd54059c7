/*
 * Runs a dnsmasq process inside a test's namespace and feeds DnsQuery a made-up server list
 * through its test hook. The two halves are independent: a Dnsmasq object keeps its own child and
 * output descriptor, while TestNameServers works on variables of the file, because the hook is a
 * plain function that gets no context. Two TestNameServers alive at once would therefore share one
 * list, and the end of either takes the hook away from both.
 */
#include "tests/support/dns_lab.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "DnsQueryWin32.h"
#include "platform/net/network_params.h"

namespace mivtest {

Dnsmasq::Dnsmasq(NetNamespace& ns, const std::string& address, const std::vector<std::string>& options) : m_ns(ns) {
    std::vector<std::string> argv = {"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                                     "--no-hosts", "--bind-interfaces", "--listen-address=" + address,
                                     "--port=53", "--log-queries", "--log-facility=/dev/stdout", "--pid-file=",
                                     "--user=root", "--group=root"};
    argv.insert(argv.end(), options.begin(), options.end());
    m_pid = ns.Spawn(argv, &m_out);
    // Without a child m_started stays false, so Ok() is false and the destructor has no process to
    // stop.
    if (m_pid <= 0) return;
    m_started = WaitForOutput(m_out, "started", 10000, &m_log);
    // Non-blocking only after the wait: Log() reads until nothing is left, and on a blocking
    // descriptor it would hang for as long as dnsmasq runs and stays silent.
    if (m_started) ::fcntl(m_out, F_SETFL, ::fcntl(m_out, F_GETFL) | O_NONBLOCK);
}

Dnsmasq::~Dnsmasq() {
    if (m_pid > 0) m_ns.Stop(m_pid);
    if (m_out >= 0) ::close(m_out);
}

const std::string& Dnsmasq::Log() {
    char buffer[8192];
    ssize_t n;
    while (m_out >= 0 && (n = ::read(m_out, buffer, sizeof buffer)) > 0) m_log.append(buffer, static_cast<std::size_t>(n));
    return m_log;
}

long RefusedUdpDatagrams() {
    // thread-self: the namespace of this thread, which need not be the process's.
    std::ifstream snmp("/proc/thread-self/net/snmp");
    std::string names, values;
    // The file holds pairs of lines, first the column names and then their values, so each turn
    // takes two lines and the inner loop walks both in step.
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        // The colon and the space keep the UdpLite pair out.
        if (names.rfind("Udp: ", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "NoPorts") return std::strtol(value.c_str(), nullptr, 10);
    }
    return -1;
}

namespace {

std::mutex g_serversLock;
std::vector<std::string> g_servers;
std::atomic<int> g_calls{0};
std::atomic<std::uint32_t> g_firstSize{0};

// The IP helper's answer, with the test's servers as its chain of address texts.
std::uint32_t TestNetworkParams(void* buffer, std::uint32_t* size) {
    // fetch_add gives the count before this call, so only the first call after Use() records the
    // size offered.
    if (g_calls.fetch_add(1) == 0) g_firstSize.store(*size);
    std::lock_guard<std::mutex> lock(g_serversLock);
    // The first server sits inside NetworkParams itself; three servers need that structure and two
    // AddressStrings behind it, and an empty list needs the structure alone.
    const std::size_t further = g_servers.size() > 1 ? g_servers.size() - 1 : 0;
    const std::size_t needed = sizeof(pf::net::NetworkParams) + further * sizeof(pf::net::AddressString);
    // Too small a buffer is left untouched and the size needed goes back through `size`; the
    // caller's second try counts as a call too.
    if (*size < needed) {
        *size = static_cast<std::uint32_t>(needed);
        return pf::net::kErrorBufferOverflow;
    }
    // The zeroes also end the chain: the last entry's `next` is never written, and with no servers
    // the first address stays an empty text.
    std::memset(buffer, 0, needed);
    auto* params = static_cast<pf::net::NetworkParams*>(buffer);
    auto* extra = reinterpret_cast<pf::net::AddressString*>(params + 1);
    pf::net::AddressString* last = nullptr;
    for (std::size_t i = 0; i < g_servers.size(); ++i) {
        pf::net::AddressString* entry = i == 0 ? &params->dnsServerList : &extra[i - 1];
        std::snprintf(entry->ipAddress, sizeof entry->ipAddress, "%s", g_servers[i].c_str());
        if (last) last->next = entry;
        last = entry;
    }
    return pf::net::kErrorSuccess;
}

}  // namespace

TestNameServers::TestNameServers(std::vector<std::string> servers) {
    // The list is in place before the hook is, so no query can meet the list of an earlier object.
    Use(std::move(servers));
    DnsQuery::SetNetworkParamsForTest(&TestNetworkParams);
}

TestNameServers::~TestNameServers() { DnsQuery::SetNetworkParamsForTest(nullptr); }

void TestNameServers::Use(std::vector<std::string> servers) {
    {
        std::lock_guard<std::mutex> lock(g_serversLock);
        g_servers = std::move(servers);
    }
    g_calls.store(0);
    g_firstSize.store(0);
}

int TestNameServers::Calls() const { return g_calls.load(); }

std::uint32_t TestNameServers::FirstBufferSize() const { return g_firstSize.load(); }

}  // namespace mivtest
