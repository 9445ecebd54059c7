// The reconnect handler: its two requests byte for byte (the digest checked against an MD5 of
// its own), the answers of both food groups with their reports, hostile answers, the buffer
// properties through a conduit, and the VPN monitor's Up and Down while the box is open.
#include "oxaBoxReconnectHandler.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaMemoryBlock.h"
#include "oxaNames.h"
#include "oxaStreamFixtures.h"
#include "platform/registry/registry_store.h"
#include "tests/support/log_capture.h"

using streamtest::Bytes;
using streamtest::Hex;

namespace {

// Ten bytes, each field high byte first, so Header(0x048C) is 04 8C 00 02 00 00 12 34 56 78. The
// last four are a fixed id that matches no request sent here; the tests expect such answers to be
// accepted all the same.
std::string Header(int foodGroup, int flags = 0) {
    return Bytes({foodGroup >> 8, foodGroup & 0xFF, 0, 2, flags >> 8, flags & 0xFF, 0x12, 0x34, 0x56, 0x78});
}
// Tag and length take two bytes each, high byte first: Record(3, {0x14, 0x46}) gives 00 03 00 02
// 14 46. Data over 65535 bytes would lose the upper part of its length.
std::string Record(int tag, const std::string& data) {
    const auto n = static_cast<int>(data.size());
    return Bytes({tag >> 8, tag & 0xFF, n >> 8, n & 0xFF}) + data;
}

// The offsets in the 79-byte request check count on this id being four characters long. The key's
// length does not matter there, because the key enters the request only through its digest.
const std::string kSessionId = "SID1";
const std::string kSessionKey = "SECRETKY";

// Status byte 0 comes first, then the session id and the key as records 0 and 1. The argument goes
// in raw between the two, so a test can put any record in the middle of an otherwise good answer.
std::string CookieAnswer(const std::string& between = "") {
    return Header(0x048C) + Bytes({0}) + Record(0, kSessionId) + between + Record(1, kSessionKey);
}

// Reads a buffer property: the new block's bytes (the block is freed here).
std::string ReadBuffer(OXAObject& object, std::uint32_t id, OXAResult* result = nullptr) {
    // The property takes the address of a pointer and a size of 0, and fills the pointer in with a
    // block that the caller has to delete.
    void* buffer = nullptr;
    const OXAResult r = object.GetProperty(id, &buffer, 0);
    if (result) *result = r;
    // A failure and a missing block give the same marker text. Its six characters fit none of the
    // expected request sizes, so the size checks fail before any offset is used.
    if (r != OXAResult_NoError || !buffer) return "<none>";
    auto* block = static_cast<OXAMemoryBlock*>(buffer);
    std::string bytes(static_cast<const char*>(block->GetDataPointer()), block->GetLength());
    delete block;
    return bytes;
}

// The length goes along separately, since the answers are full of zero bytes and cannot be
// measured as C strings.
OXAResult Hand(OXAObject& object, const std::string& answer) {
    return object.SetProperty(OXAProperty_ReconnectHandlerReceived, answer.data(),
                              static_cast<std::uint32_t>(answer.size()));
}

std::uint32_t U32(const std::string& s, std::size_t at) {
    // Each byte passes through unsigned char first: where char is signed, a byte such as 0xFF
    // would otherwise widen to 0xFFFFFFFF and spoil the higher bytes. The caller makes sure that
    // four bytes exist from the offset on.
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
           static_cast<unsigned char>(s[at + 3]);
}

// A handler in a conduit whose reports are kept.
struct HandlerConduit {
    HandlerConduit() : conduit(std::make_unique<OXAConduit>(nullptr)) {
        box = new OXABoxReconnectHandler(nullptr);
        conduit->AddBox(box);
        reports.Attach(*conduit);
    }
    ~HandlerConduit() {
        // Members are destroyed in reverse order, which would take the reports away before the
        // conduit they are attached to. Closing and resetting the conduit here lets it go while
        // they still exist.
        conduit->Close();
        conduit.reset();
    }
    std::vector<OxaInt> Progress() { return reports.Progress(box); }
    std::unique_ptr<OXAConduit> conduit;
    OXABoxReconnectHandler* box;
    streamtest::Reports reports;
};

}  // namespace

TEST(ReconnectRequest, TheCookieRequestIsElevenBytesWithARandomId) {
    OXABoxReconnectHandler box(nullptr);
    std::set<std::uint32_t> ids;
    for (int i = 0; i < 8; ++i) {
        const std::string request = ReadBuffer(box, OXAProperty_ReconnectHandlerSendReq);
        // Ten bytes of header and one type byte, which is 0 for the cookie request.
        ASSERT_EQ(request.size(), 11u);
        EXPECT_EQ(Hex(request.substr(0, 6)), "04 8C 00 02 00 00");
        EXPECT_EQ(request[10], '\0');
        const std::uint32_t id = U32(request, 6);
        // The limit is 0x7FFFFFFE, so the top bit of the id is always clear.
        EXPECT_LE(id, 2147483646u);
        ids.insert(id);
    }
    // At least seven of the eight ids must differ, which leaves room for one chance repeat.
    EXPECT_GT(ids.size(), 6u);  // not the same number over and over

    std::vector<std::uint8_t> bad;
    mivtest::LogCapture capture;
    EXPECT_EQ(box.GenerateSNACRequest(2, &bad), OXAResult_Error);
    // The text has 29 characters; the count of 30 takes in the closing zero byte, which the
    // handler also puts into the vector.
    EXPECT_EQ(std::string(bad.begin(), bad.end()), std::string("Incorrect RECON_REQUEST type.", 30));
}

TEST(ReconnectRequest, TheReconnectRequestProvesTheKeyWithAFreshNonce) {
    HandlerConduit c;
    // The id and the key that the reconnect request needs come from this answer, so it has to be
    // handed in first.
    ASSERT_EQ(Hand(*c.conduit, CookieAnswer()), OXAResult_NoError);
    c.conduit->SetProperty(OXAProperty_ReconnectHandlerProtocol, static_cast<OxaInt>(0x01020304));
    c.conduit->SetProperty(OXAProperty_ReconnectHandlerTxSeq, static_cast<OxaInt>(17));
    // All bits set shows that the number travels as a full 32-bit value, without sign trouble or
    // clamping.
    c.conduit->SetProperty(OXAProperty_ReconnectHandlerRxSeq, static_cast<OxaInt>(0xFFFFFFFF));

    std::set<std::string> nonces;
    for (int i = 0; i < 4; ++i) {
        const std::string r = ReadBuffer(*c.conduit, OXAProperty_ReconnectHandlerSendConnect);
        // The sum is 11 bytes of header and type, 8 for the session id record, 8 for the nonce, 8
        // for record 3, 20 for the digest and 3 times 8 for the protocol and the two sequence
        // numbers. A session id of another length would shift every offset after it.
        ASSERT_EQ(r.size(), 79u) << Hex(r);
        EXPECT_EQ(Hex(r.substr(0, 6)), "04 84 00 02 00 00");
        EXPECT_LE(U32(r, 6), 2147483646u);
        EXPECT_EQ(r[10], '\x01');
        EXPECT_EQ(r.substr(11, 8), Bytes({0, 0, 0, 4}) + kSessionId);
        EXPECT_EQ(Hex(r.substr(19, 4)), "00 02 00 04");
        const std::string nonce = r.substr(23, 4);
        EXPECT_LE(U32(nonce, 0), 2147483646u);
        nonces.insert(nonce);
        EXPECT_EQ(Hex(r.substr(27, 8)), "00 03 00 04 00 00 00 01");
        EXPECT_EQ(Hex(r.substr(35, 4)), "00 04 00 10");
        // The digest is MD5 over the nonce and then the key as received.
        const std::string material = nonce + kSessionKey;
        unsigned char expected[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        ASSERT_EQ(EVP_Digest(material.data(), material.size(), expected, &size, EVP_md5(), nullptr), 1);
        ASSERT_EQ(size, 16u);
        EXPECT_EQ(Hex(r.substr(39, 16)), Hex(std::string(reinterpret_cast<char*>(expected), 16)));
        // Records 7, 8 and 9 carry the three properties set above: the protocol, then 17 as 00 00
        // 00 11, then the receive sequence.
        EXPECT_EQ(Hex(r.substr(55, 24)),
                  "00 07 00 04 01 02 03 04 00 08 00 04 00 00 00 11 00 09 00 04 FF FF FF FF");
    }
    EXPECT_GT(nonces.size(), 2u);
}

TEST(ReconnectAnswer, TheCookieAnswerKeepsSessionAndTunnelHost) {
    HandlerConduit c;
    // With flags 0x8000 two extra bytes, 1 and 1, stand before the status. A handler that did not
    // step over them would take the first 1 for the status and report a denial instead of the
    // cookie.
    const std::string answer = Header(0x048C, 0x8000) + Bytes({1, 1}) + Bytes({0}) + Record(0, kSessionId) +
                               Record(2, Bytes({10, 1, 2, 3})) + Record(3, Bytes({0x14, 0x46})) +
                               Record(1, kSessionKey);
    mivtest::DebugKey key(true);
    mivtest::LogCapture capture;
    ASSERT_EQ(Hand(*c.conduit, answer), OXAResult_NoError);
    const auto lines = capture.DebugTexts();
    capture.Stop();
    EXPECT_TRUE(c.box->Answered());
    EXPECT_EQ(c.Progress(), std::vector<OxaInt>{OXAProgress_ReconnectCookieReceived});
    OxaInt value = 0;
    EXPECT_EQ(c.conduit->GetProperty(OXAProperty_ReconnectHandlerTihIP, &value), OXAResult_NoError);
    EXPECT_EQ(value, streamtest::Ip("10.1.2.3"));
    EXPECT_EQ(c.conduit->GetProperty(OXAProperty_ReconnectHandlerTihPort, &value), OXAResult_NoError);
    // The port bytes 0x14 0x46 are read high byte first: 20 * 256 + 70 = 5190.
    EXPECT_EQ(value, 5190u);
    bool tih = false;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(kSessionKey), std::string::npos) << line;  // the key is never logged
        tih = tih || line.find("received TIH IP address: 10.1.2.3") != std::string::npos;
    }
    // This also gives the search for the key its worth: the capture did hold the handler's lines,
    // so the key's absence is not just an empty log.
    EXPECT_TRUE(tih);
    // The session id is used by the next reconnect request.
    EXPECT_NE(ReadBuffer(*c.conduit, OXAProperty_ReconnectHandlerSendConnect).find(kSessionId), std::string::npos);
}

TEST(ReconnectAnswer, EveryStatusReportsItsOutcome) {
    struct Case {
        const char* name;
        std::string answer;
        OXAResult result;
        std::vector<OxaInt> progress;
    };
    // Every answer that is understood reports this first, even one of the reconnect food group or
    // a denial; the outcome follows as a second report.
    const OxaInt cookie = OXAProgress_ReconnectCookieReceived;
    // The same status number means different things in the two food groups: 1 is success under
    // 0x0484 but a denial under 0x048C. Answers that give an error must leave no report at all.
    // Nine bytes is one short of a header, and a bare header lacks its status byte.
    const Case cases[] = {
        {"reestablished", Header(0x0484) + Bytes({1}), OXAResult_NoError, {cookie, OXAProgress_ReconnectOK}},
        {"hashes differ", Header(0x0484) + Bytes({2}), OXAResult_NoError, {cookie, OXAProgress_ReconnectFailed}},
        {"no such session", Header(0x0484) + Bytes({3}), OXAResult_NoError, {cookie, OXAProgress_ReconnectFailed}},
        {"not allowed", Header(0x0484) + Bytes({4}), OXAResult_NoError, {cookie, OXAProgress_ReconnectNotAllowed}},
        {"unknown reconnect status", Header(0x0484) + Bytes({9}), OXAResult_Error, {}},
        {"denied cookie", Header(0x048C) + Bytes({1}), OXAResult_NoError, {cookie, OXAProgress_ReconnectNotAllowed}},
        {"unknown cookie status", Header(0x048C) + Bytes({5}), OXAResult_Error, {}},
        {"foreign food group", Header(0x0500) + Bytes({1}), OXAResult_Error, {}},
        {"nine bytes", Header(0x0484).substr(0, 9), OXAResult_Error, {}},
        {"no data", Header(0x0484), OXAResult_Error, {}},
        {"flags field with a first byte 0", Header(0x0484, 0x8000) + Bytes({0, 0, 1}), OXAResult_Error, {}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // A new handler for each case, so that neither reports nor the answered mark carry over
        // from the one before.
        HandlerConduit c;
        EXPECT_EQ(Hand(*c.conduit, t.answer), t.result);
        EXPECT_EQ(c.Progress(), t.progress);
        // Answered means that the answer was understood, not that it was favourable: a refusal
        // sets it too.
        EXPECT_EQ(c.box->Answered(), t.result == OXAResult_NoError);
    }
}

TEST(ReconnectAnswer, RecordsAreBoundedByTheAnswer) {
    struct Case {
        const char* name;
        std::string answer;
        std::string id;  // the session id the next request carries
    };
    // Damaged records end or skip the parsing but do not fail the answer, and what was read before
    // them stays. The record past the end claims 0x7F00 = 32512 bytes and has one. An empty record
    // 0 does not wipe the id already kept, and an id of 150 characters is cut to 100.
    const Case cases[] = {
        {"unknown tag between two known", CookieAnswer(Record(77, "zz")), kSessionId},
        {"an id longer than kept", Header(0x048C) + Bytes({0}) + Record(0, std::string(150, 'i')),
         std::string(100, 'i')},
        {"a record past the end", Header(0x048C) + Bytes({0}) + Record(0, kSessionId) + Bytes({0, 1, 0x7F, 0}) + "k",
         kSessionId},
        {"records of length 0", Header(0x048C) + Bytes({0}) + Record(0, kSessionId) + Record(0, "") + Record(1, "") +
                                    Record(2, "") + Record(3, "") + Bytes({0}),
         kSessionId},
        {"short address and port", Header(0x048C) + Bytes({0}) + Record(0, kSessionId) + Record(2, "ab") +
                                       Record(3, "a") + Bytes({0}),
         kSessionId},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        OXABoxReconnectHandler box(nullptr);
        ASSERT_EQ(Hand(box, t.answer), OXAResult_NoError);
        // Starting at 1 makes the zeros below prove that the property calls wrote them, and that a
        // two-byte address or a one-byte port was not taken.
        OxaInt address = 1, port = 1;
        box.GetProperty(OXAProperty_ReconnectHandlerTihIP, &address);
        box.GetProperty(OXAProperty_ReconnectHandlerTihPort, &port);
        EXPECT_EQ(address, 0u);
        EXPECT_EQ(port, 0u);
        const std::string request = ReadBuffer(box, OXAProperty_ReconnectHandlerSendConnect);
        // The id starts at 15, after 11 bytes of header and type and 4 of tag and length. The
        // check stops the test before substr could throw on a short request.
        ASSERT_GE(request.size(), 15 + t.id.size());
        EXPECT_EQ(request.substr(11, 4), Bytes({0, 0, 0, static_cast<int>(t.id.size())}));
        EXPECT_EQ(request.substr(15, t.id.size()), t.id);
    }
}

TEST(ReconnectProperties, DefaultsAndTheRegistrar) {
    OXABoxReconnectHandler box(nullptr);
    OxaInt value = 9;
    EXPECT_EQ(box.GetProperty(OXAProperty_ReconnectHandlerProtocol, &value), OXAResult_NoError);
    EXPECT_EQ(value, 1u);
    // The value still holds the 1 read for the protocol, so the first property of this list has to
    // overwrite it with 0.
    for (std::uint32_t id : {OXAProperty_ReconnectHandlerTxSeq, OXAProperty_ReconnectHandlerRxSeq,
                             OXAProperty_ReconnectHandlerTihIP, OXAProperty_ReconnectHandlerTihPort,
                             OXAProperty_ReconnectHandlerCheckVPNTunnel}) {
        EXPECT_EQ(box.GetProperty(id, &value), OXAResult_NoError);
        EXPECT_EQ(value, 0u);
    }
    // Written in any state.
    ASSERT_EQ(box.Open(), OXAResult_NoError);
    EXPECT_EQ(box.SetProperty(OXAProperty_ReconnectHandlerTihPort, static_cast<OxaInt>(80)), OXAResult_NoError);
    EXPECT_EQ(box.SetProperty(OXAProperty_ReconnectHandlerTxSeq, static_cast<OxaInt>(3)), OXAResult_NoError);
    EXPECT_EQ(box.Close(), OXAResult_NoError);

    OXACore* core = OXACore::Create();
    OXAConduit conduit(core);
    // Only the type is given, so the conduit has to get the box made from its registration instead
    // of being handed one.
    ASSERT_EQ(conduit.AddBox(OXABoxType_ReconnectHandler), OXAResult_NoError);
    ASSERT_NE(conduit.TopBox(), nullptr);
    EXPECT_EQ(conduit.TopBox()->GetType(), OXABoxType_ReconnectHandler);
    OXACore::Release(core);
}

// ---- the VPN monitor while open

namespace {

// Gives each test a machine registry in a temporary folder of its own, so that the tunnel value
// can be switched without touching the real one.
class ReconnectVpnTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/miv-reconnect-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        ::setenv("MIV_REGISTRY_MACHINE_DIR", m_folder.c_str(), 1);
        m_machine = pf::registry::Key::RootKey(pf::registry::Root::LocalMachine);
        ASSERT_TRUE(m_machine.IsOpen());
    }
    void TearDown() override {
        // The key is closed before its folder is removed.
        m_machine.Close();
        ::unsetenv("MIV_REGISTRY_MACHINE_DIR");
        // With an error code remove_all does not throw, so leftovers cannot fail a test that has
        // passed.
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    // Writes a four-byte value with the given byte lowest, so 1 is stored as 01 00 00 00. It is
    // called again and again, so Create must also succeed on a key that exists.
    void SetCisco(char firstByte) {
        pf::registry::Key key;
        ASSERT_EQ(m_machine.Create("Software\\Cisco Systems\\VPN Client", &key), pf::registry::Status::Ok);
        ASSERT_EQ(key.SetValue("TunnelEstablished", pf::registry::kTypeDword, std::string{firstByte, 0, 0, 0}),
                  pf::registry::Status::Ok);
    }

    std::string m_folder;
    pf::registry::Key m_machine;
};

}  // namespace

TEST_F(ReconnectVpnTest, OpenWatchesTheTunnelAndReportsUpAndDown) {
    SetCisco(1);
    HandlerConduit c;
    // Set before Open, as the monitor is started only when the box opens with the check on.
    c.conduit->SetProperty(OXAProperty_ReconnectHandlerCheckVPNTunnel, static_cast<OxaInt>(1));
    ASSERT_EQ(c.conduit->Open(), OXAResult_NoError);
    // The state at the start is learnt without a report.
    EXPECT_EQ(c.reports.Count(OXAResult_ProgressIndication, OXAProgress_ReconnectVPNIsUp), 0u);

    SetCisco(0);
    // Each change is awaited before the next one is made; two quick writes could fall between two
    // polls and go unseen.
    ASSERT_TRUE(c.reports.WaitFor(OXAResult_ProgressIndication, OXAProgress_ReconnectVPNIsDown, 1, 10000));
    SetCisco(1);
    ASSERT_TRUE(c.reports.WaitFor(OXAResult_ProgressIndication, OXAProgress_ReconnectVPNIsUp, 1, 10000));
    const auto progress = c.Progress();
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0], OXAProgress_ReconnectVPNIsDown);
    EXPECT_EQ(progress[1], OXAProgress_ReconnectVPNIsUp);

    // Closed, the box watches no more.
    ASSERT_EQ(c.conduit->Close(), OXAResult_NoError);
    // Written before the probe opens, so the probe starts from a tunnel that is down and the next
    // write is a change it must report.
    SetCisco(0);
    HandlerConduit probe;  // a second monitor's change proves that a poll has passed
    probe.conduit->SetProperty(OXAProperty_ReconnectHandlerCheckVPNTunnel, static_cast<OxaInt>(1));
    ASSERT_EQ(probe.conduit->Open(), OXAResult_NoError);
    SetCisco(1);
    ASSERT_TRUE(probe.reports.WaitFor(OXAResult_ProgressIndication, OXAProgress_ReconnectVPNIsUp, 1, 10000));
    EXPECT_EQ(c.Progress().size(), 2u);
}

TEST_F(ReconnectVpnTest, WithoutTheCheckNoMonitorRuns) {
    HandlerConduit c;
    ASSERT_EQ(c.conduit->Open(), OXAResult_NoError);
    // This comes before the probe opens and sets its starting state to up. The later 0 is then a
    // change for the probe, while the first conduit, opened without the check, has seen both
    // writes and must stay silent.
    SetCisco(1);
    HandlerConduit probe;
    probe.conduit->SetProperty(OXAProperty_ReconnectHandlerCheckVPNTunnel, static_cast<OxaInt>(1));
    ASSERT_EQ(probe.conduit->Open(), OXAResult_NoError);
    SetCisco(0);
    ASSERT_TRUE(probe.reports.WaitFor(OXAResult_ProgressIndication, OXAProgress_ReconnectVPNIsDown, 1, 10000));
    EXPECT_TRUE(c.Progress().empty());
}
