#pragma once
// The byte level of RFC 1662 HDLC-like framing: the 16-bit FCS, control-escape stuffing with an
// async control character map, and a collector that finds frames in a byte stream. It needs
// only the standard library and the log gate, so that the PPP frame queues and the WAN
// adapter's pty line share one codec.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

inline constexpr std::uint16_t kPppInitFcs16 = 0xFFFF;
inline constexpr std::uint16_t kPppGoodFcs16 = 0xF0B8;
inline constexpr std::uint8_t kPppFlagSequence = 0x7E;
inline constexpr std::uint8_t kPppControlEscape = 0x7D;
inline constexpr std::uint8_t kPppEscapeXor = 0x20;

// The RFC 1662 table (x^16 + x^12 + x^5 + 1, reflected).
const std::uint16_t* PppFcs16Table();

// Runs the FCS over the bytes: fcs = (fcs >> 8) ^ table[(fcs ^ b) & 0xFF] for each byte.
std::uint16_t PppFcs16(std::uint16_t fcs, const std::uint8_t* data, std::size_t length);

// The FCS, escaping and unescaping use the processor's vector instructions where it has them;
// false keeps to the plain code (tests compare the two).
void PppHdlcAllowVectorCode(bool allowed);

// The bytes escaped on transmission. 0x7D and 0x7E are always escaped.
class CPppEscapeMap {
public:
    // 0x00-0x1F, 0x7D and 0x7E: what LCP always uses.
    CPppEscapeMap() { BuildFromAccm(0xFFFFFFFFu); }

    // Byte n (0-31) is escaped when bit n of the ACCM is set.
    void BuildFromAccm(std::uint32_t accm);
    // Only the listed bytes, plus 0x7D and 0x7E.
    void Build(const std::uint8_t* bytes, std::size_t count);

    bool IsEscaped(std::uint8_t byte) const { return m_map[byte]; }

    // Escapes length bytes into out, which must hold 2 * length bytes; gives the count written.
    std::size_t Escape(const std::uint8_t* in, std::size_t length, std::uint8_t* out) const;

    bool operator==(const CPppEscapeMap& other) const;

private:
    void Classify();
    // One byte without branches: the escape (or the byte) goes first, the flipped byte second,
    // and the second is kept only when the byte was escaped. Gives 1 or 2.
    std::size_t EscapeOne(std::uint8_t b, std::uint8_t* out) const {
        const std::uint32_t e = m_map[b];
        const std::uint32_t mask = 0u - e;
        out[0] = static_cast<std::uint8_t>((kPppControlEscape & mask) | (b & ~mask));
        out[1] = static_cast<std::uint8_t>(b ^ kPppEscapeXor);
        return 1u + e;
    }

    bool m_map[256];
    std::uint32_t m_lowMask = 0;  // the escaped bytes below 0x20, as an ACCM
    bool m_onlyControls = true;   // nothing above 0x1F but 0x7D and 0x7E
};

// Removes the stuffing: each 0x7D and the byte after it give that byte XOR 0x20. A 0x7D at the
// end is dropped; a 0x7D before 0x7E is dropped and the 0x7E kept. out may equal in. Gives the
// count written (never more than length).
std::size_t PppHdlcUnescape(const std::uint8_t* in, std::size_t length, std::uint8_t* out);

// One asynchronous frame: flag, the frame and its FCS (ones' complement, low octet first), all
// escaped by the map, and a closing flag; appended to out.
void PppHdlcEncodeFrame(const std::uint8_t* frame, std::size_t length, const CPppEscapeMap& map,
                        std::vector<std::uint8_t>& out);

// The collecting buffer of a receiving direction: raw bytes from the line that are not yet
// framed. Frames are the bytes between two flags; a flag that closes one frame opens the next.
class CPppHdlcCollector {
public:
    // About two full frames: an opening flag with no closing flag within that many bytes is
    // line noise (or a modem banner after a stray 0x7E) and is dropped.
    static constexpr std::size_t kDefaultLimit = 2 * 2058;

    explicit CPppHdlcCollector(std::size_t limit = kDefaultLimit);

    // The kind under which the discard lines are logged (default Whisper: only with the debug key).
    void SetLogKind(std::uint32_t kind) { m_logKind = kind; }

    void Append(const std::uint8_t* data, std::size_t length);

    // The next frame: the still escaped bytes between its flags, valid until the next call of
    // any operation. False when no complete frame is there; the bytes then wait for more data.
    bool NextFrame(const std::uint8_t** frame, std::size_t* length);

    void Clear();
    const std::uint8_t* Data() const { return m_bytes.data() + m_start; }
    std::size_t Length() const { return m_bytes.size() - m_start; }
    // True when the collected bytes end with the given text.
    bool EndsWith(const char* text, std::size_t length) const;

    // Unterminated frames dropped at the limit, and their bytes.
    std::uint32_t OverlongDiscards() const { return m_overlongDiscards; }
    std::uint64_t OverlongBytes() const { return m_overlongBytes; }

private:
    bool FindBeginningFlag();
    void DropFront(std::size_t count);

    std::vector<std::uint8_t> m_bytes;
    std::size_t m_start = 0;
    std::size_t m_scanned = 1;  // bytes after the opening flag known to hold no flag
    std::size_t m_limit;
    std::uint32_t m_logKind;
    std::uint32_t m_overlongDiscards = 0;
    std::uint64_t m_overlongBytes = 0;
};

// The pty line's codec: whole frames in, the RFC 1662 byte stream out, and back. Received
// frames are handed on with their FCS checked and removed.
class CPppHdlcCodec {
public:
    using FrameSink = std::function<void(const std::uint8_t* frame, std::size_t length, bool fcsGood)>;

    // The ACCM the peer asked for; LCP frames should use the default map (Encode with lcp).
    void SetTransmitAccm(std::uint32_t accm) { m_txMap.BuildFromAccm(accm); }
    void SetLogKind(std::uint32_t kind) { m_collector.SetLogKind(kind); }

    void Encode(const std::uint8_t* frame, std::size_t length, std::vector<std::uint8_t>& out,
                bool useDefaultMap = false) const;
    // Gives every complete frame found; frames shorter than the FCS are dropped.
    void Decode(const std::uint8_t* data, std::size_t length, const FrameSink& sink);

    CPppHdlcCollector& Collector() { return m_collector; }

private:
    CPppEscapeMap m_txMap;
    CPppEscapeMap m_defaultMap;
    CPppHdlcCollector m_collector;
    std::vector<std::uint8_t> m_decoded;
};
