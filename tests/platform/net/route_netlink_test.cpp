/*
 * Runs the route socket against a real kernel inside a network namespace of the test, so the
 * machine's own routes stay untouched. SetUp builds two dummy links with known addresses; the
 * tests then list, add and delete through RouteSocket in a thread of that namespace and compare
 * the outcome with what the ip command prints. Masks and prefix lengths are checked without a
 * namespace. The last test feeds raw kernel messages to the single-message decoders and expects
 * the same entries as the lists give.
 */
#include "platform/net/route_netlink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace {

// The result is in network byte order, as in_addr holds it, and is compared directly with the
// addresses, masks and gateways of the netlink entries.
std::uint32_t Ip(const char* dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

class RouteNetlinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A skip in SetUp keeps the test body from running, so the tests can rely on the namespace
        // and its links being there.
        if (!mivtest::CanMakeNetNamespaces(&why)) GTEST_SKIP() << why;
        ASSERT_TRUE(m_ns.Ok()) << m_ns.Error();
        ASSERT_TRUE(m_ns.AddDummy("d0", "10.0.0.5/24"));
        ASSERT_TRUE(m_ns.AddAddress("d0", "10.0.1.9/16"));
        ASSERT_TRUE(m_ns.AddDummy("d1"));
        // A point-to-point address: its peer is the only host on the link.
        ASSERT_TRUE(m_ns.Ip({"addr", "add", "10.64.0.5", "peer", "10.64.0.1/32", "dev", "d1"}));
    }

    // Reads the table through the ip command and not through RouteSocket, so a mistake in the code
    // under test cannot hide itself.
    std::string Routes() const {
        std::string out;
        m_ns.Ip({"-4", "route", "show"}, &out);
        return out;
    }

    mivtest::NetNamespace m_ns;
};

TEST_F(RouteNetlinkTest, ListsTheAddressesOfTheNamespace) {
    const unsigned d0 = m_ns.InterfaceIndex("d0");
    const unsigned d1 = m_ns.InterfaceIndex("d1");
    ASSERT_NE(d0, 0u);
    std::vector<pf::net::Ipv4Address> addresses;
    // The socket has to be opened inside this thread: a netlink socket belongs to the network
    // namespace of the thread that creates it and would otherwise show the wrong tables.
    ASSERT_TRUE(m_ns.RunInThread([&] {
        pf::net::RouteSocket netlink;
        ASSERT_TRUE(netlink.IsOpen());
        EXPECT_EQ(netlink.ListAddresses(&addresses), 0);
    }));
    auto find = [&](const char* address) {
        return std::find_if(addresses.begin(), addresses.end(),
                            [&](const pf::net::Ipv4Address& a) { return a.address == Ip(address); });
    };
    ASSERT_EQ(addresses.size(), 4u) << "lo, two on d0, one on d1";
    ASSERT_NE(find("127.0.0.1"), addresses.end());
    ASSERT_NE(find("10.0.0.5"), addresses.end());
    EXPECT_EQ(find("10.0.0.5")->interfaceIndex, d0);
    EXPECT_EQ(find("10.0.0.5")->mask, Ip("255.255.255.0"));
    EXPECT_EQ(find("10.0.0.5")->interfaceName, "d0");
    ASSERT_NE(find("10.0.1.9"), addresses.end());
    EXPECT_EQ(find("10.0.1.9")->mask, Ip("255.255.0.0"));
    ASSERT_NE(find("10.64.0.5"), addresses.end()) << "the local address, not the peer";
    EXPECT_EQ(find("10.64.0.5")->interfaceIndex, d1);
    // The interface's own address was added without a prefix length and the peer with /32, so the
    // mask is that of a single host.
    EXPECT_EQ(find("10.64.0.5")->mask, Ip("255.255.255.255"));
}

TEST_F(RouteNetlinkTest, AddedAndDeletedRoutesShowInTheKernel) {
    const unsigned d0 = m_ns.InterfaceIndex("d0");
    ASSERT_TRUE(m_ns.RunInThread([&] {
        pf::net::RouteSocket netlink;
        pf::net::RouteChange change;
        change.destination = Ip("192.0.2.77");  // masked to its network
        change.mask = Ip("255.255.255.0");
        change.gateway = Ip("10.0.0.1");
        change.interfaceIndex = d0;
        change.metric = 7;
        EXPECT_EQ(netlink.AddRoute(change), 0);
        change.destination = Ip("198.51.100.8");
        change.mask = Ip("255.255.255.255");
        change.gateway = 0;  // on the link
        change.metric = 0;
        EXPECT_EQ(netlink.AddRoute(change), 0);
        // change still holds the valid fields of the route before it, so the mask alone is what
        // causes the refusal.
        change.mask = Ip("255.0.255.0");
        EXPECT_EQ(netlink.AddRoute(change), EINVAL) << "a mask with a hole";

        std::vector<pf::net::Ipv4Route> routes;
        ASSERT_EQ(netlink.ListRoutes(&routes), 0);
        auto route = std::find_if(routes.begin(), routes.end(),
                                  [](const pf::net::Ipv4Route& r) { return r.destination == Ip("192.0.2.0"); });
        ASSERT_NE(route, routes.end());
        EXPECT_EQ(route->mask, Ip("255.255.255.0"));
        EXPECT_EQ(route->gateway, Ip("10.0.0.1"));
        EXPECT_EQ(route->interfaceIndex, d0);
        EXPECT_EQ(route->metric, 7u);
        EXPECT_EQ(route->protocol, RTPROT_STATIC);
    }));
    const std::string after = Routes();
    EXPECT_NE(after.find("192.0.2.0/24 via 10.0.0.1 dev d0 proto static metric 7"), std::string::npos) << after;
    EXPECT_NE(after.find("198.51.100.8 dev d0 proto static scope link"), std::string::npos) << after;

    ASSERT_TRUE(m_ns.RunInThread([&] {
        pf::net::RouteSocket netlink;
        EXPECT_EQ(netlink.DeleteRoute(Ip("192.0.2.0")), 0);
        EXPECT_EQ(netlink.DeleteRoute(Ip("198.51.100.8")), 0);
        // The route went with the call before, so the same destination now matches nothing and
        // ESRCH comes back.
        EXPECT_EQ(netlink.DeleteRoute(Ip("198.51.100.8")), ESRCH);
    }));
    const std::string gone = Routes();
    EXPECT_EQ(gone.find("192.0.2.0"), std::string::npos) << gone;
    EXPECT_EQ(gone.find("198.51.100.8"), std::string::npos) << gone;
    EXPECT_NE(gone.find("10.0.0.0/24 dev d0 proto kernel"), std::string::npos) << "other routes stay: " << gone;
}

TEST_F(RouteNetlinkTest, AGatewayOffTheLinkIsAddedOnTheLink) {
    const unsigned d1 = m_ns.InterfaceIndex("d1");
    ASSERT_TRUE(m_ns.RunInThread([&] {
        pf::net::RouteSocket netlink;
        pf::net::RouteChange change;
        // The mask stays at its default. The kernel prints the resulting route without a prefix
        // length, so it is a route to a single host.
        change.destination = Ip("203.0.113.7");
        change.gateway = Ip("10.64.0.4");  // made up: only 10.64.0.1 is on that link
        change.interfaceIndex = d1;
        change.interfaceAddress = Ip("10.64.0.5");
        // The kernel normally refuses a gateway that it cannot reach directly. The route is
        // accepted because it carries the onlink flag, which the printed line below confirms.
        EXPECT_EQ(netlink.AddRoute(change), 0);
        // Without an interface the kernel cannot know which link is meant.
        change.destination = Ip("203.0.113.8");
        change.interfaceIndex = 0;
        EXPECT_EQ(netlink.AddRoute(change), ENETUNREACH);
    }));
    const std::string routes = Routes();
    EXPECT_NE(routes.find("203.0.113.7 via 10.64.0.4 dev d1 proto static onlink"), std::string::npos) << routes;
}

TEST_F(RouteNetlinkTest, DeletePrefersTheRoutesThisSystemAdded) {
    const unsigned d0 = m_ns.InterfaceIndex("d0");
    // Three routes to 10.0.0.0: two of the kernel (/24 and /16) and one added here.
    ASSERT_TRUE(m_ns.RunInThread([&] {
        pf::net::RouteSocket netlink;
        pf::net::RouteChange change;
        change.destination = Ip("10.0.0.0");
        change.mask = Ip("255.255.0.0");
        change.gateway = Ip("10.0.0.1");
        change.interfaceIndex = d0;
        // The kernel already has a /16 route to the same destination; the gateway and this metric
        // make the added one a separate route beside it.
        change.metric = 50;
        ASSERT_EQ(netlink.AddRoute(change), 0);
        // DeleteRoute gets a destination without mask or gateway, so three routes match. It must
        // pick the one added here; removing a kernel route would cut the link's own network off.
        EXPECT_EQ(netlink.DeleteRoute(Ip("10.0.0.0")), 0);
    }));
    // The kernel's own 10.0.0.0/24 and 10.0.0.0/16 (of 10.0.1.9/16) stay.
    const std::string routes = Routes();
    EXPECT_EQ(routes.find("10.0.0.0/16 via 10.0.0.1"), std::string::npos) << routes;
    EXPECT_NE(routes.find("10.0.0.0/24 dev d0 proto kernel"), std::string::npos) << routes;
    EXPECT_NE(routes.find("10.0.0.0/16 dev d0 proto kernel"), std::string::npos) << routes;
}

TEST(PrefixTest, MasksAndPrefixLengths) {
    struct Case {
        const char* mask;
        int length;
    };
    for (const Case& c : std::vector<Case>{{"0.0.0.0", 0},
                                           {"128.0.0.0", 1},
                                           {"255.255.255.0", 24},
                                           {"255.255.254.0", 23},
                                           {"255.255.255.255", 32},
                                           {"255.0.255.0", -1},
                                           {"0.0.0.255", -1}}) {
        EXPECT_EQ(pf::net::PrefixLength(Ip(c.mask)), c.length) << c.mask;
        // The way back is tried for real lengths alone, since -1 stands for no prefix.
        if (c.length >= 0) {
            EXPECT_EQ(pf::net::MaskOfPrefix(c.length), Ip(c.mask)) << c.mask;
        }
    }
}

// The kernel's dump of one kind, message by message, as it arrives on the socket.
std::vector<std::vector<std::uint8_t>> Dump(std::uint16_t type, const void* body, std::size_t bodySize) {
    std::vector<std::vector<std::uint8_t>> messages;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    // A failure returns an empty list, which then shows as a size mismatch against the entries
    // that RouteSocket listed.
    if (fd < 0) return messages;
    // NLMSG_LENGTH adds the aligned 16-byte header to the body, so an 8-byte ifaddrmsg makes a
    // request of 24 bytes.
    std::vector<std::uint8_t> request(NLMSG_LENGTH(bodySize));
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(request.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = 1;
    std::memcpy(request.data(), &header, sizeof header);
    std::memcpy(request.data() + NLMSG_HDRLEN, body, bodySize);
    if (::send(fd, request.data(), request.size(), 0) < 0) {
        ::close(fd);
        return messages;
    }
    // A dump can span several datagrams, so reading goes on until the kernel's end or error
    // message, or until recv gives nothing more.
    for (bool done = false; !done;) {
        std::vector<std::uint8_t> buffer(65536);
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        int left = static_cast<int>(n);
        // NLMSG_OK checks that a whole message fits in what is left, and NLMSG_NEXT steps by the
        // aligned length and lowers left accordingly.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(h);
            // Copies nlmsg_len bytes without the alignment padding, so cutting one byte off the
            // copy really shortens the message.
            messages.emplace_back(bytes, bytes + h->nlmsg_len);
        }
    }
    ::close(fd);
    return messages;
}

TEST_F(RouteNetlinkTest, OneMessageGivesTheEntryThatTheListGives) {
    std::vector<pf::net::Ipv4Address> listedAddresses, fromMessages;
    std::vector<pf::net::Ipv4Route> listedRoutes, routesFromMessages;
    std::vector<std::vector<std::uint8_t>> addressMessages, routeMessages;
    // Lists and dumps are taken in one go in the same namespace, with no change between them, so
    // they describe the same tables.
    ASSERT_TRUE(m_ns.RunInThread([&] {
        pf::net::RouteSocket netlink;
        ASSERT_EQ(netlink.ListAddresses(&listedAddresses), 0);
        ASSERT_EQ(netlink.ListRoutes(&listedRoutes), 0);
        const ifaddrmsg addressRequest{AF_INET, 0, 0, 0, 0};
        addressMessages = Dump(RTM_GETADDR, &addressRequest, sizeof addressRequest);
        rtmsg routeRequest{};
        routeRequest.rtm_family = AF_INET;
        routeMessages = Dump(RTM_GETROUTE, &routeRequest, sizeof routeRequest);
    }));
    for (const auto& m : addressMessages) {
        pf::net::Ipv4Address entry;
        // The decoder's answer decides what is collected. The cuts tried below are nothing at all,
        // part of a header, a header without a body, and one byte short of the whole.
        if (pf::net::AddressFromMessage(m.data(), m.size(), &entry)) fromMessages.push_back(entry);
        // Cut anywhere, a message gives nothing.
        for (std::size_t cut : {std::size_t{0}, std::size_t{3}, sizeof(nlmsghdr), m.size() - 1})
            EXPECT_FALSE(pf::net::AddressFromMessage(m.data(), cut, &entry)) << cut;
    }
    for (const auto& m : routeMessages) {
        pf::net::Ipv4Route entry;
        // Messages that the decoder turns down are left out here, so the equal sizes asserted
        // below mean that ListRoutes applies the same selection.
        if (pf::net::RouteFromMessage(m.data(), m.size(), &entry)) routesFromMessages.push_back(entry);
        EXPECT_FALSE(pf::net::RouteFromMessage(m.data(), m.size() - 1, &entry));
        pf::net::Ipv4Address address;
        EXPECT_FALSE(pf::net::AddressFromMessage(m.data(), m.size(), &address)) << "a route is no address";
    }
    ASSERT_EQ(fromMessages.size(), listedAddresses.size());
    // Entries are compared position by position: the list must keep the order in which the kernel
    // sends them.
    for (std::size_t i = 0; i < fromMessages.size(); ++i) {
        EXPECT_EQ(fromMessages[i].address, listedAddresses[i].address);
        EXPECT_EQ(fromMessages[i].mask, listedAddresses[i].mask);
        EXPECT_EQ(fromMessages[i].interfaceIndex, listedAddresses[i].interfaceIndex);
        EXPECT_EQ(fromMessages[i].interfaceName, listedAddresses[i].interfaceName);
    }
    ASSERT_EQ(routesFromMessages.size(), listedRoutes.size());
    for (std::size_t i = 0; i < routesFromMessages.size(); ++i) {
        EXPECT_EQ(routesFromMessages[i].destination, listedRoutes[i].destination);
        EXPECT_EQ(routesFromMessages[i].mask, listedRoutes[i].mask);
        EXPECT_EQ(routesFromMessages[i].gateway, listedRoutes[i].gateway);
        EXPECT_EQ(routesFromMessages[i].interfaceIndex, listedRoutes[i].interfaceIndex);
    }
}

}  // namespace
