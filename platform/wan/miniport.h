#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The service's WAN miniport "WAN Miniport (QEV)": two lines, each a pseudo-terminal pair. The
// dial-up client (pppd) talks asynchronous HDLC (RFC 1662) on the pty's other end; the miniport
// frames and deframes it and hands whole PPP frames to the engine through the line's private
// device classes, which the telephony calls carry (platform/tapi/tapi.h):
//
//   "wanqev/size"  read: the miniport's configuration block; write: restores that block
//   "wanqev/get"   read: the configuration block, a data header and, when one waits, a frame
//   "wanqev/set"   write: the configuration block, a data header and the frame to send
//
// The framing itself is the PPP layer's codec: the engine supplies it (SetFrameCodecFactory),
// since this library cannot link the engine.
namespace pf::wan {

inline constexpr char kMiniportName[] = "WAN Miniport (QEV)";
inline constexpr unsigned kLineCount = 2;

inline constexpr char kClassSize[] = "wanqev/size";
inline constexpr char kClassGet[] = "wanqev/get";
inline constexpr char kClassSet[] = "wanqev/set";

inline constexpr std::uint32_t kDataSignature = 0x00000A01u;
inline constexpr std::uint32_t kDataVersion = 1;
inline constexpr std::uint32_t kNoFrameMarker = 0xFFFFFFFFu;
inline constexpr std::size_t kDataHeaderSize = 24;
inline constexpr std::size_t kMaxSendFrame = 1532;
// The largest frame handed up: an MRU of up to 1948 with address, control and protocol fields.
inline constexpr std::size_t kMaxReceiveFrame = 2048;
// Frames waiting to be fetched; more are dropped (and counted) until the engine catches up.
inline constexpr std::size_t kMaxQueuedFrames = 256;

// The miniport's own configuration block: its business alone, the engine only copies it.
inline constexpr std::size_t kConfigSize = 16;
inline constexpr std::uint32_t kConfigMagic = 0x43564551u;  // "QEVC"

// The header that follows the configuration block in "wanqev/get" and "wanqev/set" data.
struct DataHeader {
    std::uint32_t signature;    // kDataSignature
    std::uint32_t version;      // 1 in frames the engine sends
    std::uint32_t noFrame;      // 0: a frame follows (on "get"); the engine sends kNoFrameMarker
    std::uint32_t length;       // frame length
    std::uint32_t offset;       // of the frame from the start of this header: 24
    std::uint8_t lastFrame;     // on "get": not 0 when no further frame is queued
    std::uint8_t reserved[3];
};
static_assert(sizeof(DataHeader) == kDataHeaderSize);
static_assert(offsetof(DataHeader, noFrame) == 8);
static_assert(offsetof(DataHeader, offset) == 16);
static_assert(offsetof(DataHeader, lastFrame) == 20);

// The RFC 1662 codec of one line direction pair.
class FrameCodec {
public:
    using FrameSink = std::function<void(const std::uint8_t* frame, std::size_t length, bool fcsGood)>;
    virtual ~FrameCodec() = default;
    // Appends the frame as flag, escaped frame and FCS, flag. Every control character is
    // escaped: that is safe whatever map the peer asked for.
    virtual void Encode(const std::uint8_t* frame, std::size_t length, std::vector<std::uint8_t>& out) = 0;
    // Collects line bytes; every complete frame goes to the sink without its FCS, with
    // whether the FCS was good.
    virtual void Decode(const std::uint8_t* data, std::size_t length, const FrameSink& sink) = 0;
};
using FrameCodecFactory = std::function<std::unique_ptr<FrameCodec>()>;

// Installs the codec maker (an empty one removes it). Lines opened later use it.
void SetFrameCodecFactory(FrameCodecFactory factory);
bool HasFrameCodecFactory();

// Whether the miniport is installed. MIV_WAN_MINIPORT "0"/"off" says no, "1"/"on" yes; unset
// (or anything else), it is there when the dial-up client it serves can run here: the pppd
// program (platform/ras) and the kernel's PPP device /dev/ppp.
bool MiniportPresent();
// Tests decide: 0 absent, 1 present, -1 the setting again.
void SetMiniportPresenceForTest(int presence);

// "WAN Miniport (QEV) 1" for line index 0.
std::string LineName(unsigned index);
// The line index of a dial-up device name ("WAN Miniport (QEV) n", case ignored), or -1.
int LineIndexOfDevice(std::string_view deviceName);

enum class ConfigStatus {
    Ok,
    NotOpen,       // the line is not open
    UnknownClass,  // not a device class of the line, or not for this direction
    BadData,       // malformed block or header
    TooLong,       // a frame over kMaxSendFrame
    WriteFailed,   // the pty took the frame neither whole nor in time
};

struct LineStats {
    std::uint64_t framesReceived = 0;  // whole frames queued for the engine
    std::uint64_t framesSent = 0;      // frames written to the pty
    std::uint64_t framesDropped = 0;   // frames lost: queue full or too long
    std::uint64_t badFrames = 0;       // frames with a bad FCS
};

class MiniportLine {
public:
    explicit MiniportLine(unsigned index);
    ~MiniportLine();
    MiniportLine(const MiniportLine&) = delete;
    MiniportLine& operator=(const MiniportLine&) = delete;

    // Opens the line: a new pty pair (the other end in raw mode) and the thread that reads it.
    // dataReady runs on that thread whenever frames were queued; it must return quickly. 0, or
    // an errno value: EBUSY (open already), ENODEV (the miniport is absent or has no codec).
    int Open(std::function<void()> dataReady);
    // Stops the reader, drops waiting frames and closes the pty; the dial-up client on the
    // other end sees its line hang up.
    void Close();
    bool IsOpen() const;
    unsigned Index() const { return m_index; }

    // Reads the string data of a device class into out. *needed receives the bytes the class
    // may give (for "wanqev/get" always the largest possible answer). When capacity is below
    // that, nothing is copied and no frame is taken; the status is still Ok.
    ConfigStatus ReadConfig(std::string_view deviceClass, std::uint8_t* out, std::size_t capacity,
                            std::size_t* needed, std::size_t* used);
    ConfigStatus WriteConfig(std::string_view deviceClass, const std::uint8_t* data, std::size_t size);

    // The other end of the pty, for the dial-up client: its file name, or a new descriptor of
    // it (the caller closes it). Empty / -1 while the line is closed.
    std::string PeerPath() const;
    int DuplicatePeer() const;

    LineStats Stats() const;
    std::size_t QueuedFrames() const;

    struct State;

private:
    const unsigned m_index;
    std::shared_ptr<State> m_state;
};

// The miniport's lines (index below kLineCount); they live as long as the process.
MiniportLine& Line(unsigned index);

}  // namespace pf::wan
