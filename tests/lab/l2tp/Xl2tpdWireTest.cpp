// The L2TP wire format against the real xl2tpd (Debian package xl2tpd): two daemons, a LAC and
// an LNS, set up a tunnel and a call with challenge authentication on the loopback of a network
// namespace of the test's own, pass a few PPP frames (a small stand-in for pppd writes them,
// since this kernel has no PPP), then the call and the tunnel are closed. tcpdump captures every
// message, and the framing manager reads each one: header, AVPs, values.
//
// With MIV_L2TP_SEED_DIR set, the captured messages are also written there, one file each: the
// seeds of the fuzz target l2tp_messages (fuzz/corpus/l2tp_messages).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "OxaBoxL2TP/L2TPFramingMgr.h"
#include "oxaNames.h"
#include "tests/lab/l2tp/l2tpLab.h"
#include "tests/support/netns.h"
#include "tests/support/temp_folders.h"

namespace {

using l2tplab::Bytes;
using l2tplab::Message;
using l2tplab::Summary;

constexpr char kSecret[] = "lab-tunnel-secret";

// The frames the stand-in writes, as PPP frames with address and control field.
const Bytes kLcpRequest = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x0E, 0x01, 0x04,
                           0x05, 0xDC, 0x05, 0x06, 0x12, 0x34, 0x56, 0x78};

class Xl2tpdWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = l2tplab::Missing();
        if (missing.empty()) return;
        if (std::getenv("CI")) FAIL() << "missing: " << missing;
        GTEST_SKIP() << "missing: " << missing;
    }
};

TEST_F(Xl2tpdWireTest, EveryMessageOfATunnelAndCallWithXl2tpdParses) {
    mivtest::TempFolders folders("miv-l2tp", {}, false);
    const std::string root = folders.Root();
    ASSERT_FALSE(root.empty());
    const l2tplab::Lab lab(root, kSecret);
    const std::string common = "auth file = " + lab.secrets + "\n";
    const std::string sectionCommon = "challenge = yes\nlength bit = yes\npppoptfile = " + root + "/ppp.options\n";

    mivtest::NetNamespace ns;
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    ASSERT_TRUE(ns.AddAddress("lo", "127.0.0.2/8"));
    l2tplab::Capture capture(ns, root + "/l2tp.pcap");
    ASSERT_TRUE(capture.Ok());

    l2tplab::Xl2tpd lns(ns, lab, "lns",
                        "[global]\nlisten-addr = 127.0.0.1\nport = 1701\n" + common +
                            "[lns default]\nip range = 10.99.0.10-10.99.0.20\nlocal ip = 10.99.0.1\n"
                            "hostname = xlns\nrequire authentication = no\n" + sectionCommon,
                        l2tplab::StandIn::Frames);
    ASSERT_TRUE(lns.Ok());
    ASSERT_TRUE(lns.Out().Wait("Listening on IP address 127.0.0.1")) << lns.Out().Text();
    l2tplab::Xl2tpd lac(ns, lab, "lac",
                        "[global]\nlisten-addr = 127.0.0.2\nport = 1701\n" + common +
                            "[lac t]\nlns = 127.0.0.1\nhostname = xlac\nautodial = yes\nredial = no\n" + sectionCommon,
                        l2tplab::StandIn::Frames);
    ASSERT_TRUE(lac.Ok());

    // Tunnel and call; the stand-in's frames; its end behind the LNS closes the call (CDN); the
    // LAC is then told to disconnect, when it has not closed the tunnel by itself (StopCCN).
    ASSERT_TRUE(lac.Out().Wait("Call established")) << lac.Out().Text() << lns.Out().Text();
    ASSERT_TRUE(lns.Out().Wait("Call established")) << lns.Out().Text();
    ASSERT_TRUE(lns.Out().Wait("pppd exited for call")) << lns.Out().Text();
    ASSERT_TRUE(lac.Out().Wait("Connection established")) << lac.Out().Text();
    EXPECT_TRUE(lac.Control("d t\n"));
    ASSERT_TRUE(lns.Out().Wait("Connection closed to 127.0.0.2")) << lns.Out().Text();
    // The capture is complete once the acknowledgement of the StopCCN is on file.
    const bool complete = capture.WaitUntil([](const std::vector<Message>& all) {
        bool stop = false;
        for (const Message& m : all) {
            if (m.control && m.type == L2TPMsg_StopCCN) stop = true;
            if (stop && m.control && m.type == L2TPMsg_ZLB) return true;
        }
        return false;
    });
    lac.Stop();
    lns.Stop();
    capture.Stop();
    ASSERT_TRUE(complete) << lns.Out().Text() << lac.Out().Text();

    const std::vector<Message> messages = capture.Messages();
    ASSERT_FALSE(messages.empty());
    for (std::size_t i = 0; i < messages.size(); ++i) ASSERT_TRUE(messages[i].valid) << "message " << i + 1;

    std::map<std::int32_t, const Message*> first;
    for (const Message& msg : messages)
        if (msg.control && !first.count(msg.type)) first[msg.type] = &msg;
    for (std::int32_t type : {L2TPMsg_SCCRQ, L2TPMsg_SCCRP, L2TPMsg_SCCCN, L2TPMsg_ICRQ, L2TPMsg_ICRP, L2TPMsg_ICCN,
                              L2TPMsg_CDN, L2TPMsg_StopCCN, L2TPMsg_ZLB})
        ASSERT_TRUE(first.count(type)) << "no " << L2TPMessageTypeName(static_cast<std::uint32_t>(type)) << " in"
                                       << Summary(messages) << "\nLNS:\n" << lns.Out().Text() << "\nLAC:\n" << lac.Out().Text();

    const Message& sccrq = *first[L2TPMsg_SCCRQ];
    EXPECT_EQ(sccrq.tunnel, 0);
    EXPECT_EQ(sccrq.host, "xlac");
    EXPECT_EQ(sccrq.protocolVersion, 0x0100);
    EXPECT_EQ(sccrq.challengeLength, 16u);
    const Message& sccrp = *first[L2TPMsg_SCCRP];
    EXPECT_EQ(sccrp.host, "xlns");
    EXPECT_EQ(sccrp.tunnel, sccrq.assignedTunnel);  // addressed to the LAC's tunnel
    EXPECT_EQ(sccrp.responseLength, 16u);
    EXPECT_EQ(first[L2TPMsg_SCCCN]->tunnel, sccrp.assignedTunnel);
    EXPECT_EQ(first[L2TPMsg_SCCCN]->responseLength, 16u);
    EXPECT_NE(first[L2TPMsg_ICRQ]->assignedSession, 0);
    EXPECT_EQ(first[L2TPMsg_ICRP]->session, first[L2TPMsg_ICRQ]->assignedSession);
    EXPECT_NE(first[L2TPMsg_CDN]->resultCode, 0xFFFF);
    EXPECT_NE(first[L2TPMsg_StopCCN]->resultCode, 0xFFFF);

    // The stand-in's LCP request went through both daemons as a data message with the length
    // bit, its PPP bytes exactly as written.
    int lcpSeen = 0;
    for (const Message& msg : messages)
        if (!msg.control && msg.payload == kLcpRequest) ++lcpSeen;
    EXPECT_GE(lcpSeen, 2);

    if (const char* dir = std::getenv("MIV_L2TP_SEED_DIR")) {
        int n = 0;
        for (const Message& msg : messages) {
            char name[64];
            std::snprintf(name, sizeof name, "xl2tpd-%02d-%s", ++n,
                          msg.control ? L2TPMessageTypeName(static_cast<std::uint32_t>(msg.type)) : "data");
            std::string file = std::string(dir) + "/" + name;
            for (char& c : file)
                if (c == ' ') c = '_';
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(msg.bytes.data()), static_cast<std::streamsize>(msg.bytes.size()));
        }
    }
}

}  // namespace
