#pragma once
#include <cstddef>
#include <cstdint>

// PPPoE frames (RFC 2516): reading what a concentrator sends, building what the session sends.
// Every reader takes the number of bytes that really arrived and never looks past it, nor past
// the payload length the frame gives; a tag that does not fit makes the whole frame malformed.
namespace pppoe {

inline constexpr std::uint16_t kEtherDiscovery = 0x8863;
inline constexpr std::uint16_t kEtherSession = 0x8864;
inline constexpr std::uint8_t kVersionType = 0x11;

inline constexpr std::uint8_t kCodePADI = 0x09;
inline constexpr std::uint8_t kCodePADO = 0x07;
inline constexpr std::uint8_t kCodePADR = 0x19;
inline constexpr std::uint8_t kCodePADS = 0x65;
inline constexpr std::uint8_t kCodePADT = 0xA7;
inline constexpr std::uint8_t kCodeSession = 0x00;

inline constexpr std::uint16_t kTagEndOfList = 0x0000;
inline constexpr std::uint16_t kTagServiceName = 0x0101;
inline constexpr std::uint16_t kTagACName = 0x0102;
inline constexpr std::uint16_t kTagHostUniq = 0x0103;
inline constexpr std::uint16_t kTagACCookie = 0x0104;
inline constexpr std::uint16_t kTagRelaySessionId = 0x0110;
inline constexpr std::uint16_t kTagServiceNameError = 0x0201;
inline constexpr std::uint16_t kTagACSystemError = 0x0202;
inline constexpr std::uint16_t kTagGenericError = 0x0203;

inline constexpr std::size_t kHeaderSize = 20;       // Ethernet and PPPoE headers
inline constexpr std::size_t kMaxFrameSize = 1514;   // the session's frame buffers
inline constexpr std::size_t kMaxPayload = kMaxFrameSize - kHeaderSize;

// The session's Host-Uniq.
inline constexpr char kHostUniq[] = "QEVPPPOE";
inline constexpr std::size_t kHostUniqSize = 8;

// A received frame, read without copying.
struct FrameView {
    const std::uint8_t* destination;
    const std::uint8_t* source;
    std::uint16_t etherType;
    std::uint8_t versionType;
    std::uint8_t code;
    std::uint16_t sessionId;
    std::uint16_t payloadLength;
    const std::uint8_t* payload;
};

enum class ParseResult {
    Ok,
    TooShort,       // not even a header
    LengthOverrun,  // the payload length runs past the bytes received
};

// Reads the headers of a frame of `received` bytes. The payload is payloadLength bytes.
ParseResult ParseFrame(const std::uint8_t* frame, std::size_t received, FrameView* view);

// The tags of a discovery payload are well formed: each one fits, up to an End-Of-List tag or
// the end of the payload.
bool TagsWellFormed(const FrameView& view);

// The first tag of a type in a discovery payload (the walk stops at End-Of-List). The value is
// not copied: it points into the frame.
bool FindTag(const FrameView& view, std::uint16_t type, const std::uint8_t** value,
             std::uint16_t* length);

// Copies a tag value as text: at most size - 1 bytes, zero-terminated.
void CopyTagText(const std::uint8_t* value, std::uint16_t length, char* text, std::size_t size);

bool IsUnicast(const std::uint8_t mac[6]);

// What a PADO or PADS means to the session.
enum class Verdict {
    Ignore,  // not for us, or not a valid offer or confirmation: wait for another frame
    Accept,
    Error,   // the concentrator refused: the error tag's text is given
};

// Why a frame was ignored (for the session's log).
enum class IgnoreReason {
    None,
    Malformed,
    NotDiscovery,     // value: the Ethernet type
    WrongCode,        // value: the code
    ForeignSource,    // not from the chosen concentrator, or not a unicast source
    WrongHostUniq,    // Host-Uniq missing or not ours
    ServiceMismatch,  // the PADO names another service
};

struct Offer {
    IgnoreReason reason = IgnoreReason::None;
    std::uint32_t value = 0;
    std::uint8_t acMac[6] = {};
    const std::uint8_t* acName = nullptr;
    std::uint16_t acNameLength = 0;
    const std::uint8_t* serviceName = nullptr;  // the PADO's Service-Name, when it has one
    std::uint16_t serviceNameLength = 0;
    const std::uint8_t* errorText = nullptr;  // the error tag's value with Verdict::Error
    std::uint16_t errorTextLength = 0;
    const std::uint8_t* relaySessionId = nullptr;
    std::uint16_t relaySessionIdLength = 0;
    const std::uint8_t* cookie = nullptr;
    std::uint16_t cookieLength = 0;
    std::uint16_t sessionId = 0;  // PADS
};

// A PADO for the configured service (empty: any). It must carry our Host-Uniq and come from a
// unicast address.
Verdict CheckPADO(const std::uint8_t* frame, std::size_t received, const char* serviceName,
                  Offer* offer);

// A PADS from the chosen concentrator with our Host-Uniq. An error tag (Service-Name-Error,
// AC-System-Error, Generic-Error) or a session id of 0 is a refusal.
Verdict CheckPADS(const std::uint8_t* frame, std::size_t received, const std::uint8_t acMac[6],
                  Offer* offer);

// What a frame means in the session state.
enum class SessionFrame {
    Payload,         // a session frame of this session: the PPP payload is given
    Terminate,       // a PADT of this session from the concentrator
    OtherSession,    // a session frame with another session id (value: its id)
    ForeignSource,   // not from the concentrator
    NotOurs,         // anything else
};

SessionFrame CheckSessionFrame(const std::uint8_t* frame, std::size_t received,
                               const std::uint8_t acMac[6], std::uint16_t sessionId,
                               const std::uint8_t** payload, std::uint16_t* payloadLength,
                               std::uint16_t* otherSessionId);

// Writes a tag header (type and length in network order) at `at`; returns the position after
// it. The caller has checked the room.
std::uint8_t* MakeTag(std::uint8_t* at, std::uint16_t type, std::uint16_t length);

// The PADI to broadcast: Service-Name, then Host-Uniq; no End-Of-List, no padding. Returns its
// length, 0 when it does not fit in capacity.
std::size_t BuildPADI(std::uint8_t* frame, std::size_t capacity, const std::uint8_t source[6],
                      const char* serviceName);

// The PADR: Service-Name, Host-Uniq, then the Relay-Session-Id and the AC-Cookie of the PADO
// (each only when it had one, unchanged). Returns its length, 0 when it does not fit.
std::size_t BuildPADR(std::uint8_t* frame, std::size_t capacity, const std::uint8_t destination[6],
                      const std::uint8_t source[6], const char* serviceName,
                      const std::uint8_t* relaySessionId, std::uint16_t relayLength,
                      const std::uint8_t* cookie, std::uint16_t cookieLength);

// The 20-byte header of the session's data frames, with a payload length of 0.
void PrefillSessionHeader(std::uint8_t* header, const std::uint8_t destination[6],
                          const std::uint8_t source[6], std::uint16_t sessionId);

// A session frame from the prefilled header and a PPP frame as the PPP layer hands it down
// (a leading 0xFF 0x03 is dropped). Returns the frame's length, 0 when the payload is longer
// than kMaxPayload or the frame does not fit in capacity.
std::size_t BuildSessionFrame(std::uint8_t* frame, std::size_t capacity, const std::uint8_t* header,
                              const std::uint8_t* ppp, std::size_t pppLength);

}  // namespace pppoe
