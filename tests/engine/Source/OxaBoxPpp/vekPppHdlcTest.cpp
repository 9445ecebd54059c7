/*
 * Checks PPP's HDLC-like framing in layers: the FCS, the escape map, unescaping, the collector
 * that cuts a byte stream into frames, and the codec that joins them. Expected values come from
 * slow reference versions written here, from fixed vectors and from a recorded pppd stream. The
 * FCS and escaping comparisons with those references run under BothWays, once with vector code
 * allowed and once without. Random input uses fixed seeds, so a failure can be repeated. Collector
 * results pass through Collect, which drains the frames ready so far, while codec results arrive
 * in a callback.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "OxaBoxPpp/vekPppHdlc.h"
#include "pppTestSupport.h"
#include "tests/support/log_capture.h"

namespace {

using ppptest::Bytes;
using ppptest::Hex;
using ppptest::ToHex;

// The FCS computed bit by bit from the polynomial, as RFC 1662 derives its table.
std::uint16_t BitwiseFcs(std::uint16_t fcs, const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        fcs ^= data[i];
        // Bits leave at the low end, so the register shifts right. From a zero register, byte 0x01
        // gives 0x8408, 0x4204, 0x2102, 0x1081, 0x8c48, 0x4624, 0x2312 and finally 0x1189, which
        // is table entry 1.
        for (int b = 0; b < 8; ++b) fcs = (fcs & 1) ? static_cast<std::uint16_t>((fcs >> 1) ^ 0x8408) : static_cast<std::uint16_t>(fcs >> 1);
    }
    return fcs;
}

// Gives the body with its FCS, but without flags or escapes: what lies between two flags once
// unescaped. The FCS is taken before the first push_back, so it covers the body alone.
Bytes Frame(const Bytes& body) {
    Bytes b = body;
    const std::uint16_t fcs = static_cast<std::uint16_t>(~PppFcs16(kPppInitFcs16, b.data(), b.size()));
    b.push_back(static_cast<std::uint8_t>(fcs & 0xFF));
    b.push_back(static_cast<std::uint8_t>(fcs >> 8));
    return b;
}

// The bytes pppd wrote on a serial line when it started: see vekPppFrameTest.cpp for how.
Bytes PppdCapture() {
    // Binary mode keeps line-end bytes as they are. A file that can't be opened reads as empty,
    // which the caller's size check catches.
    std::ifstream in(std::string(MIV_SOURCE_DIR) + "/tests/engine/Source/OxaBoxPpp/pppd_async_lcp_capture.bin",
                     std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Entry i is the register after byte i has run through a zero register. In 128 the single set bit
// reaches the low end at the last step, so that entry is the polynomial itself.
TEST(PppFcs16, TableMatchesRfc1662) {
    const std::uint16_t* t = PppFcs16Table();
    EXPECT_EQ(t[0], 0x0000);
    EXPECT_EQ(t[1], 0x1189);
    EXPECT_EQ(t[2], 0x2312);
    EXPECT_EQ(t[3], 0x329b);
    EXPECT_EQ(t[8], 0x8c48);
    EXPECT_EQ(t[128], 0x8408);
    EXPECT_EQ(t[248], 0x7bc7);
    EXPECT_EQ(t[255], 0x0f78);
}

TEST(PppFcs16, KnownVectorsAndGoodResidue) {
    const char* check = "123456789";
    const auto* d = reinterpret_cast<const std::uint8_t*>(check);
    // The X.25 check value of the nine digits.
    EXPECT_EQ(static_cast<std::uint16_t>(~PppFcs16(kPppInitFcs16, d, 9)), 0x906E);
    // No data leaves the register as it was, which lets a computation be split where one piece is
    // empty.
    EXPECT_EQ(PppFcs16(kPppInitFcs16, d, 0), kPppInitFcs16);
    // A frame followed by its FCS (ones' complement, low octet first) leaves the good residue.
    const Bytes framed = Frame(Hex("ff 03 c0 21 01 01 00 04"));
    EXPECT_EQ(PppFcs16(kPppInitFcs16, framed.data(), framed.size()), kPppGoodFcs16);
    Bytes damaged = framed;
    // One flipped bit in the LCP code, with the old FCS kept, must move the result off the good
    // residue.
    damaged[4] ^= 0x01;
    EXPECT_NE(PppFcs16(kPppInitFcs16, damaged.data(), damaged.size()), kPppGoodFcs16);
}

// Runs the body with the vector code and with the plain code.
template <class F>
void BothWays(F body) {
    // A failed ASSERT inside the body returns from the body alone, so the other mode still runs
    // and the switch is still set back below. The body is called twice and must build its own
    // state afresh.
    for (bool vector : {true, false}) {
        PppHdlcAllowVectorCode(vector);
        body();
    }
    PppHdlcAllowVectorCode(true);
}

TEST(PppFcs16, SlicedComputationEqualsBitwiseForEveryLengthAndStart) {
    BothWays([] {
        // Seeded inside the body, so both modes work on the same bytes and start values.
        std::mt19937 random(7);
        Bytes data(300);
        for (auto& b : data) b = static_cast<std::uint8_t>(random());
        for (std::size_t length = 0; length <= data.size(); ++length) {
            const auto start = static_cast<std::uint16_t>(random());
            ASSERT_EQ(PppFcs16(start, data.data(), length), BitwiseFcs(start, data.data(), length)) << length;
            // Computing in two pieces gives the same value as in one.
            const std::size_t cut = length / 3;
            // The inner result goes in as the next start value without being complemented. Length
            // 300 splits into 100 and 200; lengths 0 to 2 have an empty first piece.
            ASSERT_EQ(PppFcs16(PppFcs16(start, data.data(), cut), data.data() + cut, length - cut),
                      BitwiseFcs(start, data.data(), length));
        }
    });
}

TEST(PppFcs16, LongFramesEqualBitwise) {
    BothWays([] {
        std::mt19937 random(9);
        Bytes data(4200);
        for (auto& b : data) b = static_cast<std::uint8_t>(random());
        // Many of these lengths sit just below, on or above a multiple of 16, where block code
        // hands over to its tail. The offsets shift the start address and shorten the run, so 64
        // with offset 1 is 63 bytes and no read passes the 4200-byte buffer.
        for (std::size_t length : {31u, 32u, 33u, 63u, 64u, 79u, 80u, 81u, 127u, 128u, 129u, 1500u, 1502u, 2052u, 4116u, 4200u}) {
            for (std::size_t offset : {0u, 1u, 7u}) {
                const auto start = static_cast<std::uint16_t>(random());
                ASSERT_EQ(PppFcs16(start, data.data() + offset, length - offset),
                          BitwiseFcs(start, data.data() + offset, length - offset))
                    << length << " " << offset;
            }
        }
    });
}

TEST(PppEscapeMap, AccmAndListedBytes) {
    // A map as constructed escapes all 32 control bytes as well as the escape and the flag.
    CPppEscapeMap all;
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(all.IsEscaped(static_cast<std::uint8_t>(b)), b < 0x20 || b == 0x7D || b == 0x7E) << b;
    CPppEscapeMap none;
    // An empty ACCM frees the control bytes, but 0x7D and 0x7E stay escaped: sent bare, they would
    // be read as framing.
    none.BuildFromAccm(0);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(none.IsEscaped(static_cast<std::uint8_t>(b)), b == 0x7D || b == 0x7E);
    CPppEscapeMap some;
    // Bit n stands for byte n: 0x000A0000 has bits 17 and 19 set, which are 0x11 and 0x13.
    some.BuildFromAccm(0x000A0000);  // XON and XOFF
    EXPECT_TRUE(some.IsEscaped(0x11));
    EXPECT_TRUE(some.IsEscaped(0x13));
    EXPECT_FALSE(some.IsEscaped(0x12));
    const std::uint8_t listed[] = {0x41, 0x05};
    CPppEscapeMap custom;
    // The list replaces the control bytes of a new map, so 0x06 is no longer escaped, and it may
    // name bytes above 0x1F, such as 0x41.
    custom.Build(listed, 2);
    EXPECT_TRUE(custom.IsEscaped(0x41));
    EXPECT_TRUE(custom.IsEscaped(0x05));
    EXPECT_TRUE(custom.IsEscaped(0x7E));
    EXPECT_FALSE(custom.IsEscaped(0x06));
}

TEST(PppEscapeMap, EscapeEqualsTheBytewiseRuleAndUnescapeUndoesIt) {
    BothWays([] {
        std::mt19937 random(11);
        const std::uint8_t listed[] = {0x41, 0x91, 0x03};
        CPppEscapeMap maps[4];
        maps[1].BuildFromAccm(0);
        maps[2].BuildFromAccm(0x55555555);
        // None of the four maps escapes 0x5E. That matters for the round trip: 0x5E would go out
        // as 7d 7e, which unescapes to 0x7E.
        maps[3].Build(listed, 3);
        for (const CPppEscapeMap& map : maps) {
            for (int round = 0; round < 200; ++round) {
                Bytes in(random() % 80);
                // About a quarter of the bytes are forced to 0x7D or 0x7E, so escapes fall close
                // together and at varied positions.
                for (auto& b : in) b = static_cast<std::uint8_t>(random() % 4 == 0 ? 0x7D + random() % 2 : random());
                Bytes expected;
                for (std::uint8_t b : in) {
                    if (map.IsEscaped(b)) {
                        expected.push_back(0x7D);
                        expected.push_back(b ^ 0x20);
                    } else {
                        expected.push_back(b);
                    }
                }
                // Escape is given no capacity, so the buffer must hold the worst case, in which
                // each byte becomes two. The returned count then trims it.
                Bytes out(2 * in.size());
                out.resize(map.Escape(in.data(), in.size(), out.data()));
                ASSERT_EQ(out, expected);
                // Unescaping doesn't lengthen its input, so the escaped size is room enough.
                Bytes back(out.size());
                back.resize(PppHdlcUnescape(out.data(), out.size(), back.data()));
                ASSERT_EQ(back, in);
            }
        }
    });
}

// The rule byte by byte: an escape and the byte after it give that byte XOR 0x20, except that an
// escaped flag stays a flag; an escape at the end goes.
Bytes UnescapeByRule(const Bytes& in) {
    Bytes out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != 0x7D) {
            out.push_back(in[i]);
        } else if (i + 1 < in.size()) {
            // Stepping over the escaped byte keeps it from being read as an escape itself: 7d 7d
            // 5e gives 5d 5e, not 5d 7e.
            ++i;
            out.push_back(in[i] == 0x7E ? 0x7E : in[i] ^ 0x20);
        }
    }
    return out;
}

TEST(PppHdlcUnescape, AnyBytesFollowTheRule) {
    BothWays([] {
        std::mt19937 random(5);
        for (int round = 0; round < 3000; ++round) {
            Bytes in(random() % 100);
            // About one byte in density is an escape or a flag. At 1 the input is nothing else,
            // which gives long runs of escapes; the kind and the plain values come from higher
            // bits of r.
            const unsigned density = 1 + random() % 6;
            for (auto& b : in) {
                const unsigned r = random();
                b = r % density == 0 ? static_cast<std::uint8_t>(0x7D + (r >> 8) % 2) : static_cast<std::uint8_t>(r >> 16);
            }
            Bytes out(in.size());
            out.resize(PppHdlcUnescape(in.data(), in.size(), out.data()));
            ASSERT_EQ(ToHex(out), ToHex(UnescapeByRule(in))) << ToHex(in);
        }
    });
}

TEST(PppHdlcUnescape, EdgeRules) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"7d 5e", "7e"}, {"7d 5d", "7d"}, {"01 7d", "01"},  // an escape at the end is dropped
        {"7d 7e", "7e"},                                      // an escape before a flag is dropped
        {"7d 20", "00"}, {"41 7d 23 42", "41 03 42"},      {"", ""},
    };
    for (const auto& c : cases) {
        Bytes in = Hex(c.in);
        Bytes out(in.size());
        out.resize(PppHdlcUnescape(in.data(), in.size(), out.data()));
        EXPECT_EQ(ToHex(out), ToHex(Hex(c.out))) << c.in;
        // In place gives the same.
        in.resize(PppHdlcUnescape(in.data(), in.size(), in.data()));
        EXPECT_EQ(in, out);
    }
}

// Takes frames until none is ready and copies each one at once, so the result doesn't depend on
// how long the returned pointer stays valid. Bytes of an unfinished frame stay in the collector
// for a later Append.
std::vector<Bytes> Collect(CPppHdlcCollector& c) {
    std::vector<Bytes> frames;
    const std::uint8_t* f = nullptr;
    std::size_t n = 0;
    while (c.NextFrame(&f, &n)) frames.emplace_back(f, f + n);
    return frames;
}

std::vector<Bytes> FeedAtOnce(const Bytes& stream) {
    CPppHdlcCollector c;
    c.Append(stream.data(), stream.size());
    return Collect(c);
}

// Drains after each byte, so the collector meets every possible split of the stream, including one
// between an escape and its byte or between two flags.
std::vector<Bytes> FeedBytewise(const Bytes& stream) {
    CPppHdlcCollector c;
    std::vector<Bytes> frames;
    for (std::uint8_t b : stream) {
        c.Append(&b, 1);
        for (Bytes& f : Collect(c)) frames.push_back(std::move(f));
    }
    return frames;
}

// The collector hands out the raw bytes between flags, still escaped and with the FCS unchecked,
// so 7d 5e stays as it is. One flag may close a frame and open the next, and flags with nothing
// between them give no frame.
TEST(PppHdlcCollector, SequencesGiveTheSameFramesWhetherFedAtOnceOrBytewise) {
    const std::string lcp = ToHex(Frame(Hex("ff 03 c0 21 01 01 00 04")));
    struct {
        std::string stream;
        std::vector<std::string> frames;
    } cases[] = {
        {"7e 7e 7e " + lcp + " 7e", {lcp}},
        {"7e 7d 5e 7e", {"7d 5e"}},
        {"7e 01 7d 7e", {"01 7d"}},
        {"7e 01 7e 02 7e 7e 7e 03 7e", {"01", "02", "03"}},
        {"55 7e 01 7e", {"01"}},
        {"55 66 77 7e 01 7e 7e", {"01"}},
        {"7e 7e 7e", {}},
        {"01 02 03", {}},
        {"7e 01 02", {}},
    };
    for (const auto& c : cases) {
        const Bytes stream = Hex(c.stream);
        std::vector<std::string> once, bytewise;
        for (const Bytes& f : FeedAtOnce(stream)) once.push_back(ToHex(f));
        for (const Bytes& f : FeedBytewise(stream)) bytewise.push_back(ToHex(f));
        // Both ways are held against the table, not against each other, so an error they share
        // still shows.
        EXPECT_EQ(once, c.frames) << c.stream;
        EXPECT_EQ(bytewise, c.frames) << c.stream;
    }
}

TEST(PppHdlcCollector, AReadEndingInTwoFlagsKeepsTheNextFramesOpeningFlag) {
    CPppHdlcCollector c;
    const Bytes first = Hex("7e 01 02 7e 7e");
    c.Append(first.data(), first.size());
    // Both closing flags are now in the collector with nothing after them. Were the second dropped
    // as an empty frame, 03 04 would look like noise with no opening flag.
    EXPECT_EQ(Collect(c).size(), 1u);
    // The next frame's bytes follow without a flag of their own: the second flag above is it.
    const Bytes second = Hex("03 04 7e");
    c.Append(second.data(), second.size());
    const auto frames = Collect(c);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(ToHex(frames[0]), "03 04");
}

TEST(PppHdlcCollector, DiscardLines) {
    mivtest::DebugKey key(true);
    {
        // Each block has its own capture and collector, so a line logged in one can't satisfy the
        // check in another.
        mivtest::LogCapture capture;
        CPppHdlcCollector c;
        const Bytes b = Hex("41 42 43 44");
        c.Append(b.data(), b.size());
        EXPECT_TRUE(Collect(c).empty());
        // Bytes with no flag among them can't begin a frame and aren't kept for the next read.
        EXPECT_EQ(c.Length(), 0u);
        EXPECT_NE(capture.Stdout().find("Discarding 4 bytes.  Reason: no beginning flag sequence"), std::string::npos);
    }
    {
        mivtest::LogCapture capture;
        CPppHdlcCollector c;
        const Bytes b = Hex("41 42 43 7e 01 7e");
        c.Append(b.data(), b.size());
        EXPECT_EQ(Collect(c).size(), 1u);
        EXPECT_NE(capture.Stdout().find("Discarding 3 Leftmost bytes.  Reason = flag sequence begins at index 3"),
                  std::string::npos);
    }
    {
        // One byte before the flag goes without a line.
        mivtest::LogCapture capture;
        CPppHdlcCollector c;
        const Bytes b = Hex("41 7e 01 7e");
        c.Append(b.data(), b.size());
        EXPECT_EQ(Collect(c).size(), 1u);
        EXPECT_EQ(capture.Stdout().find("Leftmost"), std::string::npos);
    }
}

TEST(PppHdlcCollector, AFlagThatNothingClosesIsDroppedAtTheLimit) {
    mivtest::DebugKey key(true);
    mivtest::LogCapture capture;
    CPppHdlcCollector c;
    const std::uint8_t flag = 0x7E;
    c.Append(&flag, 1);
    // 0x55 is no flag, so the frame opened above stays open. With the limit of 4116 named in the
    // log line, four blocks make 4097 bytes and the fifth 5121, the first total beyond it.
    Bytes noise(1024, 0x55);
    std::size_t most = 0;
    std::size_t framesSeen = 0;
    for (int i = 0; i < 1024; ++i) {  // 1 MB of line noise after one flag
        c.Append(noise.data(), noise.size());
        framesSeen += Collect(c).size();
        most = std::max(most, c.Length());
    }
    // The line recovers at the next frame.
    const Bytes good = Hex("7e 01 02 7e");
    c.Append(good.data(), good.size());
    const auto frames = Collect(c);
    // Taken before the checks, so that nothing a failing check prints can land in the text
    // searched below.
    const std::string log = capture.Stdout();

    EXPECT_EQ(framesSeen, 0u);
    // The allowance of one block covers what a single Append can add on top of a buffer still
    // within the limit.
    EXPECT_LE(most, CPppHdlcCollector::kDefaultLimit + noise.size());
    // Dropped once; the noise after it has no opening flag and goes as it comes.
    EXPECT_EQ(c.OverlongDiscards(), 1u);
    EXPECT_GT(c.OverlongBytes(), CPppHdlcCollector::kDefaultLimit);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(ToHex(frames[0]), "01 02");
    EXPECT_NE(log.find("Reason: no closing flag sequence within 4116 bytes"), std::string::npos);
}

TEST(PppHdlcCollector, AFullSizeEscapedFrameIsNotMistakenForNoise) {
    // 2052 bytes that all need escaping: 4104 bytes on the line.
    Bytes body(2050, 0x7E);
    const Bytes framed = Frame(body);
    std::vector<std::uint8_t> line;
    PppHdlcEncodeFrame(body.data(), body.size(), CPppEscapeMap(), line);
    // The 2050 flag bytes alone become 4100, and the FCS and framing flags come on top. That lies
    // close under the collector's limit, so a lower limit would drop valid frames.
    ASSERT_GT(line.size(), 4100u);
    CPppHdlcCodec codec;
    int frames = 0;
    // Pieces of 100 bytes make the collector hold the growing frame across calls, where its limit
    // could strike.
    for (std::size_t i = 0; i < line.size(); i += 100)
        codec.Decode(line.data() + i, std::min<std::size_t>(100, line.size() - i),
                     [&](const std::uint8_t* f, std::size_t n, bool good) {
                         ++frames;
                         EXPECT_TRUE(good);
                         EXPECT_EQ(Bytes(f, f + n), body);
                     });
    // The checks in the callback prove nothing if it isn't called, so the calls are counted too.
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(codec.Collector().OverlongDiscards(), 0u);
}

TEST(PppHdlcCodec, PppdBytesDecodeToItsLcpPackets) {
    const Bytes capture = PppdCapture();
    // Three requests of 45 bytes and two Terminate-Requests of 29 make 193.
    ASSERT_EQ(capture.size(), 193u);
    CPppHdlcCodec codec;
    std::vector<Bytes> frames;
    codec.Decode(capture.data(), capture.size(), [&](const std::uint8_t* f, std::size_t n, bool good) {
        EXPECT_TRUE(good);
        frames.emplace_back(f, f + n);
    });
    ASSERT_EQ(frames.size(), 5u);
    const std::string request = "ff 03 c0 21 01 01 00 14 02 06 00 00 00 00 05 06 2c 52 49 cc 07 02 08 02";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ToHex(frames[i]), request);
    // Code 05 is a Terminate-Request with identifier 02; its Length 0x10 is the 4-byte header plus
    // 12 bytes of text.
    EXPECT_EQ(ToHex(frames[3]), "ff 03 c0 21 05 02 00 10 " + ToHex(reinterpret_cast<const std::uint8_t*>("User request"), 12));
    // Index 5 is the LCP identifier, after address, control, two protocol bytes and the code.
    EXPECT_EQ(frames[4][5], 0x03);

    // Encoded again with LCP's map, each frame gives pppd's bytes exactly.
    std::vector<std::uint8_t> line;
    codec.Encode(frames[0].data(), frames[0].size(), line, true);
    EXPECT_EQ(ToHex(line), ToHex(Bytes(capture.begin(), capture.begin() + static_cast<long>(line.size()))));
    // 24 bytes of frame, 17 of them control bytes that gain an escape, 2 of FCS and 2 flags make
    // 45.
    EXPECT_EQ(line.size(), 45u);
}

TEST(PppHdlcCodec, DamagedFramesAreReportedAndShortOnesDropped) {
    CPppHdlcCodec codec;
    std::vector<std::uint8_t> encoded;
    const Bytes ip = Hex("21 45 00 00 14");
    codec.SetTransmitAccm(0);
    codec.Encode(ip.data(), ip.size(), encoded);
    // Index 0 is the flag and 1 is 0x21, so this turns 0x45 into 0x05. The result is neither flag
    // nor escape, so the frame keeps its bounds and fails on the FCS alone.
    encoded[2] ^= 0x40;  // one bit flipped on the line
    // Two bytes could hold no more than an FCS, so this frame is dropped without a callback and
    // bad stays at 1.
    const Bytes tiny = Hex("7e 01 02 7e");
    encoded.insert(encoded.end(), tiny.begin(), tiny.end());
    int good = 0, bad = 0;
    codec.Decode(encoded.data(), encoded.size(), [&](const std::uint8_t*, std::size_t, bool ok) { (ok ? good : bad)++; });
    EXPECT_EQ(good, 0);
    EXPECT_EQ(bad, 1);
}

}  // namespace
