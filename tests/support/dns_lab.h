#pragma once
// Name servers for tests, inside a network namespace of the test: dnsmasq answering only the
// records it is given (no upstream, no hosts file) on one address, and a counter of the
// datagrams that the namespace's kernel refused because no socket had their port (each one is
// answered with an ICMP port unreachable).
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace mivtest {

class Dnsmasq {
public:
    // Starts dnsmasq on address:53 of the namespace with the options given (--host-record=...,
    // --cname=...) and waits until it runs; Ok() says whether it does.
    Dnsmasq(NetNamespace& ns, const std::string& address, const std::vector<std::string>& options);
    ~Dnsmasq();
    Dnsmasq(const Dnsmasq&) = delete;
    Dnsmasq& operator=(const Dnsmasq&) = delete;

    bool Ok() const { return m_pid > 0 && m_started; }
    // Its output so far: "started", then a line for each query ("query[A] name from ...").
    const std::string& Log();

private:
    NetNamespace& m_ns;
    int m_pid = 0;
    int m_out = -1;
    bool m_started = false;
    std::string m_log;
};

// The kernel's count of UDP datagrams that found no socket (Udp NoPorts), in the network
// namespace of the calling thread; -1 when it cannot be read.
long RefusedUdpDatagrams();

// The DNS servers that DnsQuery finds, in this order, in place of the machine's (through its
// test hook for the IP helper's network parameters), until the object goes. The hook's calls
// and the size of the first buffer it was offered are counted.
class TestNameServers {
public:
    explicit TestNameServers(std::vector<std::string> servers);
    ~TestNameServers();
    TestNameServers(const TestNameServers&) = delete;
    TestNameServers& operator=(const TestNameServers&) = delete;
    // Other servers from now on; the counts start again.
    void Use(std::vector<std::string> servers);
    int Calls() const;
    std::uint32_t FirstBufferSize() const;
};

}  // namespace mivtest
