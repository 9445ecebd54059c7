/*
 * Checks how the L2TP session list, and the tunnel and call managers, own their items, and how
 * result codes are stored and translated. An item enters a list as the single pending one, is
 * promoted into the active items, and leaves through deletion or termination; the tests follow
 * that path and look items up at each stage. Tunnel and call items are also tested alone, for the
 * results they keep and the byte order they return them in. The translation functions are compared
 * with tables in which the position of an entry is the code. The manager tests use a TestL2TPBox,
 * whose role decides the phase of a new call and which records the close requests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "OxaBoxL2TP/L2TPCallMgr.h"
#include "OxaBoxL2TP/L2TPTunnelMgr.h"
#include "l2tpTestSupport.h"
#include "oxaNames.h"
#include "tests/support/log_capture.h"

namespace {

using l2tptest::Bytes;
using l2tptest::TestL2TPBox;
using mivtest::LogCapture;

// Shared ownership lets a test keep its own pointer to an item and compare it with what the list
// returns.
std::shared_ptr<L2TPTunnelItem> Tunnel(std::uint16_t id) { return std::make_shared<L2TPTunnelItem>(id); }

TEST(L2TPSessionList, FindSessionGivesThePendingItemThenTheLastPromotedOne) {
    TestL2TPBox box;
    L2TPTunnelMgr list;
    // The qualified call skips the tunnel manager's own Initialize, which would create a pending
    // tunnel, so FindSession(0) still has nothing to return.
    ASSERT_TRUE(list.L2TPSessionList::Initialize(&box));  // the list alone: no pending tunnel yet
    EXPECT_EQ(list.FindSession(0), nullptr);
    const auto first = Tunnel(0x0800);
    // The return value is the local ID of the item just stored.
    EXPECT_EQ(list.SetPendingSession(first), 0x0800);
    EXPECT_EQ(list.FindSession(0), first);
    EXPECT_EQ(list.FindSession(0x0800), first);  // before promotion, by its own ID
    // The count covers promoted items, so a pending one leaves it at 0 even though FindSession
    // already reaches it.
    EXPECT_EQ(list.GetSessionCount(), 0);
    ASSERT_TRUE(list.PromotePendingSession());
    EXPECT_EQ(list.GetPendingSession(), nullptr);
    EXPECT_EQ(list.FindSession(0), first);  // now the last promoted one
    EXPECT_EQ(list.GetSessionCount(), 1);

    // Peer IDs and local IDs are separate lookups. With true as second argument 0x4321 is matched
    // against the peer ID; without it the search goes by local ID, and this item's is still
    // 0x0800.
    first->SetPeerID(0x4321);
    EXPECT_EQ(list.FindSession(0x4321, true), first);
    EXPECT_EQ(list.FindSession(0x4321), nullptr);
    list.Terminate();
}

TEST(L2TPSessionList, PromotionKeepsTheActiveItemsInOrderOfLocalID) {
    TestL2TPBox box;
    L2TPTunnelMgr list;
    ASSERT_TRUE(list.L2TPSessionList::Initialize(&box));
    // Inserted out of order, with the middle ID last. The last promoted item then sits at index 1,
    // so FindSession(0) can't pass by simply taking the first or last entry.
    for (std::uint16_t id : {0x0800, 0x0200, 0x0500}) {
        list.SetPendingSession(Tunnel(id));
        ASSERT_TRUE(list.PromotePendingSession());
    }
    ASSERT_EQ(list.GetSessionCount(), 3);
    EXPECT_EQ(list.GetSessionAt(0)->GetLocalID(), 0x0200);
    EXPECT_EQ(list.GetSessionAt(1)->GetLocalID(), 0x0500);
    EXPECT_EQ(list.GetSessionAt(2)->GetLocalID(), 0x0800);
    // One past the end gives null, so a caller can walk the indexes until it gets null.
    EXPECT_EQ(list.GetSessionAt(3), nullptr);
    EXPECT_EQ(list.FindSessionIndexFromID(0x0500), 1);
    // 0xFFFF is the "not found" index. 0x0600 would fall between 0x0500 and 0x0800, so the miss
    // happens inside the sorted range and not beyond its ends.
    EXPECT_EQ(list.FindSessionIndexFromID(0x0600), 0xFFFF);
    EXPECT_EQ(list.FindSession(0)->GetLocalID(), 0x0500);  // promoted last

    // The capture has to exist before the two failing calls, because their messages are part of
    // what is checked.
    LogCapture capture;
    // The last promotion in the loop emptied the pending slot, so there is nothing to promote and
    // the active items stay as they are.
    EXPECT_FALSE(list.PromotePendingSession());
    EXPECT_EQ(list.GetResult(), OXAResult_InvalidObject);
    EXPECT_FALSE(list.DeleteSession(0x0600));
    EXPECT_TRUE(list.DeleteSession(0x0200));
    const std::string out = capture.Stdout();
    EXPECT_NE(out.find("PromotePendingSession => Cannot promote pending session, it is NULL"), std::string::npos) << out;
    // The log prints the ID in decimal: 0x0600 is 6 * 256 = 1536.
    EXPECT_NE(out.find("L2TPSessionList::DeleteSession(): Local Session ID 1536 was not in list "), std::string::npos);
    EXPECT_EQ(list.GetSessionCount(), 2);
    list.Terminate();
    EXPECT_EQ(list.GetSessionCount(), 0);
}

TEST(L2TPSessionList, ItemsThatAPathStillHoldsOutliveTheirList) {
    TestL2TPBox box;
    L2TPTunnelMgr list;
    ASSERT_TRUE(list.L2TPSessionList::Initialize(&box));
    list.SetPendingSession(Tunnel(0x0101));
    ASSERT_TRUE(list.PromotePendingSession());
    // A second owner beside the list. Terminate drops the list's reference, and the item lives on
    // until this pointer goes.
    L2TPTunnelMgr::TunnelPtr held = list.FindTunnel(0x0101);
    list.Terminate();
    ASSERT_NE(held, nullptr);
    held->SetNr(7);  // still there, its machine ended
    EXPECT_EQ(held->GetNr(), 7);
    // Termination detaches the state machine from its owner, so an item that outlives the list has
    // no owner left to call.
    EXPECT_EQ(held->GetStateMachine().GetOwner(), nullptr);
}

TEST(L2TPSessionList, TheFirstLocalResultStays) {
    L2TPTunnelItem tunnel(0x0111);
    // Copied into a local variable so that there is a lasting object whose raw bytes can be read.
    // An item starts with result code 2 and error code 0, two bytes each.
    L2TPResultCodeRecord initial = tunnel.GetLocalResult();
    const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(&initial);
    EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0x00, 0x02, 0x00, 0x00}));  // network order: the AVP value
    EXPECT_EQ(tunnel.GetLocalResultValueLength(), 4u);

    EXPECT_TRUE(tunnel.SetLocalResult(2, 6, "Bad AVP: Host Name"));
    // A second result is refused and changes nothing; the checks below still find the values of
    // the first call.
    EXPECT_FALSE(tunnel.SetLocalResult(1, 0, "something else"));
    const L2TPResultCodeRecord set = tunnel.GetLocalResult();
    bytes = reinterpret_cast<const std::uint8_t*>(&set);
    EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0x00, 0x02, 0x00, 0x06}));
    EXPECT_STREQ(set.message, "Bad AVP: Host Name");
    // 4 bytes of codes plus the 18 characters of the message, without its terminating zero.
    EXPECT_EQ(tunnel.GetLocalResultValueLength(), 22u);

    L2TPCallItem call(0x0222);
    const std::string longText(400, 'm');
    // A message that is too long is cut, not refused: of 400 characters 299 remain, followed by
    // the terminator.
    EXPECT_TRUE(call.SetLocalResult(3, 0, longText.c_str()));
    EXPECT_EQ(std::strlen(call.GetLocalResult().message), 299u);
}

TEST(L2TPSessionList, AReceivedResultCodeIsKeptToItsFirst303Bytes) {
    // The value is 4 + 396 = 400 bytes long. The 303 bytes kept are the 4 of the codes and 299 of
    // message. The letters run through the alphabet, so a message copied from the wrong offset
    // would not begin with "abc".
    Bytes value = {0x00, 0x02, 0x00, 0x06};
    for (int i = 0; i < 396; ++i) value.push_back(static_cast<std::uint8_t>('a' + i % 26));
    L2TPTunnelItem tunnel(0x0333);
    EXPECT_TRUE(tunnel.SetPeerResult(value.data(), static_cast<std::uint32_t>(value.size())));
    const L2TPResultCodeRecord peer = tunnel.GetPeerResult();
    EXPECT_EQ(peer.resultCode, 2);  // host order
    EXPECT_EQ(peer.errorCode, 6);
    EXPECT_EQ(std::strlen(peer.message), 299u);
    EXPECT_EQ(std::string(peer.message, 3), "abc");
    // Four bytes are a valid length, so the refusal comes from the result already stored and not
    // from the size.
    EXPECT_FALSE(tunnel.SetPeerResult(value.data(), 4));  // the first stays

    L2TPTunnelItem shortOne(0x0444);
    // The error code may be absent: two bytes are enough for a result, and the error then reads as
    // 0. A single byte can't hold the result code and is refused.
    const Bytes resultOnly = {0x00, 0x01};
    EXPECT_TRUE(shortOne.SetPeerResult(resultOnly.data(), 2));
    EXPECT_EQ(shortOne.GetPeerResult().resultCode, 1);
    EXPECT_EQ(shortOne.GetPeerResult().errorCode, 0);
    EXPECT_EQ(shortOne.GetResultAsOXAResult(), 0x8510092Eu);
    L2TPTunnelItem tooShort(0x0555);
    EXPECT_FALSE(tooShort.SetPeerResult(resultOnly.data(), 1));

    L2TPCallItem call(0x0666);
    // Code (2 bytes), protocol (2 bytes) and direction (1 byte) come before the message. Of these
    // 405 bytes the 5 of the header and 299 of message are kept.
    Bytes cause = {0x00, 0x07, 0xC0, 0x21, 0x01};
    for (int i = 0; i < 400; ++i) cause.push_back('c');
    EXPECT_TRUE(call.SetPeerPppDisconnectCause(cause.data(), static_cast<std::uint32_t>(cause.size())));
    const L2TPPppDisconnectCause got = call.GetPeerPppDisconnectCause();
    EXPECT_EQ(got.code, 7);
    EXPECT_EQ(got.protocol, 0xC021);
    EXPECT_EQ(got.direction, 1);
    EXPECT_EQ(std::strlen(got.message), 299u);  // 304 bytes in all
    EXPECT_EQ(call.GetPppDisconnectAsOXAResult(), 0x8510091Fu);

    // 0xFFFF marks a local cause that was not set. Storing the peer's cause above left it alone,
    // since the two are kept apart.
    EXPECT_EQ(call.GetLocalPppDisconnectCause().code, 0xFFFF);
    EXPECT_TRUE(call.SetLocalPppDisconnectCause(3, 0xC021, 2, "bye"));
    EXPECT_FALSE(call.SetLocalPppDisconnectCause(4, 0, 1, "again"));
    const L2TPPppDisconnectCause local = call.GetLocalPppDisconnectCause();
    const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(&local);
    // The local cause comes back in network order, ready to be sent, while the peer's was read in
    // host order. The message follows the direction byte without padding: 2 + 2 + 1 + 3 = 8 bytes.
    EXPECT_EQ(Bytes(bytes, bytes + 8), (Bytes{0x00, 0x03, 0xC0, 0x21, 0x02, 'b', 'y', 'e'}));
}

TEST(L2TPSessionList, ResultTranslationsMatchTheVocabulary) {
    // The index is the result code and the second argument, the error code, is 0. Codes 8 to 10
    // lie past the last known one and must fall back to the general error. Names are compared
    // letter by letter, so an entry has to match the spelling OxaResultName returns.
    const char* stopccn[] = {"L2TPPtdr_RESERVED",
                             "L2TPPtdr_GEN_REQ_TO_CLR_CTL_CON",
                             "NoError",  // 2 with error 0
                             "L2TPPtdr_CTL_CHN_ALRDY_EXST",
                             "L2TPPtdr_RQSTR_NOT_AUTHORIZED",
                             "L2TPPtdr_RQSTR_PRTL_VRSN_UNSPRTD",
                             "L2TPPtdr_RQSTR_BEING_SHUT_DOWN",
                             "L2TPPtdr_FINITE_STATE_MACH_ERR",
                             "L2TPPdr_GeneralError",
                             "L2TPPdr_GeneralError",
                             "L2TPPdr_GeneralError"};
    for (std::uint32_t code = 0; code < std::size(stopccn); ++code)
        EXPECT_STREQ(OxaResultName(L2TPStopCCNResultToOXAResult(code, 0)), stopccn[code]) << code;
    // Same layout for calls; 12 is the first unknown code here.
    const char* cdn[] = {"L2TPPcdr_RESERVERD",
                         "L2TPPcdr_CALL_DISC_CARRIER_LOSS",
                         "NoError",
                         "NoError",  // an administrative disconnect
                         "L2TPPcdr_CALL_FAIL_BAD_FCLTY_TEMP",
                         "L2TPPcdr_CALL_FAIL_BAD_FCLTY_PERM",
                         "L2TPPcdr_INVALID_DEST",
                         "L2TPPcdr_CALL_FAIL_NO_CARRIER",
                         "L2TPPcdr_CALL_FAIL_BUSY",
                         "L2TPPcdr_CALL_FAIL_NO_DIALTONE",
                         "L2TPPcdr_CALL_NOT_EST_IN_TIME",
                         "L2TPPcdr_CALL_CONN_BUT_NO_FRAMING",
                         "L2TPPdr_GeneralError"};
    for (std::uint32_t code = 0; code < std::size(cdn); ++code)
        EXPECT_STREQ(OxaResultName(L2TPCDNResultToOXAResult(code, 0)), cdn[code]) << code;
    // Result code 2 hands the decision to the error code, for tunnels and calls alike, so one
    // table serves both functions. Error 0 means no error, and 9 is the first unknown one.
    const char* general[] = {"NoError",
                             "L2TPPgdr_NO_CTL_CON_EXST_YET",
                             "L2TPPgdr_LENGTH_WRONG",
                             "L2TPPgdr_FIELD_OUT_OF_RANGE",
                             "L2TPPgdr_NO_RESOURCES",
                             "L2TPPgdr_INVALID_SESSION_ID",
                             "L2TPPgdr_LAC_VENDOR_ERROR",
                             "L2TPPgdr_TRY_ANOTHER_LNS",
                             "L2TPPgdr_UNKNOWN_MANDATORY_AVP_RCVD",
                             "L2TPPdr_GeneralError"};
    for (std::uint32_t code = 0; code < std::size(general); ++code) {
        EXPECT_STREQ(OxaResultName(L2TPStopCCNResultToOXAResult(2, code)), general[code]) << code;
        EXPECT_STREQ(OxaResultName(L2TPCDNResultToOXAResult(2, code)), general[code]) << code;
    }
    // PPP disconnect causes have no error code beside them. Cause 3 counts as a normal end, and 21
    // is the first unknown one.
    const char* ppp[] = {"L2TPPdrPpp_NO_INFO_AVAILABLE",   "L2TPPdrPpp_ADMIN_DISCONNECT",
                         "L2TPPdrPpp_LCP_DISABLED",        "NoError",
                         "L2TPPdrPpp_ENCRYPTION_REQD",     "L2TPPdrPpp_LCP_FSM_TIMEOUT",
                         "L2TPPdrPpp_NO_PACKETS_RCVD",     "L2TPPdrPpp_MAGIC_NUMBER_ERROR",
                         "L2TPPdrPpp_ECHO_REQUEST_TIMEOUT", "L2TPPdrPpp_BAD_ENDPOINT_DSCRMTR",
                         "L2TPPdrPpp_BAD_MP_MRRU",         "L2TPPdrPpp_BAD_MP_SHORT_SEQ_NUM",
                         "L2TPPdrPpp_COMP_CALLBACK_REQD",  "L2TPPdrPpp_AUTH_FSM_TIMEOUT",
                         "L2TPPdrPpp_UNEXPECTED_MP_NAME",  "L2TPPdrPpp_PROTOCOL_UNACCEPTABLE",
                         "L2TPPdrPpp_FAILURE",             "L2TPPdrPpp_NCP_FSM_TIMEOUT",
                         "L2TPPdrPpp_NO_NCPS_AVAILABLE",   "L2TPPdrPpp_FAIL_TO_CONVERGE",
                         "L2TPPdrPpp_NO_ADDRESSES_ALLOWED", "L2TPPdr_GeneralError"};
    for (std::uint32_t code = 0; code < std::size(ppp); ++code)
        EXPECT_STREQ(OxaResultName(L2TPPppDisconnectToOXAResult(code)), ppp[code]) << code;
    // The "not set" marker lies far outside the table, yet it must give 0 and not the general
    // error that 21 gives.
    EXPECT_EQ(L2TPPppDisconnectToOXAResult(0xFFFF), 0u);
    // Pins the numeric value as well, which the comparisons by name would not notice changing. It
    // is the entry at index 6 of the general table.
    EXPECT_EQ(L2TPCDNResultToOXAResult(2, 6), 0x85100943u);
}

TEST(L2TPSessionList, TextsOfTheCodes) {
    // The texts are exact, trailing spaces included. The unknown codes tried here, 8, 12, 9 and
    // 21, are the first ones past the end of each table.
    EXPECT_STREQ(L2TPStopCCNResultText(1), "General request to clear control connection");
    EXPECT_STREQ(L2TPStopCCNResultText(7), "Finite State Machine error ");
    EXPECT_STREQ(L2TPStopCCNResultText(8), "Unknown L2TP StopCCN Result Code");
    // This code translates to NoError as a result but still has a text of its own.
    EXPECT_STREQ(L2TPCDNResultText(3), "Call disconnected for administrative reasons");
    EXPECT_STREQ(L2TPCDNResultText(11), "Call was connected but no appropriate framing was detected ");
    EXPECT_STREQ(L2TPCDNResultText(12), "Unknown L2TP CDN Result Code");
    EXPECT_STREQ(L2TPGeneralErrorText(6), "A generic vendor-specific error occurred in the LAC");
    EXPECT_STREQ(L2TPGeneralErrorText(9), "Unknown L2TP General Error Code");
    EXPECT_STREQ(L2TPPppDisconnectText(16), "PPP authentication failure");
    EXPECT_STREQ(L2TPPppDisconnectText(0xFFFF), "No Error");
    EXPECT_STREQ(L2TPPppDisconnectText(21), "Unknown L2TP PPP Disconnect Cause Code");
}

TEST(L2TPCallMgr, ACallManagerBelongsToATunnel) {
    for (bool lns : {false, true}) {
        SCOPED_TRACE(lns ? "LNS" : "LAC");
        TestL2TPBox box;
        // The role must be set before Initialize, which creates the pending call and puts it into
        // the phase for that role.
        box.SetNetworkServer(lns);
        L2TPCallMgr calls;
        // Without a tunnel ID the call manager refuses to start. The failure leaves it usable: the
        // next call, with an ID, succeeds on the same object.
        EXPECT_FALSE(calls.Initialize(&box));
        ASSERT_TRUE(calls.Initialize(&box, 0x0ABC));
        L2TPCallMgr::CallPtr pending = calls.GetPendingCall();
        ASSERT_NE(pending, nullptr);
        EXPECT_NE(pending->GetLocalID(), 0);
        EXPECT_EQ(pending->GetTunnelID(), 0x0ABC);
        EXPECT_EQ(pending->GetStateMachine().GetCurrentPhaseId(),
                  lns ? L2TPPhase_LNS_INCOMING_CALL : L2TPPhase_LAC_INCOMING_CALL);
        EXPECT_EQ(pending->GetState(), L2TPState_IDLE);
        EXPECT_EQ(calls.FindCall(0), pending);
        calls.Terminate();
        // Nothing was promoted, so once Terminate drops the pending call there is no last promoted
        // one to fall back on.
        EXPECT_EQ(calls.FindCall(0), nullptr);
    }
}

TEST(L2TPCallMgr, TerminateAsksEveryActiveCallToClose) {
    TestL2TPBox box;
    L2TPCallMgr calls;
    ASSERT_TRUE(calls.Initialize(&box, 0x0ABC));
    // Held so that the call's ID and state machine can still be read after the manager has let go
    // of it.
    L2TPCallMgr::CallPtr first = calls.GetPendingCall();
    ASSERT_TRUE(calls.PromotePendingSession());
    // Promotion emptied the pending slot, so it is filled again. The single recorded action then
    // proves that the pending call was passed over.
    ASSERT_TRUE(calls.CreatePendingCall(0x0ABC));  // a pending call gets no request
    calls.Terminate();
    const auto actions = box.Actions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].phase, L2TPPhase_LAC_INCOMING_CALL);
    EXPECT_EQ(actions[0].action, TestL2TPBox::kCloseAction);
    // The tunnel ID is in the upper 16 bits and the call's local ID in the lower: call 0x0001
    // would give 0x0ABC0001.
    EXPECT_EQ(actions[0].value, (0x0ABCu << 16) | first->GetLocalID());
    EXPECT_EQ(first->GetStateMachine().GetOwner(), nullptr);
}

TEST(L2TPTunnelMgr, InitializeMakesThePendingTunnelWithItsPendingCall) {
    TestL2TPBox box;
    L2TPTunnelMgr tunnels;
    // The full Initialize this time, which also fills the pending slot.
    ASSERT_TRUE(tunnels.Initialize(&box));
    L2TPTunnelMgr::TunnelPtr tunnel = tunnels.GetPendingTunnel();
    ASSERT_NE(tunnel, nullptr);
    EXPECT_NE(tunnel->GetLocalID(), 0);
    EXPECT_EQ(tunnel->GetStateMachine().GetCurrentPhaseId(), L2TPPhase_CONTROL);
    EXPECT_EQ(tunnel->GetState(), L2TPState_IDLE);
    EXPECT_EQ(tunnel->GetPeerRXWindowSize(), 4);
    EXPECT_EQ(tunnel->GetAuthenticationMode(), 4u);
    L2TPCallMgr::CallPtr call = tunnel->GetCallMgr().GetPendingCall();
    ASSERT_NE(call, nullptr);
    // The tunnel owns a call manager of its own, initialized with the tunnel's local ID, so the
    // first call already points back to its tunnel.
    EXPECT_EQ(call->GetTunnelID(), tunnel->GetLocalID());
    EXPECT_EQ(call->GetLocalPppDisconnectCause().code, 0xFFFF);
    EXPECT_TRUE(tunnels.Terminate());
    EXPECT_EQ(tunnels.GetPendingTunnel(), nullptr);
    // Once terminated, no timer starts.
    LogCapture capture;
    mivtest::DebugKey key(true);
    // Both calls must return without starting a timer. The messages show that each took the early
    // way out, and the ZLB timer is also asked directly.
    tunnels.StartZLBAckTimer(true, 1, 0);
    tunnels.StartHelloTimer(true, 1, 1000);
    const std::string out = capture.Stdout();
    EXPECT_NE(out.find("StartZLBAckTimer(): Bypassing StartTimer call since this tunnel has terminated."), std::string::npos);
    EXPECT_NE(out.find("StartHelloTimer(): Bypassing StartTimer call since this tunnel has terminated"), std::string::npos);
    EXPECT_FALSE(tunnels.GetZLBAckTimer().IsRunning());
}

}  // namespace
