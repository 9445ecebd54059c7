// Reading and building PPPoE frames: what is accepted from a concentrator, what is refused,
// and the exact bytes the session sends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PPPoE/PPPoEFrames.h"
#include "tests/support/pppoe_lab.h"

namespace {

using mivtest::BuildPppoeFrame;
using mivtest::Mac;
using mivtest::Tag;
using mivtest::TextTag;
using Bytes = std::vector<std::uint8_t>;

// Both addresses begin with 0x02, whose lowest bit is clear, so they are single-host addresses.
// The group-source case differs from them in exactly that bit.
const Mac kClient = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const Mac kAc = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
// Eight bytes of value behind a 4-byte tag header, so this tag takes 12 bytes on the wire. The
// offsets patched into frames below count on that size and on this tag coming first.
const Tag kOurUniq = TextTag(pppoe::kTagHostUniq, "QEVPPPOE");

// An offer addressed to the client: discovery EtherType 0x8863, code 0x07, session id 0, since no
// session exists yet. The source can be swapped to make an offer from an address that must be
// refused.
Bytes Pado(const std::vector<Tag>& tags, const Mac& source = kAc) {
    return BuildPppoeFrame(kClient, source, 0x8863, 0x07, 0, tags);
}

// serviceName is what the session asks for, not what the frame carries, and "" asks for no
// particular one. The reason matters for Ignore; Accept and Error both expect None.
struct PadoCase {
    const char* name;
    Bytes frame;
    const char* serviceName;
    pppoe::Verdict verdict;
    pppoe::IgnoreReason reason;
};

// Overwrites the PPPoE length field, high byte first, without touching the payload, so a frame can
// claim more or less than it holds: 1400 becomes 05 78. It works on its own copy, and the frame
// must already have its 20 header bytes.
Bytes WithLength(Bytes frame, std::uint16_t length) {
    frame[18] = static_cast<std::uint8_t>(length >> 8);
    frame[19] = static_cast<std::uint8_t>(length & 0xFF);
    return frame;
}

TEST(PPPoEFrames, PadoVerdicts) {
    const Tag acName = TextTag(pppoe::kTagACName, "AC1");
    Bytes overrunTag = Pado({kOurUniq, acName});
    // The headers take 20 bytes and the Host-Uniq tag 12, so the AC-Name tag starts at 32 and its
    // length is at 34 and 35. Only the low byte is changed: 0x0003 becomes 0x0040, with three
    // bytes of value behind it.
    overrunTag[20 + 12 + 3] = 0x40;  // the AC-Name tag claims 64 bytes
    Bytes shortTagHeader = Pado({kOurUniq});
    shortTagHeader.push_back(0x01);
    shortTagHeader.push_back(0x02);
    // The length is raised from 12 to 14 to take in the two added bytes. Without this they would
    // lie behind the payload, like Ethernet padding, and the frame would be a good one.
    shortTagHeader = WithLength(shortTagHeader, static_cast<std::uint16_t>(shortTagHeader.size() - 20));
    Bytes badVersion = Pado({kOurUniq});
    // Byte 14 holds the version in its high half and the type in its low half; a good frame has
    // 0x11 here.
    badVersion[14] = 0x12;
    // The lowest bit of the first byte marks a group address, and a group cannot be the sender of
    // a frame.
    const Mac group = {0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
    Bytes truncated = Pado({kOurUniq});
    // One byte less than the 20 of the Ethernet and PPPoE headers, so even the length field is
    // only half there.
    truncated.resize(19);

    // Refused frames stay close to a good one, so that the expected reason can come only from the
    // part that differs. The prefix case has seven of our eight Host-Uniq bytes, which catches a
    // comparison that stops at the shorter length. The service cases show that a missing
    // Service-Name is no mismatch, and that one match among several names is enough.
    const PadoCase cases[] = {
        {"valid", Pado({kOurUniq, acName}), "", pppoe::Verdict::Accept, pppoe::IgnoreReason::None},
        {"no Host-Uniq", Pado({acName}), "", pppoe::Verdict::Ignore, pppoe::IgnoreReason::WrongHostUniq},
        {"foreign Host-Uniq", Pado({TextTag(pppoe::kTagHostUniq, "SOMEONE!"), acName}), "",
         pppoe::Verdict::Ignore, pppoe::IgnoreReason::WrongHostUniq},
        {"Host-Uniq prefix only", Pado({TextTag(pppoe::kTagHostUniq, "QEVPPPO"), acName}), "",
         pppoe::Verdict::Ignore, pppoe::IgnoreReason::WrongHostUniq},
        {"other service", Pado({kOurUniq, TextTag(pppoe::kTagServiceName, "other")}), "inet",
         pppoe::Verdict::Ignore, pppoe::IgnoreReason::ServiceMismatch},
        {"our service among several",
         Pado({kOurUniq, TextTag(pppoe::kTagServiceName, "other"), TextTag(pppoe::kTagServiceName, "inet")}),
         "inet", pppoe::Verdict::Accept, pppoe::IgnoreReason::None},
        {"no Service-Name passes", Pado({kOurUniq, acName}), "inet", pppoe::Verdict::Accept,
         pppoe::IgnoreReason::None},
        {"any service wanted", Pado({kOurUniq, TextTag(pppoe::kTagServiceName, "other")}), "",
         pppoe::Verdict::Accept, pppoe::IgnoreReason::None},
        {"Generic-Error", Pado({kOurUniq, TextTag(pppoe::kTagGenericError, "go away")}), "",
         pppoe::Verdict::Error, pppoe::IgnoreReason::None},
        {"Service-Name-Error", Pado({kOurUniq, TextTag(pppoe::kTagServiceNameError, "none")}), "",
         pppoe::Verdict::Error, pppoe::IgnoreReason::None},
        {"tag runs past the payload", overrunTag, "", pppoe::Verdict::Ignore, pppoe::IgnoreReason::Malformed},
        {"half a tag header", shortTagHeader, "", pppoe::Verdict::Ignore, pppoe::IgnoreReason::Malformed},
        {"length past the bytes received", WithLength(Pado({kOurUniq}), 200), "", pppoe::Verdict::Ignore,
         pppoe::IgnoreReason::Malformed},
        {"truncated header", truncated, "",
         pppoe::Verdict::Ignore, pppoe::IgnoreReason::Malformed},
        {"version 1 type 2", badVersion, "", pppoe::Verdict::Ignore, pppoe::IgnoreReason::Malformed},
        {"PADS instead", BuildPppoeFrame(kClient, kAc, 0x8863, 0x65, 1, {kOurUniq}), "", pppoe::Verdict::Ignore,
         pppoe::IgnoreReason::WrongCode},
        {"session frame", BuildPppoeFrame(kClient, kAc, 0x8864, 0x00, 1, {}), "", pppoe::Verdict::Ignore,
         pppoe::IgnoreReason::NotDiscovery},
        {"group source", Pado({kOurUniq}, group), "", pppoe::Verdict::Ignore, pppoe::IgnoreReason::ForeignSource},
    };
    for (const PadoCase& c : cases) {
        pppoe::Offer offer;
        EXPECT_EQ(pppoe::CheckPADO(c.frame.data(), c.frame.size(), c.serviceName, &offer), c.verdict) << c.name;
        // Checked for accepted and refusing offers too, so a reason left behind on those paths
        // fails the test.
        EXPECT_EQ(offer.reason, c.reason) << c.name;
    }
}

TEST(PPPoEFrames, PadoHandsOutItsTagsWhole) {
    Bytes relay(20);
    // The bytes run from A0 to B3, all different, so a value that is cut short or shifted cannot
    // compare equal.
    for (std::size_t i = 0; i < relay.size(); ++i) relay[i] = static_cast<std::uint8_t>(0xA0 + i);
    const Bytes cookie = {1, 2, 3, 4, 5};
    Bytes frame = Pado({kOurUniq, TextTag(pppoe::kTagACName, "Access-Concentrator-7"),
                        Tag{pppoe::kTagRelaySessionId, relay}, Tag{pppoe::kTagACCookie, cookie}});
    // The length field stays at 70 while the frame grows from 90 to 108 bytes. More bytes than the
    // length claims is normal on Ethernet; only fewer is an error.
    frame.resize(frame.size() + 18, 0);  // Ethernet padding after the payload
    pppoe::Offer offer;
    ASSERT_EQ(pppoe::CheckPADO(frame.data(), frame.size(), "", &offer), pppoe::Verdict::Accept);
    EXPECT_EQ(0, std::memcmp(offer.acMac, kAc.data(), 6));
    // The name is taken by its length, since a tag value carries no terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(offer.acName), offer.acNameLength), "Access-Concentrator-7");
    EXPECT_EQ(Bytes(offer.relaySessionId, offer.relaySessionId + offer.relaySessionIdLength), relay);
    EXPECT_EQ(Bytes(offer.cookie, offer.cookie + offer.cookieLength), cookie);
}

TEST(PPPoEFrames, EndOfListEndsTheTags) {
    // The Generic-Error behind the end mark would turn the verdict into Error if it were read, so
    // Accept proves that reading stopped at the mark.
    const Bytes frame = Pado({kOurUniq, Tag{pppoe::kTagEndOfList, {}}, TextTag(pppoe::kTagGenericError, "x")});
    pppoe::Offer offer;
    EXPECT_EQ(pppoe::CheckPADO(frame.data(), frame.size(), "", &offer), pppoe::Verdict::Accept);
}

// A confirmation is checked against the concentrator that was chosen, so the sender's address
// counts here as well as the Host-Uniq. A refusal from the right host is an Error, while a frame
// that belongs to someone else is only ignored. The AC-System-Error case has session id 7 to show
// that an error tag outweighs a usable id.
TEST(PPPoEFrames, PadsVerdicts) {
    const Mac other = {0x02, 0x01, 0x01, 0x01, 0x01, 0x01};
    struct Case {
        const char* name;
        Bytes frame;
        pppoe::Verdict verdict;
        pppoe::IgnoreReason reason;
    } cases[] = {
        {"valid", BuildPppoeFrame(kClient, kAc, 0x8863, 0x65, 0x0042, {kOurUniq}), pppoe::Verdict::Accept,
         pppoe::IgnoreReason::None},
        {"another concentrator", BuildPppoeFrame(kClient, other, 0x8863, 0x65, 0x0042, {kOurUniq}),
         pppoe::Verdict::Ignore, pppoe::IgnoreReason::ForeignSource},
        {"no Host-Uniq", BuildPppoeFrame(kClient, kAc, 0x8863, 0x65, 0x0042, {}), pppoe::Verdict::Ignore,
         pppoe::IgnoreReason::WrongHostUniq},
        {"session id 0", BuildPppoeFrame(kClient, kAc, 0x8863, 0x65, 0, {kOurUniq}), pppoe::Verdict::Error,
         pppoe::IgnoreReason::None},
        {"Service-Name-Error",
         BuildPppoeFrame(kClient, kAc, 0x8863, 0x65, 0, {kOurUniq, TextTag(pppoe::kTagServiceNameError, "no")}),
         pppoe::Verdict::Error, pppoe::IgnoreReason::None},
        {"AC-System-Error",
         BuildPppoeFrame(kClient, kAc, 0x8863, 0x65, 7, {kOurUniq, TextTag(pppoe::kTagACSystemError, "full")}),
         pppoe::Verdict::Error, pppoe::IgnoreReason::None},
        {"PADO instead", BuildPppoeFrame(kClient, kAc, 0x8863, 0x07, 0, {kOurUniq}), pppoe::Verdict::Ignore,
         pppoe::IgnoreReason::WrongCode},
    };
    for (const Case& c : cases) {
        pppoe::Offer offer;
        EXPECT_EQ(pppoe::CheckPADS(c.frame.data(), c.frame.size(), kAc.data(), &offer), c.verdict) << c.name;
        EXPECT_EQ(offer.reason, c.reason) << c.name;
        if (c.verdict == pppoe::Verdict::Accept) {
            // The id is looked at only for an accepted frame; the other cases make no promise
            // about it.
            EXPECT_EQ(offer.sessionId, 0x0042) << c.name;
        }
    }
}

TEST(PPPoEFrames, SessionFrameVerdicts) {
    const Mac other = {0x02, 0x01, 0x01, 0x01, 0x01, 0x01};
    // The frame builder writes tags only, so the PPP bytes are appended by hand and the length is
    // then set from 0 to 6.
    Bytes data = BuildPppoeFrame(kClient, kAc, 0x8864, 0x00, 0x0042, {});
    const Bytes ppp = {0xC0, 0x21, 0x01, 0x07, 0x00, 0x04};
    data.insert(data.end(), ppp.begin(), ppp.end());
    data = WithLength(data, static_cast<std::uint16_t>(ppp.size()));
    Bytes otherSession = data;
    // The low byte of the session id, which makes 0x0042 into 0x0043.
    otherSession[17] = 0x43;
    Bytes foreign = data;
    // The sender's address is at bytes 6 to 11, behind the destination.
    std::memcpy(foreign.data() + 6, other.data(), 6);
    Bytes overrun = WithLength(data, 1400);

    // A PADT needs no Host-Uniq, but one that is present must be ours; the foreign value is eight
    // bytes long too, so its content decides. A wrong session id gives OtherSession for a data
    // frame but NotOurs for a PADT.
    struct Case {
        const char* name;
        Bytes frame;
        pppoe::SessionFrame kind;
    } cases[] = {
        {"ours", data, pppoe::SessionFrame::Payload},
        {"another session", otherSession, pppoe::SessionFrame::OtherSession},
        {"another host with our id", foreign, pppoe::SessionFrame::ForeignSource},
        {"length past the bytes received", overrun, pppoe::SessionFrame::NotOurs},
        {"PADT", BuildPppoeFrame(kClient, kAc, 0x8863, 0xA7, 0x0042, {}), pppoe::SessionFrame::Terminate},
        {"PADT with our Host-Uniq", BuildPppoeFrame(kClient, kAc, 0x8863, 0xA7, 0x0042, {kOurUniq}),
         pppoe::SessionFrame::Terminate},
        {"PADT for another host", BuildPppoeFrame(kClient, kAc, 0x8863, 0xA7, 0x0042, {TextTag(0x0103, "XXXXXXXX")}),
         pppoe::SessionFrame::NotOurs},
        {"PADT of another session", BuildPppoeFrame(kClient, kAc, 0x8863, 0xA7, 0x0043, {}),
         pppoe::SessionFrame::NotOurs},
        {"PADT from another host", BuildPppoeFrame(kClient, other, 0x8863, 0xA7, 0x0042, {}),
         pppoe::SessionFrame::ForeignSource},
        {"PADO", BuildPppoeFrame(kClient, kAc, 0x8863, 0x07, 0x0042, {}), pppoe::SessionFrame::NotOurs},
    };
    for (const Case& c : cases) {
        const std::uint8_t* payload = nullptr;
        std::uint16_t length = 0;
        std::uint16_t otherId = 0;
        EXPECT_EQ(pppoe::CheckSessionFrame(c.frame.data(), c.frame.size(), kAc.data(), 0x0042, &payload, &length,
                                           &otherId),
                  c.kind)
            << c.name;
        // Payload and length must leave out the 20 header bytes, so exactly the six PPP bytes are
        // expected. The outputs are read only for the kinds that fill them.
        if (c.kind == pppoe::SessionFrame::Payload) {
            EXPECT_EQ(Bytes(payload, payload + length), ppp);
        }
        if (c.kind == pppoe::SessionFrame::OtherSession) {
            EXPECT_EQ(otherId, 0x0043);
        }
    }
}

TEST(PPPoEFrames, PadiIsExact) {
    // The largest Ethernet frame without its checksum: 14 header bytes and 1500 of data.
    std::uint8_t frame[1514];
    for (const std::string service : {"", "inet-fast"}) {
        const std::size_t n = pppoe::BuildPADI(frame, sizeof frame, kClient.data(), service.c_str());
        // An empty service name still sends its tag, with length 0. Service-Name comes before
        // Host-Uniq, and the whole frame is compared, so a changed order fails.
        Bytes expected = BuildPppoeFrame({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kClient, 0x8863, 0x09, 0,
                                         {TextTag(pppoe::kTagServiceName, service), kOurUniq});
        ASSERT_EQ(n, expected.size());
        EXPECT_EQ(Bytes(frame, frame + n), expected);
        // The 16 are the 4-byte Service-Name header and the 12-byte Host-Uniq tag: 36 bytes in all
        // without a name, 45 with "inet-fast".
        EXPECT_EQ(n, 20u + 16u + service.size());
    }
}

TEST(PPPoEFrames, PadrEchoesRelayAndCookieWholeAfterHostUniq) {
    Bytes relay(40, 0x5A);
    const Bytes cookie = {9, 8, 7};
    std::uint8_t frame[1514];
    const std::size_t n = pppoe::BuildPADR(frame, sizeof frame, kAc.data(), kClient.data(), "inet", relay.data(),
                                           static_cast<std::uint16_t>(relay.size()), cookie.data(),
                                           static_cast<std::uint16_t>(cookie.size()));
    const Bytes expected = BuildPppoeFrame(kAc, kClient, 0x8863, 0x19, 0,
                                           {TextTag(pppoe::kTagServiceName, "inet"), kOurUniq,
                                            Tag{pppoe::kTagRelaySessionId, relay}, Tag{pppoe::kTagACCookie, cookie}});
    EXPECT_EQ(Bytes(frame, frame + n), expected);

    // With null pointers and zero lengths the two echoed tags are left out altogether, not sent
    // empty.
    const std::size_t plain =
        pppoe::BuildPADR(frame, sizeof frame, kAc.data(), kClient.data(), "", nullptr, 0, nullptr, 0);
    EXPECT_EQ(Bytes(frame, frame + plain),
              BuildPppoeFrame(kAc, kClient, 0x8863, 0x19, 0, {TextTag(pppoe::kTagServiceName, ""), kOurUniq}));
}

TEST(PPPoEFrames, SessionFrameDropsTheHdlcAddressAndRefusesOversizedPayloads) {
    std::uint8_t header[20];
    // The prepared header serves every frame of a session; the length at bytes 18 and 19 is the
    // part that BuildSessionFrame fills in for each one. That is why only the first 18 bytes are
    // compared below.
    pppoe::PrefillSessionHeader(header, kAc.data(), kClient.data(), 0x0042);
    std::uint8_t frame[1514];
    const Bytes withAddress = {0xFF, 0x03, 0xC0, 0x21, 0x09};
    std::size_t n = pppoe::BuildSessionFrame(frame, sizeof frame, header, withAddress.data(), withAddress.size());
    // Five bytes go in, FF 03 is dropped, and three remain behind the 20 header bytes.
    ASSERT_EQ(n, 23u);
    EXPECT_EQ(frame[18], 0);
    EXPECT_EQ(frame[19], 3);
    EXPECT_EQ(Bytes(frame + 20, frame + n), Bytes({0xC0, 0x21, 0x09}));
    EXPECT_EQ(Bytes(frame, frame + 18), Bytes(header, header + 18));

    // The limit is 1494 bytes, which with the headers gives the full 1514. The fill value 0x21
    // keeps the start from looking like FF 03, so nothing is dropped.
    Bytes largest(pppoe::kMaxPayload, 0x21);
    EXPECT_EQ(pppoe::BuildSessionFrame(frame, sizeof frame, header, largest.data(), largest.size()), 1514u);
    largest.push_back(0x21);
    // One byte too many, 1495, gives 0: the payload is refused, not cut.
    EXPECT_EQ(pppoe::BuildSessionFrame(frame, sizeof frame, header, largest.data(), largest.size()), 0u);
    // The two address bytes do not count: 1496 bytes with them still fit.
    largest.pop_back();
    largest.insert(largest.begin(), {0xFF, 0x03});
    EXPECT_EQ(pppoe::BuildSessionFrame(frame, sizeof frame, header, largest.data(), largest.size()), 1514u);
}

}  // namespace
