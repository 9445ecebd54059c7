/*
 * Tests MD5Digest through its Init, Update, Final sequence, and FillRandom128 by sampling it
 * repeatedly. The expected digests come from literal strings and from OpenSSL, so errors that two
 * runs of MD5Digest would share still show. The Md5 helpers hash a message with one Update on a
 * fresh object; the tests that feed pieces or call Transform drive their own object. Two tests
 * copy the object's raw bytes and so depend on its memory layout, not just on its methods.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "MD5Digest.h"

namespace {

// Writes the high nibble first and keeps leading zeros, so 0x0c becomes "0c" and 16 bytes give 32
// characters.
std::string Hex(const std::uint8_t* d, std::size_t n = 16) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(digits[d[i] >> 4]);
        s.push_back(digits[d[i] & 15]);
    }
    return s;
}

std::string Md5(const void* data, std::size_t n) {
    MD5Digest md5;
    md5.Init();
    md5.Update(data, n);
    std::uint8_t d[16];
    md5.Final(d);
    return Hex(d);
}
std::string Md5(const std::string& s) { return Md5(s.data(), s.size()); }

// The independent digest.
std::string OpenSslMd5(const void* data, std::size_t n) {
    std::uint8_t d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // An ASSERT macro needs a function that returns void, so a failed call is recorded here and
    // the function still returns.
    EXPECT_EQ(EVP_Digest(data, n, d, &len, EVP_md5(), nullptr), 1);
    return Hex(d, len);
}

TEST(MD5Digest, Rfc1321TestSuite) {
    struct Case {
        const char* message;
        const char* digest;
    };
    // The 62-byte message leaves no room for the length in its block, and the 80-byte one fills a
    // block and carries 16 bytes into the next.
    const Case suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : suite) EXPECT_EQ(Md5(c.message), c.digest) << '"' << c.message << '"';
}

TEST(MD5Digest, LengthsAroundThePaddingBoundary) {
    // 55 leaves room for the length in the last block, 56 to 63 do not, 64 and 65 start a new one.
    for (const std::size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u}) {
        std::vector<std::uint8_t> data(n);
        // As 7 is odd, the values repeat only after 256 bytes, so a misplaced byte changes even
        // the longest message.
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
        EXPECT_EQ(Md5(data.data(), n), OpenSslMd5(data.data(), n)) << n << " bytes";
    }
    // Literal digests keep the boundary pinned without OpenSSL.
    EXPECT_EQ(Md5(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
    EXPECT_EQ(Md5(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
    EXPECT_EQ(Md5(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
}

TEST(MD5Digest, SplitUpdatesEqualOneUpdate) {
    std::string text;
    // Makes 50 * 44 = 2200 bytes, which pieces of 64 split into 34 full blocks and a tail of 24.
    for (int i = 0; i < 50; ++i) text += "The quick brown fox jumps over the lazy dog ";
    const std::string whole = Md5(text);
    for (const std::size_t piece : {1u, 3u, 63u, 64u, 65u, 100u}) {
        MD5Digest md5;
        md5.Init();
        for (std::size_t at = 0; at < text.size(); at += piece)
            md5.Update(text.data() + at, std::min(piece, text.size() - at));
        // An empty update with a null pointer must leave the digest unchanged.
        md5.Update(nullptr, 0);
        std::uint8_t d[16];
        md5.Final(d);
        EXPECT_EQ(Hex(d), whole) << "pieces of " << piece;
    }
}

TEST(MD5Digest, ContextIsZeroAfterFinalAndInitStartsAgain) {
    MD5Digest md5;
    md5.Init();
    md5.Update("secret", 6);
    std::uint8_t d[16];
    md5.Final(d);
    // Covers the whole object, so a new member that Final leaves non-zero fails here, as would
    // non-zero padding.
    std::uint8_t raw[sizeof md5];
    std::memcpy(raw, static_cast<const void*>(&md5), sizeof md5);
    for (std::size_t i = 0; i < sizeof raw; ++i) ASSERT_EQ(raw[i], 0) << "byte " << i;

    md5.Init();
    md5.Update("abc", 3);
    md5.Final(d);
    EXPECT_EQ(Hex(d), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5Digest, TransformIsTheCompressionOfOneBlock) {
    // The padded block of "abc" compressed into the initial state leaves the digest of "abc"
    // as the state (A, B, C, D come first in the context, little-endian on this machine).
    static_assert(std::endian::native == std::endian::little);
    std::uint8_t block[64] = {'a', 'b', 'c', 0x80};
    // Three bytes are 24 bits; the length is stored low byte first, so bytes 57 to 63 stay zero.
    block[56] = 24;  // the message length in bits
    MD5Digest md5;
    md5.Init();
    // Final is left out because it would clear the state that is read next.
    md5.Transform(block);
    std::uint8_t state[16];
    std::memcpy(state, static_cast<const void*>(&md5), sizeof state);
    EXPECT_EQ(Hex(state), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(MD5Digest, LongRandomInputsWithRandomSplitsMatchOpenSsl) {
    const unsigned seed = std::random_device{}();
    // The seed differs on each run; a failure prints it, so the same inputs can be generated
    // again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> data(4u << 20);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(rng());

    for (int round = 0; round < 24; ++round) {
        std::size_t n;
        switch (round % 3) {
            case 0: n = rng() % 300; break;                       // short ones
            case 1: n = rng() % (64u << 10); break;               // up to 64 KiB
            default: n = rng() % (data.size() + 1); break;        // up to 4 MiB
        }
        // Start at an odd offset too: the words are read from unaligned places.
        const std::size_t offset = std::min<std::size_t>(rng() % 8, data.size() - n);
        // The offset is capped at the bytes left over: with n three short of the buffer it is at
        // most 3, and with n the full size it is 0.
        const std::uint8_t* p = data.data() + offset;

        MD5Digest md5;
        md5.Init();
        std::size_t at = 0;
        while (at < n) {
            // For n = 300 the usual bound is 101, giving pieces of 0 to 101 bytes; one draw in
            // four uses 70, just over a block. Empty pieces are allowed and merely repeat the
            // loop.
            const std::size_t bound = (rng() % 4 == 0) ? 70 : (n / 3 + 1);
            const std::size_t piece = std::min<std::size_t>(rng() % (bound + 1), n - at);
            md5.Update(p + at, piece);
            at += piece;
        }
        std::uint8_t d[16];
        md5.Final(d);
        EXPECT_EQ(Hex(d), OpenSslMd5(p, n)) << n << " bytes at offset " << offset;
    }
}

TEST(MD5Digest, MillionAs) {
    // Exactly 15625 blocks of 64 bytes, so the padding takes a block of its own.
    const std::string a(1000000, 'a');
    EXPECT_EQ(Md5(a), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(FillRandom128, FillsEveryWordWithNonZeroRandomness) {
    std::uint32_t previous[4] = {};
    for (int i = 0; i < 2000; ++i) {
        // Cleared on each pass, so a word the call does not write fails the zero check.
        std::uint32_t words[4] = {};
        FillRandom128(words);
        for (int w = 0; w < 4; ++w) ASSERT_NE(words[w], 0u) << "word " << w;
        EXPECT_NE(std::memcmp(words, previous, sizeof words), 0);
        std::memcpy(previous, words, sizeof words);
    }
}

}  // namespace
