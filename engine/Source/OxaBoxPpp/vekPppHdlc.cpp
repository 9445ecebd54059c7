#include "OxaBoxPpp/vekPppHdlc.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "oxaLog.h"

namespace {

// Slicing tables: t[0] is the RFC 1662 table; t[k][b] is the FCS contribution of byte b
// followed by k zero bytes, so that eight bytes are folded in per step.
struct Fcs16Tables {
    std::uint16_t t[8][256];
    Fcs16Tables() {
        for (unsigned b = 0; b < 256; ++b) {
            unsigned v = b;
            for (int i = 0; i < 8; ++i) v = (v & 1) ? (v >> 1) ^ 0x8408u : v >> 1;
            t[0][b] = static_cast<std::uint16_t>(v);
        }
        for (int k = 1; k < 8; ++k)
            for (unsigned b = 0; b < 256; ++b) {
                const std::uint16_t prev = t[k - 1][b];
                t[k][b] = static_cast<std::uint16_t>((prev >> 8) ^ t[0][prev & 0xFF]);
            }
    }
};

const Fcs16Tables& Tables() {
    static const Fcs16Tables tables;
    return tables;
}

// Whether the processor's vector instructions may be used (tests switch them off to check the
// plain code on the same machine).
std::atomic<bool> g_vectorCode{true};

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Non-zero when some byte of x is zero (exact as a truth value).
inline std::uint64_t HasZeroByte(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }
// The high bit of every byte of x that is zero, and no other bit (exact per byte).
inline std::uint64_t ZeroBytes(std::uint64_t x) {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    return ~(((x & low7) + low7) | x | low7);
}
inline std::uint64_t HasFlagOrEscape(std::uint64_t x) {
    return HasZeroByte(x ^ (kOnes * kPppFlagSequence)) | HasZeroByte(x ^ (kOnes * kPppControlEscape));
}

}  // namespace

const std::uint16_t* PppFcs16Table() { return Tables().t[0]; }

void PppHdlcAllowVectorCode(bool allowed) { g_vectorCode.store(allowed, std::memory_order_relaxed); }

namespace {

std::uint16_t Fcs16Sliced(std::uint16_t fcs, const std::uint8_t* data, std::size_t length) {
    const Fcs16Tables& tb = Tables();
    std::uint32_t v = fcs;
    while (length >= 8) {
        const std::uint32_t lo = v ^ (static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8));
        v = tb.t[7][lo & 0xFF] ^ tb.t[6][lo >> 8] ^ tb.t[5][data[2]] ^ tb.t[4][data[3]] ^ tb.t[3][data[4]] ^
            tb.t[2][data[5]] ^ tb.t[1][data[6]] ^ tb.t[0][data[7]];
        data += 8;
        length -= 8;
    }
    while (length--) v = (v >> 8) ^ tb.t[0][(v ^ *data++) & 0xFF];
    return static_cast<std::uint16_t>(v);
}

#if defined(__x86_64__)
// Folding with carry-less multiplication. A 16-byte block stands for a polynomial of degree
// below 128, its first bit the highest term (the FCS takes bits least significant first).
// Moving a block S bits further along multiplies it by x^S; modulo the FCS polynomial P that is
// its first half times x^(S+63) mod P plus its second half times x^(S-1) mod P (the carry-less
// product of two such halves comes out one place short, hence 63 and -1). What is left at the
// end is a 16-byte block with the same remainder as everything before it, and the FCS of that
// block and the last bytes is the FCS of the whole.
struct FoldConstants {
    std::uint64_t by128[2];
    std::uint64_t by512[2];
    FoldConstants() {
        by128[0] = Reflected(XPowerModP(128 + 63));
        by128[1] = Reflected(XPowerModP(128 - 1));
        by512[0] = Reflected(XPowerModP(512 + 63));
        by512[1] = Reflected(XPowerModP(512 - 1));
    }
    // x^n mod x^16 + x^12 + x^5 + 1, bit d for the term x^d.
    static std::uint32_t XPowerModP(int n) {
        std::uint32_t r = 1;
        for (int i = 0; i < n; ++i) {
            r <<= 1;
            if (r & 0x10000) r ^= 0x11021;
        }
        return r;
    }
    // As a 64-bit half block: the term x^d at bit 63 - d.
    static std::uint64_t Reflected(std::uint32_t r) {
        std::uint64_t k = 0;
        for (int d = 0; d < 16; ++d)
            if (r & (1u << d)) k |= 1ull << (63 - d);
        return k;
    }
};

const FoldConstants& Folds() {
    static const FoldConstants folds;
    return folds;
}

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i r, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(r, k, 0x00), _mm_clmulepi64_si128(r, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) std::uint16_t Fcs16Folded(std::uint16_t fcs, const std::uint8_t* data,
                                                                 std::size_t length) {
    const FoldConstants& c = Folds();
    const __m128i k128 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.by128));
    // The register's value joins the first two bytes; from there on it starts at 0.
    __m128i r0 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), _mm_cvtsi32_si128(fcs));
    data += 16;
    length -= 16;
    if (length >= 64) {
        // Four blocks in flight, each moved 512 bits at a time, then folded into one.
        const __m128i k512 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.by512));
        __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
        __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16));
        __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32));
        data += 48;
        length -= 48;
        while (length >= 64) {
            r0 = _mm_xor_si128(Fold(r0, k512), _mm_loadu_si128(reinterpret_cast<const __m128i*>(data)));
            r1 = _mm_xor_si128(Fold(r1, k512), _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)));
            r2 = _mm_xor_si128(Fold(r2, k512), _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)));
            r3 = _mm_xor_si128(Fold(r3, k512), _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)));
            data += 64;
            length -= 64;
        }
        r0 = _mm_xor_si128(Fold(r0, k128), r1);
        r0 = _mm_xor_si128(Fold(r0, k128), r2);
        r0 = _mm_xor_si128(Fold(r0, k128), r3);
    }
    while (length >= 16) {
        r0 = _mm_xor_si128(Fold(r0, k128), _mm_loadu_si128(reinterpret_cast<const __m128i*>(data)));
        data += 16;
        length -= 16;
    }
    alignas(16) std::uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), r0);
    return Fcs16Sliced(Fcs16Sliced(0, rest, 16), data, length);
}

bool HasCarrylessMultiply() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    return has && g_vectorCode.load(std::memory_order_relaxed);
}
#endif

}  // namespace

std::uint16_t PppFcs16(std::uint16_t fcs, const std::uint8_t* data, std::size_t length) {
#if defined(__x86_64__)
    if (length >= 32 && HasCarrylessMultiply()) return Fcs16Folded(fcs, data, length);
#endif
    return Fcs16Sliced(fcs, data, length);
}

#if defined(__x86_64__)
namespace {

// Byte shuffles that insert an escape before every escaped byte of eight (expand) or take the
// escapes out of eight bytes (compress), by the mask of the bytes concerned.
struct ShuffleTables {
    alignas(16) std::uint8_t expand[256][16];
    alignas(16) std::uint8_t compress[256][16];
    std::uint8_t expandedLength[256];
    std::uint8_t compressedLength[256];
    ShuffleTables() {
        for (unsigned m = 0; m < 256; ++m) {
            std::memset(expand[m], 0x80, 16);
            std::memset(compress[m], 0x80, 16);
            unsigned e = 0, c = 0;
            for (unsigned k = 0; k < 8; ++k) {
                if (m & (1u << k)) {
                    expand[m][e++] = 8;  // the escape byte
                } else {
                    compress[m][c++] = static_cast<std::uint8_t>(k);
                }
                expand[m][e++] = static_cast<std::uint8_t>(k);
            }
            expandedLength[m] = static_cast<std::uint8_t>(e);
            compressedLength[m] = static_cast<std::uint8_t>(c);
        }
    }
};

const ShuffleTables& Shuffles() {
    static const ShuffleTables tables;
    return tables;
}

bool HasByteShuffle() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has && g_vectorCode.load(std::memory_order_relaxed);
}

// Eight bytes at a time for maps of control characters (plus 0x7D and 0x7E): the map is an
// ACCM, looked up by the low four bits in two halves.
__attribute__((target("ssse3"))) void EscapeShuffled(std::uint32_t accm, const std::uint8_t* in, std::size_t length,
                                                     std::uint8_t* out, std::size_t* inAt, std::size_t* outAt) {
    const ShuffleTables& t = Shuffles();
    alignas(16) std::uint8_t lowHalf[16], highHalf[16];
    for (int n = 0; n < 16; ++n) {
        lowHalf[n] = (accm >> n) & 1 ? 0xFF : 0;
        highHalf[n] = (accm >> (16 + n)) & 1 ? 0xFF : 0;
    }
    const __m128i lutLow = _mm_load_si128(reinterpret_cast<const __m128i*>(lowHalf));
    const __m128i lutHigh = _mm_load_si128(reinterpret_cast<const __m128i*>(highHalf));
    const __m128i below20 = _mm_set1_epi8(0x1F);
    const __m128i bit4 = _mm_set1_epi8(0x10);
    const __m128i flag = _mm_set1_epi8(static_cast<char>(kPppFlagSequence));
    const __m128i escape = _mm_set1_epi8(static_cast<char>(kPppControlEscape));
    const __m128i flipBit = _mm_set1_epi8(kPppEscapeXor);
    std::size_t i = *inAt, o = *outAt;
    // The 16-byte store reaches at most 2 * (i + 8) bytes into out: within its 2 * length.
    for (; i + 8 <= length; i += 8) {
        const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, below20), x);
        const __m128i high = _mm_cmpeq_epi8(_mm_and_si128(x, bit4), bit4);
        const __m128i inAccm = _mm_or_si128(_mm_andnot_si128(high, _mm_shuffle_epi8(lutLow, x)),
                                            _mm_and_si128(high, _mm_shuffle_epi8(lutHigh, x)));
        const __m128i escaped = _mm_or_si128(_mm_and_si128(control, inAccm),
                                             _mm_or_si128(_mm_cmpeq_epi8(x, flag), _mm_cmpeq_epi8(x, escape)));
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(escaped)) & 0xFF;
        if (!m) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), x);
            o += 8;
            continue;
        }
        const __m128i flipped = _mm_xor_si128(x, _mm_and_si128(escaped, flipBit));
        const __m128i withEscapes = _mm_unpacklo_epi64(flipped, escape);
        const __m128i r = _mm_shuffle_epi8(withEscapes, _mm_load_si128(reinterpret_cast<const __m128i*>(t.expand[m])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), r);
        o += t.expandedLength[m];
    }
    *inAt = i;
    *outAt = o;
}

// Eight bytes at a time while no two escapes stand side by side; gives up (leaving the rest to
// the byte-by-byte rule) at the first word where they do. flip is 0x20 while an escape is
// pending from the word before.
__attribute__((target("ssse3"))) void UnescapeShuffled(const std::uint8_t* in, std::size_t length, std::uint8_t* out,
                                                       std::size_t* inAt, std::size_t* outAt, std::uint32_t* flip) {
    const ShuffleTables& t = Shuffles();
    const __m128i flag = _mm_set1_epi8(static_cast<char>(kPppFlagSequence));
    const __m128i escape = _mm_set1_epi8(static_cast<char>(kPppControlEscape));
    const __m128i flipBit = _mm_set1_epi8(kPppEscapeXor);
    const __m128i bits = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, static_cast<char>(128), 0, 0, 0, 0, 0, 0, 0, 0);
    std::size_t i = *inAt, o = *outAt;
    unsigned carry = *flip ? 1 : 0;
    // Each store of 8 bytes lands at or before the word just read, so out may equal in.
    for (; i + 8 <= length; i += 8) {
        const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i));
        const unsigned e = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, escape))) & 0xFF;
        if (!e && !carry) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), x);
            o += 8;
            continue;
        }
        if ((e & (e << 1)) || (carry && (e & 1))) break;
        const unsigned f = ((e << 1) | carry) & 0xFF;
        carry = e >> 7;
        __m128i flips = _mm_cmpeq_epi8(_mm_and_si128(_mm_set1_epi8(static_cast<char>(f)), bits), bits);
        // An escaped flag is kept as it is.
        flips = _mm_andnot_si128(_mm_cmpeq_epi8(x, flag), flips);
        const __m128i y = _mm_xor_si128(x, _mm_and_si128(flips, flipBit));
        const __m128i r = _mm_shuffle_epi8(y, _mm_load_si128(reinterpret_cast<const __m128i*>(t.compress[e])));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), r);
        o += t.compressedLength[e];
    }
    *inAt = i;
    *outAt = o;
    *flip = carry ? kPppEscapeXor : 0;
}

}  // namespace
#endif

// ---------------------------------------------------------------------------------------------
// CPppEscapeMap

void CPppEscapeMap::BuildFromAccm(std::uint32_t accm) {
    std::memset(m_map, 0, sizeof m_map);
    for (unsigned n = 0; n < 32; ++n)
        if (accm & (1u << n)) m_map[n] = true;
    m_map[kPppControlEscape] = true;
    m_map[kPppFlagSequence] = true;
    Classify();
}

void CPppEscapeMap::Build(const std::uint8_t* bytes, std::size_t count) {
    std::memset(m_map, 0, sizeof m_map);
    for (std::size_t i = 0; bytes && i < count; ++i) m_map[bytes[i]] = true;
    m_map[kPppControlEscape] = true;
    m_map[kPppFlagSequence] = true;
    Classify();
}

void CPppEscapeMap::Classify() {
    m_lowMask = 0;
    for (unsigned n = 0; n < 32; ++n)
        if (m_map[n]) m_lowMask |= 1u << n;
    m_onlyControls = true;
    for (unsigned n = 32; n < 256; ++n)
        if (m_map[n] && n != kPppControlEscape && n != kPppFlagSequence) m_onlyControls = false;
}

bool CPppEscapeMap::operator==(const CPppEscapeMap& other) const {
    return std::memcmp(m_map, other.m_map, sizeof m_map) == 0;
}

std::size_t CPppEscapeMap::Escape(const std::uint8_t* in, std::size_t length, std::uint8_t* out) const {
    std::size_t o = 0;
    std::size_t i = 0;
#if defined(__x86_64__)
    if (m_onlyControls && length >= 8 && HasByteShuffle()) {
        EscapeShuffled(m_lowMask, in, length, out, &i, &o);
        for (; i < length; ++i) o += EscapeOne(in[i], out + o);
        return o;
    }
#endif
    // Without control characters to escape, most words of eight bytes need nothing: they are
    // copied whole.
    if (m_onlyControls && m_lowMask == 0) {
        while (i + 8 <= length) {
            std::uint64_t x;
            std::memcpy(&x, in + i, 8);
            if (!HasFlagOrEscape(x)) {
                std::memcpy(out + o, in + i, 8);
                o += 8;
                i += 8;
                continue;
            }
            for (const std::size_t end = i + 8; i < end; ++i) o += EscapeOne(in[i], out + o);
        }
    }
    for (; i < length; ++i) o += EscapeOne(in[i], out + o);
    return o;
}

// ---------------------------------------------------------------------------------------------
// Unescaping and encoding

std::size_t PppHdlcUnescape(const std::uint8_t* in, std::size_t length, std::uint8_t* out) {
    std::size_t o = 0;
    std::size_t i = 0;
    std::uint32_t flip = 0;  // 0x20 while the byte before was an escape
#if defined(__x86_64__)
    if (length >= 8 && HasByteShuffle()) UnescapeShuffled(in, length, out, &i, &o, &flip);
#endif
    // Eight bytes at a time. A word without escapes is copied whole. In a word without two
    // escapes side by side, byte k is an escape exactly when it is 0x7D, and it is flipped
    // exactly when byte k - 1 was one, so the bytes need no chain of decisions.
    // (Byte k of a word sits at bits 8k to 8k + 7 on a little-endian machine.)
    while (std::endian::native == std::endian::little && i + 8 <= length) {
        std::uint64_t x;
        std::memcpy(&x, in + i, 8);
        const std::uint64_t escapes = ZeroBytes(x ^ (kOnes * kPppControlEscape));
        if (!escapes && !flip) {
            std::memmove(out + o, in + i, 8);
            o += 8;
            i += 8;
            continue;
        }
        if (!(escapes & (escapes << 8)) && !(flip && (escapes & 0x80))) {
            std::uint32_t previous = flip;
            for (int k = 0; k < 8; ++k) {
                const std::uint32_t b = in[i + static_cast<std::size_t>(k)];
                const std::uint32_t escape = static_cast<std::uint32_t>(escapes >> (8 * k + 7)) & 1u;
                // An escaped flag is kept as it is.
                const std::uint32_t keep = static_cast<std::uint32_t>(b == kPppFlagSequence) - 1u;
                out[o] = static_cast<std::uint8_t>(b ^ (previous & keep));
                o += 1u - escape;
                previous = escape << 5;
            }
            flip = previous;
            i += 8;
            continue;
        }
        break;  // a run of escapes: byte by byte from here
    }
    for (; i < length; ++i) {
        const std::uint32_t b = in[i];
        const std::uint32_t escape = static_cast<std::uint32_t>(b == kPppControlEscape) & static_cast<std::uint32_t>(flip == 0);
        const std::uint32_t keep = static_cast<std::uint32_t>(b == kPppFlagSequence) - 1u;
        out[o] = static_cast<std::uint8_t>(b ^ (flip & keep));
        o += 1u - escape;
        flip = escape << 5;
    }
    // An escape at the end has no byte to go with and is dropped.
    return o;
}

void PppHdlcEncodeFrame(const std::uint8_t* frame, std::size_t length, const CPppEscapeMap& map,
                        std::vector<std::uint8_t>& out) {
    const std::uint16_t fcs = static_cast<std::uint16_t>(~PppFcs16(kPppInitFcs16, frame, length));
    const std::uint8_t trailer[2] = {static_cast<std::uint8_t>(fcs & 0xFF), static_cast<std::uint8_t>(fcs >> 8)};
    const std::size_t base = out.size();
    out.resize(base + 2 * (length + 2) + 2);
    std::uint8_t* p = out.data() + base;
    std::size_t o = 0;
    p[o++] = kPppFlagSequence;
    o += map.Escape(frame, length, p + o);
    o += map.Escape(trailer, 2, p + o);
    p[o++] = kPppFlagSequence;
    out.resize(base + o);
}

// ---------------------------------------------------------------------------------------------
// CPppHdlcCollector

CPppHdlcCollector::CPppHdlcCollector(std::size_t limit)
    : m_limit(std::max<std::size_t>(limit, 16)), m_logKind(OXADiagKind_Whisper) {}

void CPppHdlcCollector::Clear() {
    m_bytes.clear();
    m_start = 0;
    m_scanned = 1;
}

void CPppHdlcCollector::DropFront(std::size_t count) {
    m_start += std::min(count, Length());
    if (m_start == m_bytes.size()) {
        m_bytes.clear();
        m_start = 0;
    }
    m_scanned = 1;
}

void CPppHdlcCollector::Append(const std::uint8_t* data, std::size_t length) {
    if (!data || length == 0) return;
    // Bytes already consumed are let go before the buffer grows.
    if (m_start > 0 && (m_start >= m_bytes.size() / 2 || m_bytes.size() + length > m_bytes.capacity())) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_start = 0;
    }
    m_bytes.insert(m_bytes.end(), data, data + length);
}

bool CPppHdlcCollector::EndsWith(const char* text, std::size_t length) const {
    if (!text || length > Length()) return false;
    return std::memcmp(Data() + Length() - length, text, length) == 0;
}

bool CPppHdlcCollector::FindBeginningFlag() {
    const std::size_t n = Length();
    if (n == 0) return false;
    const std::uint8_t* d = Data();
    const void* hit = std::memchr(d, kPppFlagSequence, n);
    if (!hit) {
        OXA_LOG_KIND(m_logKind, 0, "Discarding %lu bytes.  Reason: no beginning flag sequence",
                     static_cast<unsigned long>(n));
        Clear();
        return false;
    }
    std::size_t i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d);
    // Over a run of flags to the last one; a run that reaches the end keeps its first flag.
    std::size_t last = i;
    while (last + 1 < n && d[last + 1] == kPppFlagSequence) ++last;
    if (last + 1 < n) i = last;
    if (i > 1)
        OXA_LOG_KIND(m_logKind, 0, "Discarding %lu Leftmost bytes.  Reason = flag sequence begins at index %lu",
                     static_cast<unsigned long>(i), static_cast<unsigned long>(i));
    if (i > 0) DropFront(i);
    return true;
}

bool CPppHdlcCollector::NextFrame(const std::uint8_t** frame, std::size_t* length) {
    for (;;) {
        if (!FindBeginningFlag()) return false;
        const std::uint8_t* d = Data();
        const std::size_t n = Length();
        if (m_scanned < 1) m_scanned = 1;
        const void* hit = m_scanned < n ? std::memchr(d + m_scanned, kPppFlagSequence, n - m_scanned) : nullptr;
        if (!hit) {
            if (n > m_limit) {
                // An opening flag that nothing closed: drop the lot and count it.
                ++m_overlongDiscards;
                m_overlongBytes += n;
                OXA_LOG_KIND(m_logKind, 0, "Discarding %lu bytes.  Reason: no closing flag sequence within %lu bytes",
                             static_cast<unsigned long>(n), static_cast<unsigned long>(m_limit));
                Clear();
            } else {
                m_scanned = n;
            }
            return false;
        }
        std::size_t j = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d);
        const bool found = j >= 2;
        const std::uint8_t* start = d + 1;
        const std::size_t count = j - 1;
        // Stop at the last flag of a run: it opens the next frame.
        while (j + 1 < n && d[j + 1] == kPppFlagSequence) ++j;
        // The frame's bytes stay where they are until the next call changes the buffer.
        m_start += j;
        m_scanned = 1;
        if (found) {
            *frame = start;
            *length = count;
            return true;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// CPppHdlcCodec

void CPppHdlcCodec::Encode(const std::uint8_t* frame, std::size_t length, std::vector<std::uint8_t>& out,
                           bool useDefaultMap) const {
    PppHdlcEncodeFrame(frame, length, useDefaultMap ? m_defaultMap : m_txMap, out);
}

void CPppHdlcCodec::Decode(const std::uint8_t* data, std::size_t length, const FrameSink& sink) {
    // In slices, so that a stream without flags never grows the buffer past its limit.
    const std::size_t slice = CPppHdlcCollector::kDefaultLimit;
    for (std::size_t at = 0; at < length; at += slice) {
        m_collector.Append(data + at, std::min(slice, length - at));
        const std::uint8_t* raw = nullptr;
        std::size_t rawLength = 0;
        while (m_collector.NextFrame(&raw, &rawLength)) {
            m_decoded.resize(rawLength);
            const std::size_t n = PppHdlcUnescape(raw, rawLength, m_decoded.data());
            if (n <= 2) continue;
            const bool good = PppFcs16(kPppInitFcs16, m_decoded.data(), n) == kPppGoodFcs16;
            if (sink) sink(m_decoded.data(), n - 2, good);
        }
    }
}
