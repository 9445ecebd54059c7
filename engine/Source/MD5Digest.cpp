/*
 * Computes MD5 over a message that arrives in pieces of any length. Update counts the bits, hands
 * whole 64-byte blocks to TransformBlocks and holds the rest in m_block until more arrives. Final
 * adds the padding and the length, writes the digest and wipes the context. How full m_block is
 * follows from the bit count alone, so count and buffer must change together. FillRandom128 stands
 * apart and only draws random words.
 */
#include "MD5Digest.h"

#include <bit>
#include <cstring>

#include "oxaWait.h"

namespace {

// A little-endian 32-bit word of the input; a plain load on little-endian machines.
inline std::uint32_t LoadLE(const std::uint8_t* p) {
    // Update passes the caller's buffer through at any alignment, so the word is copied rather
    // than read through a cast pointer.
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    return w;
}

inline void StoreLE(std::uint8_t* p, std::uint32_t w) {
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    std::memcpy(p, &w, sizeof w);
}

}  // namespace

// The four round steps. Each adds the message word and the constant first, since they do not
// depend on the word computed in the step before; the auxiliary functions are written so that
// as little as possible waits for b, the newest word:
//   F(b,c,d) = (b & c) | (~b & d)  as  d ^ (b & (c ^ d))
//   G(b,c,d) = (b & d) | (c & ~d)  as  (c & ~d) + (b & d)   (the two parts share no bit)
//   H(b,c,d) = b ^ c ^ d
//   I(b,c,d) = c ^ (b | ~d)
#define MD5_F(a, b, c, d, k, t, s)                      \
    a += LoadLE(p + 4 * (k)) + (t);                     \
    a += (d) ^ ((b) & ((c) ^ (d)));                     \
    a = std::rotl(a, s) + (b)
#define MD5_G(a, b, c, d, k, t, s)                      \
    a += LoadLE(p + 4 * (k)) + (t) + ((c) & ~(d));      \
    a += (b) & (d);                                     \
    a = std::rotl(a, s) + (b)
#define MD5_H(a, b, c, d, k, t, s)                      \
    a += LoadLE(p + 4 * (k)) + (t);                     \
    a += (b) ^ ((c) ^ (d));                             \
    a = std::rotl(a, s) + (b)
#define MD5_I(a, b, c, d, k, t, s)                      \
    a += LoadLE(p + 4 * (k)) + (t);                     \
    a += (c) ^ ((b) | ~(d));                            \
    a = std::rotl(a, s) + (b)

// Keeps the state in locals across all blocks and stores it once at the end; with no blocks it
// stays as it is.
void MD5Digest::TransformBlocks(const std::uint8_t* p, std::size_t blocks) {
    std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    for (; blocks > 0; --blocks, p += 64) {
        const std::uint32_t aa = a, bb = b, cc = c, dd = d;
        // Round 1.
        MD5_F(a, b, c, d,  0, 0xd76aa478u,  7);
        // The variables change roles instead of moving their values: the first argument is the
        // word being replaced, and after four steps the order is a, b, c, d again. Round 1 takes
        // the message words in order.
        MD5_F(d, a, b, c,  1, 0xe8c7b756u, 12);
        MD5_F(c, d, a, b,  2, 0x242070dbu, 17);
        MD5_F(b, c, d, a,  3, 0xc1bdceeeu, 22);
        MD5_F(a, b, c, d,  4, 0xf57c0fafu,  7);
        MD5_F(d, a, b, c,  5, 0x4787c62au, 12);
        MD5_F(c, d, a, b,  6, 0xa8304613u, 17);
        MD5_F(b, c, d, a,  7, 0xfd469501u, 22);
        MD5_F(a, b, c, d,  8, 0x698098d8u,  7);
        MD5_F(d, a, b, c,  9, 0x8b44f7afu, 12);
        MD5_F(c, d, a, b, 10, 0xffff5bb1u, 17);
        MD5_F(b, c, d, a, 11, 0x895cd7beu, 22);
        MD5_F(a, b, c, d, 12, 0x6b901122u,  7);
        MD5_F(d, a, b, c, 13, 0xfd987193u, 12);
        MD5_F(c, d, a, b, 14, 0xa679438eu, 17);
        MD5_F(b, c, d, a, 15, 0x49b40821u, 22);
        // Round 2.
        MD5_G(a, b, c, d,  1, 0xf61e2562u,  5);
        // In this round the word index steps by 5 modulo 16, starting at 1: 1, 6, 11, then 16
        // becomes 0.
        MD5_G(d, a, b, c,  6, 0xc040b340u,  9);
        MD5_G(c, d, a, b, 11, 0x265e5a51u, 14);
        MD5_G(b, c, d, a,  0, 0xe9b6c7aau, 20);
        MD5_G(a, b, c, d,  5, 0xd62f105du,  5);
        MD5_G(d, a, b, c, 10, 0x02441453u,  9);
        MD5_G(c, d, a, b, 15, 0xd8a1e681u, 14);
        MD5_G(b, c, d, a,  4, 0xe7d3fbc8u, 20);
        MD5_G(a, b, c, d,  9, 0x21e1cde6u,  5);
        MD5_G(d, a, b, c, 14, 0xc33707d6u,  9);
        MD5_G(c, d, a, b,  3, 0xf4d50d87u, 14);
        MD5_G(b, c, d, a,  8, 0x455a14edu, 20);
        MD5_G(a, b, c, d, 13, 0xa9e3e905u,  5);
        MD5_G(d, a, b, c,  2, 0xfcefa3f8u,  9);
        MD5_G(c, d, a, b,  7, 0x676f02d9u, 14);
        MD5_G(b, c, d, a, 12, 0x8d2a4c8au, 20);
        // Round 3.
        MD5_H(a, b, c, d,  5, 0xfffa3942u,  4);
        // Here it steps by 3 from 5: 5, 8, 11, 14, then 17 becomes 1.
        MD5_H(d, a, b, c,  8, 0x8771f681u, 11);
        MD5_H(c, d, a, b, 11, 0x6d9d6122u, 16);
        MD5_H(b, c, d, a, 14, 0xfde5380cu, 23);
        MD5_H(a, b, c, d,  1, 0xa4beea44u,  4);
        MD5_H(d, a, b, c,  4, 0x4bdecfa9u, 11);
        MD5_H(c, d, a, b,  7, 0xf6bb4b60u, 16);
        MD5_H(b, c, d, a, 10, 0xbebfbc70u, 23);
        MD5_H(a, b, c, d, 13, 0x289b7ec6u,  4);
        MD5_H(d, a, b, c,  0, 0xeaa127fau, 11);
        MD5_H(c, d, a, b,  3, 0xd4ef3085u, 16);
        MD5_H(b, c, d, a,  6, 0x04881d05u, 23);
        MD5_H(a, b, c, d,  9, 0xd9d4d039u,  4);
        MD5_H(d, a, b, c, 12, 0xe6db99e5u, 11);
        MD5_H(c, d, a, b, 15, 0x1fa27cf8u, 16);
        MD5_H(b, c, d, a,  2, 0xc4ac5665u, 23);
        // Round 4.
        MD5_I(a, b, c, d,  0, 0xf4292244u,  6);
        // Here it steps by 7 from 0: 0, 7, 14, then 21 becomes 5.
        MD5_I(d, a, b, c,  7, 0x432aff97u, 10);
        MD5_I(c, d, a, b, 14, 0xab9423a7u, 15);
        MD5_I(b, c, d, a,  5, 0xfc93a039u, 21);
        MD5_I(a, b, c, d, 12, 0x655b59c3u,  6);
        MD5_I(d, a, b, c,  3, 0x8f0ccc92u, 10);
        MD5_I(c, d, a, b, 10, 0xffeff47du, 15);
        MD5_I(b, c, d, a,  1, 0x85845dd1u, 21);
        MD5_I(a, b, c, d,  8, 0x6fa87e4fu,  6);
        MD5_I(d, a, b, c, 15, 0xfe2ce6e0u, 10);
        MD5_I(c, d, a, b,  6, 0xa3014314u, 15);
        MD5_I(b, c, d, a, 13, 0x4e0811a1u, 21);
        MD5_I(a, b, c, d,  4, 0xf7537e82u,  6);
        MD5_I(d, a, b, c, 11, 0xbd3af235u, 10);
        MD5_I(c, d, a, b,  2, 0x2ad7d2bbu, 15);
        MD5_I(b, c, d, a,  9, 0xeb86d391u, 21);
        // Adding the state from before the block keeps the steps from simply being run backwards.
        // The sums wrap modulo 2^32, as the algorithm requires.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    m_state[0] = a;
    m_state[1] = b;
    m_state[2] = c;
    m_state[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

// m_block needs no clearing: with a bit count of 0, its bytes are written by Update or Final
// before they are read.
void MD5Digest::Init() {
    m_count[0] = m_count[1] = 0;
    m_state[0] = 0x67452301u;
    m_state[1] = 0xefcdab89u;
    m_state[2] = 0x98badcfeu;
    m_state[3] = 0x10325476u;
}

void MD5Digest::Update(const void* input, std::size_t length) {
    if (length == 0) return;
    const auto* p = static_cast<const std::uint8_t*>(input);
    // Bits to bytes, then the position within the block: after 70 bytes the count is 560, 560 >> 3
    // is 70, and 70 & 63 is 6. The low word is enough, since 2^32 bits are a whole number of
    // blocks.
    std::size_t index = (m_count[0] >> 3) & 63u;

    // The bit count is kept modulo 2^64.
    const std::uint64_t bits = ((static_cast<std::uint64_t>(m_count[1]) << 32) | m_count[0]) +
                               (static_cast<std::uint64_t>(length) << 3);
    m_count[0] = static_cast<std::uint32_t>(bits);
    m_count[1] = static_cast<std::uint32_t>(bits >> 32);

    if (index != 0) {
        const std::size_t fill = 64 - index;
        // Only a strictly shorter input waits here. One that just fills the block is transformed
        // below, so m_block is never left full and Final has room for its 0x80.
        if (length < fill) {
            std::memcpy(m_block + index, p, length);
            return;
        }
        std::memcpy(m_block + index, p, fill);
        TransformBlocks(m_block, 1);
        p += fill;
        length -= fill;
    }
    // Whole blocks straight from the caller's buffer.
    const std::size_t blocks = length / 64;
    // With 6 bytes held, 200 more give 58 to fill the block, two whole blocks (128) from the
    // buffer, and 14 left over for m_block.
    if (blocks != 0) {
        TransformBlocks(p, blocks);
        p += blocks * 64;
        length -= blocks * 64;
    }
    if (length != 0) std::memcpy(m_block, p, length);
}

void MD5Digest::Final(std::uint8_t* digest) {
    std::size_t index = (m_count[0] >> 3) & 63u;
    m_block[index++] = 0x80;
    // The last 8 bytes belong to the length. A message of 55 bytes has index 56 here and fits in
    // one block; with 56 bytes it is 57, so this block is filled with zeros and the length goes
    // into another.
    if (index > 56) {
        std::memset(m_block + index, 0, 64 - index);
        TransformBlocks(m_block, 1);
        index = 0;
    }
    std::memset(m_block + index, 0, 56 - index);
    // The padding did not go through Update, so the count still covers the message alone.
    StoreLE(m_block + 56, m_count[0]);
    StoreLE(m_block + 60, m_count[1]);
    TransformBlocks(m_block, 1);

    for (int i = 0; i < 4; ++i) StoreLE(digest + 4 * i, m_state[i]);

    // The context held message bytes (a CHAP secret, say): wipe it in a way the compiler keeps.
    explicit_bzero(m_state, sizeof m_state);
    explicit_bzero(m_count, sizeof m_count);
    explicit_bzero(m_block, sizeof m_block);
}

// Leaves the bit count and m_block alone, so a block given here does not count towards the length
// that Final writes.
void MD5Digest::Transform(const std::uint8_t* block) { TransformBlocks(block, 1); }

void FillRandom128(std::uint32_t* words) {
    for (int i = 0; i < 4; ++i) words[i] = GenerateMagicNumber();
}
