// The IP helper's network parameters: the resolver configuration's name servers and the record
// with its list of DNS servers in the caller's buffer.
#include "platform/net/network_params.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_folders.h"

namespace {

TEST(ResolverConfig, OnlyTheIpv4NameServersInTheirOrder) {
    struct Case {
        const char* text;
        std::vector<std::string> servers;
    };
    // Row two accepts leading blanks, a tab and a trailing comment, and skips IPv6. Row three ends
    // an address at ';', ignores the longer keyword and an empty entry, and takes the first
    // address of a line alone. Row four refuses 300 as out of range and 08 for its leading zero,
    // but tolerates a carriage return at the line end.
    const Case cases[] = {
        {"nameserver 10.0.0.1\nnameserver 10.0.0.2\n", {"10.0.0.1", "10.0.0.2"}},
        {"# comment\nsearch lab\n  nameserver\t10.0.0.3  # the lab's\nnameserver ::1\n", {"10.0.0.3"}},
        {"nameserver 10.0.0.4;x\nnameservers 10.0.0.5\nnameserver\nnameserver 10.0.0.6 10.0.0.7", {"10.0.0.4", "10.0.0.6"}},
        {"nameserver 300.1.1.1\nnameserver 10.0.0.08\nnameserver 10.0.0.9\r\n", {"10.0.0.9"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(pf::net::ParseResolverNameServers(c.text), c.servers) << c.text;
}

class NetworkParamsTest : public testing::Test {
protected:
    // Points the resolver lookup at a file in the test's own folder through the environment, so
    // the machine's real configuration plays no part.
    void Write(const std::string& text) {
        const std::string path = m_folder.Root() + "/resolv.conf";
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
        setenv("MIV_RESOLV_CONF", path.c_str(), 1);
    }
    // The variable belongs to the whole process, so it is removed after each test of this fixture,
    // also when a test stopped early.
    void TearDown() override { unsetenv("MIV_RESOLV_CONF"); }
    mivtest::TempFolders m_folder{"miv-netparams", {}, true};
};

TEST_F(NetworkParamsTest, TheRecordListsTheServersInTheCallersBuffer) {
    Write("nameserver 10.1.0.1\nnameserver 10.1.0.2\nnameserver 10.1.0.1\nnameserver 10.1.0.3\n");
    EXPECT_EQ(pf::net::ResolverConfigPath(), m_folder.Root() + "/resolv.conf");
    std::uint32_t size = 0;
    EXPECT_EQ(pf::net::GetNetworkParams(nullptr, &size), pf::net::kErrorBufferOverflow);
    const std::uint32_t needed = size;
    // Four lines name three distinct servers. The first sits inside the record itself, so two
    // further AddressString entries are needed behind it.
    EXPECT_EQ(needed, sizeof(pf::net::NetworkParams) + 2 * sizeof(pf::net::AddressString));
    // One byte too few: the call must refuse and write the full size back into size, so that a
    // caller can allocate and try again.
    std::vector<unsigned char> small(needed - 1);
    size = static_cast<std::uint32_t>(small.size());
    EXPECT_EQ(pf::net::GetNetworkParams(small.data(), &size), pf::net::kErrorBufferOverflow);
    EXPECT_EQ(size, needed);

    // The 16 extra bytes hold a pattern, so a write past the needed size would show in the check
    // of buffer[needed] below.
    std::vector<unsigned char> buffer(needed + 16, 0xEE);
    size = static_cast<std::uint32_t>(buffer.size());
    ASSERT_EQ(pf::net::GetNetworkParams(buffer.data(), &size), pf::net::kErrorSuccess);
    const auto* params = reinterpret_cast<const pf::net::NetworkParams*>(buffer.data());
    std::vector<std::string> listed;
    for (const pf::net::AddressString* a = &params->dnsServerList; a; a = a->next) {
        // Every entry lies within the buffer.
        ASSERT_GE(reinterpret_cast<const unsigned char*>(a), buffer.data());
        // a + 1 is the end of the entry, so this checks the whole entry and not just its start
        // against the needed size.
        ASSERT_LE(reinterpret_cast<const unsigned char*>(a + 1), buffer.data() + needed);
        listed.push_back(a->ipAddress);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"10.1.0.1", "10.1.0.2", "10.1.0.3"}));  // each once
    EXPECT_EQ(params->currentDnsServer, &params->dnsServerList);
    EXPECT_EQ(buffer[needed], 0xEE);  // nothing written behind what was needed

    // Without a configuration there is no server: the record still comes.
    setenv("MIV_RESOLV_CONF", (m_folder.Root() + "/missing").c_str(), 1);
    // size is both input and output, so it is set to the buffer's full length again before the
    // call.
    size = static_cast<std::uint32_t>(buffer.size());
    ASSERT_EQ(pf::net::GetNetworkParams(buffer.data(), &size), pf::net::kErrorSuccess);
    // params still points into the same buffer, so these checks read the record that the second
    // call wrote over the first.
    EXPECT_EQ(params->dnsServerList.ipAddress[0], 0);
    EXPECT_EQ(params->dnsServerList.next, nullptr);
    EXPECT_EQ(params->currentDnsServer, nullptr);
    EXPECT_EQ(pf::net::GetNetworkParams(buffer.data(), nullptr), pf::net::kErrorInvalidParameter);

    // A relative path is no setting.
    setenv("MIV_RESOLV_CONF", "resolv.conf", 1);
    EXPECT_EQ(pf::net::ResolverConfigPath(), "/etc/resolv.conf");
}

}  // namespace
