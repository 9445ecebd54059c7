// PPP over L2TP between two boxes of this engine: a LAC with a PPP client above it and an LNS
// with a PPP server above it, over an in-process cable. LCP and IPCP come up through the tunnel's
// call, and ten thousand packets cross it in each direction.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "l2tpCable.h"

namespace {

using namespace std::chrono_literals;
using l2tptest::PacketSink;
using l2tptest::PppOverL2tp;

constexpr std::uint32_t kPackets = 10000;

OxaInt Get(OXABox& box, std::uint32_t id) {
    OxaInt value = 0;
    EXPECT_EQ(box.GetProperty(id, &value), OXAResult_NoError) << std::hex << id;
    return value;
}

TEST(L2TPPpp, LcpAndIpcpComeUpAndTenThousandPacketsCrossEachWay) {
    PppOverL2tp link;
    ASSERT_TRUE(link.Open()) << std::hex << link.lacResult << " " << link.lnsResult;
    EXPECT_EQ(Get(*link.client, OXAProperty_PPPMyIPAddress), PppOverL2tp::kClientIp);
    EXPECT_EQ(Get(*link.client, OXAProperty_PPPPeerIPAddress), PppOverL2tp::kServerIp);
    EXPECT_TRUE(link.lacBox->IsOpen());
    EXPECT_TRUE(link.lnsBox->IsOpen());
    char host[OXAPropertyStringSize] = {};
    ASSERT_EQ(link.lacBox->GetProperty(OXAProperty_L2TPPeerHostName, host), OXAResult_NoError);
    EXPECT_STREQ(host, "VEK LNS Host");

    std::thread up([&] {
        for (std::uint32_t i = 0; i < kPackets; ++i) {
            const auto packet = PacketSink::Packet(i);
            ASSERT_EQ(link.lnsTop->Write(packet.data(), static_cast<std::uint32_t>(packet.size())), OXAResult_NoError);
        }
    });
    for (std::uint32_t i = 0; i < kPackets; ++i) {
        const auto packet = PacketSink::Packet(i, 200);
        ASSERT_EQ(link.lacTop->Write(packet.data(), static_cast<std::uint32_t>(packet.size())), OXAResult_NoError);
    }
    up.join();
    ASSERT_TRUE(link.lnsTop->WaitFor(kPackets, 60s)) << link.lnsTop->Received();
    ASSERT_TRUE(link.lacTop->WaitFor(kPackets, 60s)) << link.lacTop->Received();
    EXPECT_EQ(link.lnsTop->Received(), kPackets);
    EXPECT_EQ(link.lacTop->Received(), kPackets);
    EXPECT_EQ(link.lnsTop->OutOfOrder(), 0u);
    EXPECT_EQ(link.lacTop->OutOfOrder(), 0u);
    EXPECT_FALSE(link.lacBox->GetState() & OXAObjectState_Broken);
    EXPECT_FALSE(link.lnsBox->GetState() & OXAObjectState_Broken);
}

// A peer that stops answering: with Hellos every 50 ms, the LAC gives up on the silent LNS after
// its retransmissions (time scale 100: 20, 30, 50, 80, 80 and 80 ms) and breaks.
TEST(L2TPPpp, ALacWhosePeerFallsSilentGivesUp) {
    L2TPTunnelMgr::SetTimeScaleForTest(100);
    {
        PppOverL2tp link;
        link.lacBox->SetProperty(OXAProperty_L2TPHelloTimer, static_cast<OxaInt>(5000));
        ASSERT_TRUE(link.Open());
        link.lnsWire->cut = true;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!(link.lacBox->GetState() & OXAObjectState_Broken) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(link.lacBox->GetLastResult(), OXAResult_L2TPNoPeerResponse);
    }
    L2TPTunnelMgr::SetTimeScaleForTest(1);
}

}  // namespace
