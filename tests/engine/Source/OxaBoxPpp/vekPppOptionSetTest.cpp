/*
 * Checks how CPppOptionSet and CPppConfigSettings store PPP values. One method serves both ways:
 * without a set flag it reads, and with true and a value it stores and hands back what was
 * actually kept, which is how the tests see limits and refusals. Some readers also take a protocol
 * number and answer with the stored value only where it applies to that protocol. One copying test
 * uses a frame queue, whose escape map must follow the options copied into it.
 */
#include <gtest/gtest.h>

#include <string>

#include "OxaBoxPpp/vekPppEnums.h"
#include "OxaBoxPpp/vekPppFrame.h"
#include "OxaBoxPpp/vekPppOptionSet.h"

namespace {

TEST(PppOptionSet, Defaults) {
    CPppOptionSet set;
    EXPECT_EQ(set.Mru(0), 1500u);
    EXPECT_EQ(set.Accm(), 0xFFFFFFFFu);
    EXPECT_EQ(set.AuthProtocol(), 0u);
    // Starts at -1 so that the 0 checked below must have been written by the call.
    int length = -1;
    set.AuthProtocolData(&length);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(set.MagicNumber(), 0u);
    EXPECT_FALSE(set.ProtocolFieldCompression(0));
    EXPECT_FALSE(set.AddrCtrlFieldCompression(0));
    EXPECT_EQ(set.MedClass(), 0u);
    EXPECT_FALSE(set.UseFcs32());
    EXPECT_EQ(set.IpAddress(), 0xFFFFFFFFu);
    EXPECT_EQ(set.PrimaryDns(), 0xFFFFFFFFu);
    EXPECT_EQ(set.SecondaryDns(), 0xFFFFFFFFu);
    EXPECT_TRUE(set.UseFcs());
    EXPECT_TRUE(set.UseFlagSequences());
    EXPECT_TRUE(set.UseByteStuffing());
    EXPECT_EQ(set.IdentificationMessageCount(), 0);
}

// Values are held to the range 100 through 1948: 99 and 0 become 100, and 1949 becomes 1948.
TEST(PppOptionSet, MruIsKeptWithinItsRangeAndLcpAlwaysReads1500) {
    struct {
        std::uint32_t set;
        std::uint32_t stored;
    } cases[] = {{50, 100}, {99, 100}, {100, 100}, {1492, 1492}, {1948, 1948}, {1949, 1948}, {4000, 1948}, {0, 100}};
    for (const auto& c : cases) {
        CPppOptionSet set;
        EXPECT_EQ(set.Mru(0, true, c.set), c.stored) << c.set;
        for (std::uint32_t p : {0x0000u, 0x0021u, 0x8021u, 0xC023u, 0xC223u}) EXPECT_EQ(set.Mru(p), c.stored);
        // The stored size does not apply to these protocols, which read 1500 even after a set of
        // 100. LCP has to work before any size is agreed.
        for (std::uint32_t p : {0xC021u, 0x80FDu, 0x0023u}) EXPECT_EQ(set.Mru(p), 1500u);
    }
}

TEST(PppOptionSet, AuthenticationProtocolAndData) {
    CPppOptionSet set;
    // Of the numbers tried, only CHAP (0xC223) and PAP (0xC023) are accepted. As the set starts at
    // 0, this shows that the others are not stored, not that they clear an earlier choice.
    for (std::uint32_t p : {0x0001u, 0xC227u, 0xC021u, 0xFFFFu}) EXPECT_EQ(set.AuthProtocol(true, p), 0u) << p;
    EXPECT_EQ(set.AuthProtocol(true, 0xC223), 0xC223u);
    EXPECT_EQ(set.AuthProtocol(true, 0xC023), 0xC023u);

    std::uint8_t big[300];
    for (int i = 0; i < 300; ++i) big[i] = static_cast<std::uint8_t>(i);
    // The length works in both directions: 300 is offered and 255 comes back as the number of
    // bytes kept. As big[i] equals i, data[254] proves the last kept byte.
    int length = 300;
    const std::uint8_t* data = set.AuthProtocolData(&length, true, big);
    EXPECT_EQ(length, 255);
    EXPECT_EQ(data[254], 254);
    length = 5;
    set.AuthProtocolData(&length, true, nullptr);
    EXPECT_EQ(length, 0);
}

// Protocol field compression drops a leading zero byte, so it can apply to 0x0021 but not to
// 0x8021. Address and control compression reaches IPCP, PAP and CHAP too, while LCP frames keep
// their full header.
TEST(PppOptionSet, CompressionsApplyOnlyToTheirProtocols) {
    CPppOptionSet set;
    set.ProtocolFieldCompression(0, true, true);
    set.AddrCtrlFieldCompression(0, true, true);
    EXPECT_TRUE(set.ProtocolFieldCompression(0x0021));
    EXPECT_TRUE(set.AddrCtrlFieldCompression(0x0021));
    EXPECT_FALSE(set.ProtocolFieldCompression(0x8021));
    EXPECT_TRUE(set.AddrCtrlFieldCompression(0x8021));
    EXPECT_TRUE(set.AddrCtrlFieldCompression(0xC023));
    EXPECT_TRUE(set.AddrCtrlFieldCompression(0xC223));
    EXPECT_FALSE(set.ProtocolFieldCompression(0xC021));
    EXPECT_FALSE(set.AddrCtrlFieldCompression(0xC021));
    EXPECT_FALSE(set.AddrCtrlFieldCompression(0x80FD));
}

TEST(PppOptionSet, MedClassAndAddress) {
    CPppOptionSet set;
    EXPECT_EQ(set.MedClass(true, 5), 5u);
    // A refused class does not leave the earlier 5 in place; it reads back as 0.
    EXPECT_EQ(set.MedClass(true, 7), 0u);
    std::uint8_t address[25] = {1, 2, 3};
    int length = 25;
    set.MedAddress(&length, true, address);
    EXPECT_EQ(length, 20);
}

// Index -1 appends. With two slots filled, "third" pushes "first" out and "second" moves down, so
// index 0 is the older message.
TEST(PppOptionSet, IdentificationMessagesKeepTheTwoNewest) {
    CPppOptionSet set;
    EXPECT_STREQ(set.IdentificationMessage(-1, true, "first"), "first");
    EXPECT_STREQ(set.IdentificationMessage(-1, true, "second"), "second");
    EXPECT_STREQ(set.IdentificationMessage(-1, true, "third"), "third");
    EXPECT_EQ(set.IdentificationMessageCount(), 2);
    EXPECT_STREQ(set.IdentificationMessage(0), "second");
    EXPECT_STREQ(set.IdentificationMessage(1), "third");
    EXPECT_EQ(set.IdentificationMessage(2), nullptr);

    // A set at index 0 truncates the list after it.
    set.IdentificationMessage(0, true, "again");
    EXPECT_EQ(set.IdentificationMessageCount(), 1);
    EXPECT_EQ(set.IdentificationMessage(1), nullptr);
    // Empty texts empty the slot; a given length cuts, and texts are cut at 499 characters.
    EXPECT_EQ(set.IdentificationMessage(0, true, ""), nullptr);
    EXPECT_STREQ(set.IdentificationMessage(0, true, "abcdef", 3), "abc");
    const std::string longText(700, 'x');
    EXPECT_EQ(std::string(set.IdentificationMessage(1, true, longText.c_str())).size(), 499u);
}

// Values that differ from the defaults are used so that an option left out by the copy shows up.
// SecondaryDns stays unset to see its default carried over.
TEST(PppOptionSet, CopyOptionsCopiesEverythingAndNoneGivesTheDefaults) {
    CPppOptionSet a;
    a.Mru(0, true, 1492);
    a.Accm(true, 0);
    a.AuthProtocol(true, 0xC223);
    const std::uint8_t md5 = 5;
    int one = 1;
    a.AuthProtocolData(&one, true, &md5);
    a.MagicNumber(true, 0x12345678);
    a.ProtocolFieldCompression(0, true, true);
    a.AddrCtrlFieldCompression(0, true, true);
    a.MedClass(true, 3);
    a.UseFcs(true, false);
    a.IpAddress(true, 0x0100000A);
    a.PrimaryDns(true, 0x3500000A);
    a.IdentificationMessage(-1, true, "hello");

    CPppOptionSet b;
    b.CopyOptions(&a);
    EXPECT_EQ(b.Mru(0), 1492u);
    EXPECT_EQ(b.Accm(), 0u);
    EXPECT_EQ(b.AuthProtocol(), 0xC223u);
    int length = 0;
    EXPECT_EQ(b.AuthProtocolData(&length)[0], 5);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(b.MagicNumber(), 0x12345678u);
    EXPECT_TRUE(b.ProtocolFieldCompression(0));
    EXPECT_TRUE(b.AddrCtrlFieldCompression(0));
    EXPECT_EQ(b.MedClass(), 3u);
    EXPECT_FALSE(b.UseFcs());
    EXPECT_EQ(b.IpAddress(), 0x0100000Au);
    EXPECT_EQ(b.PrimaryDns(), 0x3500000Au);
    EXPECT_EQ(b.SecondaryDns(), 0xFFFFFFFFu);
    EXPECT_STREQ(b.IdentificationMessage(0), "hello");

    // b is full of other values at this point, so a call that ignored null would fail here.
    b.CopyOptions(nullptr);
    EXPECT_EQ(b.Mru(0), 1500u);
    EXPECT_EQ(b.Accm(), 0xFFFFFFFFu);
    EXPECT_EQ(b.IpAddress(), 0xFFFFFFFFu);
    EXPECT_EQ(b.IdentificationMessageCount(), 0);
    EXPECT_TRUE(b.UseFcs());
}

// The map is state derived from the ACCM, so a copy that changed only the ACCM would leave 0x01
// escaped for IP. With the ACCM at 0, LCP still escapes control bytes, and the escape byte 0x7D
// and the flag 0x7E stay escaped for IP as well.
TEST(PppOptionSet, CopyingIntoAQueueRebuildsItsEscapeMap) {
    CVekPppFrameQ queue(CVekPppFrameQ::Send);
    EXPECT_TRUE(queue.IsEscaped(0x01, PPP_PROTOCOL_IP));
    CPppOptionSet peer;
    peer.Accm(true, 0);
    queue.CopyOptions(&peer);
    EXPECT_EQ(queue.Accm(), 0u);
    EXPECT_FALSE(queue.IsEscaped(0x01, PPP_PROTOCOL_IP));
    EXPECT_TRUE(queue.IsEscaped(0x01, PPP_PROTOCOL_LCP));
    EXPECT_TRUE(queue.IsEscaped(0x7D, PPP_PROTOCOL_IP));
    EXPECT_TRUE(queue.IsEscaped(0x7E, PPP_PROTOCOL_IP));
}

TEST(PppConfigSettings, DefaultsAndCopies) {
    CPppConfigSettings s;
    EXPECT_TRUE(s.RestartOption());
    EXPECT_EQ(s.ForceAuthentType(), 0u);
    EXPECT_EQ(s.MaxConfigure(), 10u);
    EXPECT_EQ(s.MaxFailure(), 5u);
    EXPECT_EQ(s.MaxTerminate(), 2u);
    EXPECT_EQ(s.MaxMru(), 1948u);
    EXPECT_EQ(s.RestartTimerSeconds(), 3u);
    EXPECT_STREQ(s.AuthentErrorText(), "");
    EXPECT_TRUE(s.FinishOnTimeout());
    EXPECT_FALSE(s.WaitForTermAck());
    EXPECT_EQ(s.LocalOptions().Mru(0), 1500u);

    // MaxMru is stored as given.
    EXPECT_EQ(s.MaxMru(true, 4000), 4000u);
    s.ForceAuthentType(true, 0xC023);
    s.MaxConfigure(true, 3);
    s.WaitForTermAck(true, true);
    s.AuthentErrorText(true, "bad secret");
    s.LocalOptions().MagicNumber(true, 9);

    CPppConfigSettings t;
    t.CopySettings(&s);
    EXPECT_EQ(t.MaxMru(), 4000u);
    EXPECT_EQ(t.ForceAuthentType(), 0xC023u);
    EXPECT_EQ(t.MaxConfigure(), 3u);
    EXPECT_TRUE(t.WaitForTermAck());
    EXPECT_STREQ(t.AuthentErrorText(), "bad secret");
    // CopySettings leaves the option sets alone; a whole copy takes them as well.
    EXPECT_EQ(t.LocalOptions().MagicNumber(), 0u);
    CPppConfigSettings u(s);
    EXPECT_EQ(u.LocalOptions().MagicNumber(), 9u);

    t.ResetSettings();
    EXPECT_EQ(t.MaxMru(), 1948u);
    EXPECT_STREQ(t.AuthentErrorText(), "");
}

TEST(PppConfigSettings, AuthenticationErrorTextIsCutAt499) {
    CPppConfigSettings s;
    const std::string longText(600, 'e');
    EXPECT_EQ(std::string(s.AuthentErrorText(true, longText.c_str())).size(), 499u);
    EXPECT_STREQ(s.AuthentErrorText(true, "abcdef", 2), "ab");
    // Null gives an empty string here, whereas an emptied identification message reads back as a
    // null pointer.
    EXPECT_STREQ(s.AuthentErrorText(true, nullptr), "");
}

}  // namespace
