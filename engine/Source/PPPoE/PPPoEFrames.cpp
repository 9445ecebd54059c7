/*
 * Turns raw Ethernet buffers into checked views and verdicts, and builds the frames the session
 * sends. Reading goes in layers: ParseFrame reads the fixed 20-byte header, WalkTags steps through
 * the tags of a discovery payload, and CheckPADO, CheckPADS and CheckSessionFrame combine both
 * into one answer for the session. The pointers they hand out lead into the caller's buffer, so
 * they hold only until that buffer is filled again. The builders work out the whole size first,
 * return 0 before writing a byte when it does not fit, and put the payload length in last. No
 * function here keeps state between calls.
 */
#include "PPPoE/PPPoEFrames.h"

#include <cstring>

namespace pppoe {
namespace {

// Reads two bytes in network order, high byte first: 0x88 0x63 gives 0x8863 on any host. Going
// byte by byte also means that p needs no alignment.
std::uint16_t Get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

// Walks the tags; calls visit(type, value, length) for each until it returns false. False
// when a tag does not fit in the payload.
template <typename Visit>
bool WalkTags(const FrameView& view, Visit visit) {
    // `at` is the offset of the next tag header. A payload with an 8-byte tag at 0 and an empty
    // tag at 12 moves it 0, 12, 16; reaching `end` exactly is a well-formed end, and so is an
    // empty payload.
    std::size_t at = 0;
    const std::size_t end = view.payloadLength;
    while (at < end) {
        // One to three bytes left over cannot hold a type and a length, so the payload counts as
        // broken.
        if (end - at < 4) return false;
        const std::uint16_t type = Get16(view.payload + at);
        const std::uint16_t length = Get16(view.payload + at + 2);
        // Tested before the length check, so the length of an End-Of-List tag and whatever follows
        // it do not matter.
        if (type == kTagEndOfList) return true;
        // The check above guarantees end - at >= 4, so this subtraction cannot wrap. With 10 bytes
        // left, a length of 6 still fits and 7 does not.
        if (length > end - at - 4) return false;
        if (!visit(type, view.payload + at + 4, length)) return true;
        at += 4u + length;
    }
    return true;
}

// Looks at the first Host-Uniq tag only. The length is compared before the bytes, so memcmp never
// reads past a shorter value.
bool HasOurHostUniq(const FrameView& view) {
    const std::uint8_t* value = nullptr;
    std::uint16_t length = 0;
    return FindTag(view, kTagHostUniq, &value, &length) && length == kHostUniqSize &&
           std::memcmp(value, kHostUniq, kHostUniqSize) == 0;
}

// A discovery frame of this code, well formed; otherwise the reason.
bool CheckDiscovery(const std::uint8_t* frame, std::size_t received, std::uint8_t code,
                    FrameView* view, Offer* offer) {
    // A frame that fails here may have left the view partly filled, so the type is read from the
    // raw bytes. From 14 bytes on the Ethernet type is present: a 60-byte frame of type 0x0800
    // whose bytes 18 and 19 give an absurd length is reported as NotDiscovery, not as Malformed.
    if (ParseFrame(frame, received, view) != ParseResult::Ok) {
        // Look at the type first, so that ordinary traffic is not called malformed.
        if (received >= 14 && Get16(frame + 12) != kEtherDiscovery) {
            offer->reason = IgnoreReason::NotDiscovery;
            offer->value = Get16(frame + 12);
        } else {
            offer->reason = IgnoreReason::Malformed;
        }
        return false;
    }
    if (view->etherType != kEtherDiscovery) {
        offer->reason = IgnoreReason::NotDiscovery;
        offer->value = view->etherType;
        return false;
    }
    if (view->versionType != kVersionType) {
        offer->reason = IgnoreReason::Malformed;
        return false;
    }
    if (view->code != code) {
        offer->reason = IgnoreReason::WrongCode;
        offer->value = view->code;
        return false;
    }
    // Last, because it walks the whole payload. After it the callers can use FindTag without
    // asking whether a tag was cut off.
    if (!TagsWellFormed(*view)) {
        offer->reason = IgnoreReason::Malformed;
        return false;
    }
    return true;
}

}  // namespace

// With TooShort the view is left untouched; with LengthOverrun it is filled, but its payload must
// not be read. A 60-byte frame with a payload length of 20 is fine, the last 20 bytes being
// padding, while a length of 41 overruns.
ParseResult ParseFrame(const std::uint8_t* frame, std::size_t received, FrameView* view) {
    if (!frame || received < kHeaderSize) return ParseResult::TooShort;
    view->destination = frame;
    view->source = frame + 6;
    view->etherType = Get16(frame + 12);
    view->versionType = frame[14];
    view->code = frame[15];
    view->sessionId = Get16(frame + 16);
    view->payloadLength = Get16(frame + 18);
    view->payload = frame + kHeaderSize;
    // Bytes after the payload are the Ethernet padding of a short frame.
    if (view->payloadLength > received - kHeaderSize) return ParseResult::LengthOverrun;
    return ParseResult::Ok;
}

bool TagsWellFormed(const FrameView& view) {
    return WalkTags(view, [](std::uint16_t, const std::uint8_t*, std::uint16_t) { return true; });
}

// On false, *value and *length keep what they held before. The result says only whether the tag
// was found: a broken tag behind the match goes unnoticed, which is why the discovery checks run
// TagsWellFormed first.
bool FindTag(const FrameView& view, std::uint16_t type, const std::uint8_t** value,
             std::uint16_t* length) {
    bool found = false;
    WalkTags(view, [&](std::uint16_t t, const std::uint8_t* v, std::uint16_t n) {
        if (t != type) return true;
        *value = v;
        *length = n;
        found = true;
        return false;
    });
    return found;
}

// The zero fill provides the terminator. With size 4, a 6-byte value gives its first 3 bytes and a
// zero; a null value gives an empty text, and a size of 0 writes nothing. A zero byte inside the
// value ends the text early for string functions.
void CopyTagText(const std::uint8_t* value, std::uint16_t length, char* text, std::size_t size) {
    if (size == 0) return;
    std::size_t n = value ? length : 0;
    if (n > size - 1) n = size - 1;
    std::memset(text, 0, size);
    if (n) std::memcpy(text, value, n);
}

// The lowest bit of the first byte marks group addresses, broadcast among them. The all-zero
// address is refused as well.
bool IsUnicast(const std::uint8_t mac[6]) {
    if (mac[0] & 0x01) return false;  // group address
    for (int i = 0; i < 6; ++i)
        if (mac[i]) return true;
    return false;
}

// The offer is cleared first, so a reason or pointer from an earlier frame cannot survive. Its tag
// pointers lead into `frame`: the caller must copy what it keeps before the next read.
Verdict CheckPADO(const std::uint8_t* frame, std::size_t received, const char* serviceName,
                  Offer* offer) {
    *offer = Offer{};
    FrameView view{};
    if (!CheckDiscovery(frame, received, kCodePADO, &view, offer)) return Verdict::Ignore;
    if (!IsUnicast(view.source)) {
        offer->reason = IgnoreReason::ForeignSource;
        return Verdict::Ignore;
    }
    if (!HasOurHostUniq(view)) {
        offer->reason = IgnoreReason::WrongHostUniq;
        return Verdict::Ignore;
    }
    const std::uint8_t* value = nullptr;
    std::uint16_t length = 0;
    // A concentrator may offer several services, one Service-Name tag each; one of them must
    // be ours. A PADO without any passes.
    if (FindTag(view, kTagServiceName, &value, &length)) {
        offer->serviceName = value;
        offer->serviceNameLength = length;
        // An empty or null configured name gives 0 and accepts any service. For "gold" an offer
        // with the tags "basic" and "gold" passes, while "golden" fails on its length of 6 against
        // 4.
        const std::size_t wanted = serviceName ? std::strlen(serviceName) : 0;
        bool matched = wanted == 0;
        WalkTags(view, [&](std::uint16_t t, const std::uint8_t* v, std::uint16_t n) {
            if (t == kTagServiceName && n == wanted && std::memcmp(v, serviceName, wanted) == 0) {
                matched = true;
                return false;
            }
            return true;
        });
        if (!matched) {
            offer->reason = IgnoreReason::ServiceMismatch;
            return Verdict::Ignore;
        }
    }
    // An error tag outranks everything else in the offer. It is examined after the service name,
    // so a refusal for another service is ignored rather than ending the discovery. acMac is still
    // all zero in this case.
    if (FindTag(view, kTagServiceNameError, &value, &length) ||
        FindTag(view, kTagGenericError, &value, &length)) {
        offer->errorText = value;
        offer->errorTextLength = length;
        return Verdict::Error;
    }
    std::memcpy(offer->acMac, view.source, 6);
    if (FindTag(view, kTagACName, &value, &length)) {
        offer->acName = value;
        offer->acNameLength = length;
    }
    if (FindTag(view, kTagRelaySessionId, &value, &length)) {
        offer->relaySessionId = value;
        offer->relaySessionIdLength = length;
    }
    if (FindTag(view, kTagACCookie, &value, &length)) {
        offer->cookie = value;
        offer->cookieLength = length;
    }
    return Verdict::Accept;
}

// The source is compared with the concentrator chosen from the PADO, so a confirmation by another
// one is ignored even when its Host-Uniq matches.
Verdict CheckPADS(const std::uint8_t* frame, std::size_t received, const std::uint8_t acMac[6],
                  Offer* offer) {
    *offer = Offer{};
    FrameView view{};
    if (!CheckDiscovery(frame, received, kCodePADS, &view, offer)) return Verdict::Ignore;
    if (std::memcmp(view.source, acMac, 6) != 0) {
        offer->reason = IgnoreReason::ForeignSource;
        return Verdict::Ignore;
    }
    if (!HasOurHostUniq(view)) {
        offer->reason = IgnoreReason::WrongHostUniq;
        return Verdict::Ignore;
    }
    std::memcpy(offer->acMac, view.source, 6);
    const std::uint8_t* value = nullptr;
    std::uint16_t length = 0;
    if (FindTag(view, kTagServiceNameError, &value, &length) ||
        FindTag(view, kTagACSystemError, &value, &length) ||
        FindTag(view, kTagGenericError, &value, &length)) {
        offer->errorText = value;
        offer->errorTextLength = length;
        return Verdict::Error;
    }
    // errorText stays null here, which CopyTagText turns into an empty text.
    if (view.sessionId == 0) return Verdict::Error;  // no session was given
    offer->sessionId = view.sessionId;
    if (FindTag(view, kTagRelaySessionId, &value, &length)) {
        offer->relaySessionId = value;
        offer->relaySessionIdLength = length;
    }
    return Verdict::Accept;
}

// The payload outputs are written only for Payload. *otherSessionId is also written for a PADT
// with a foreign id, although the answer is then NotOurs; null is allowed for it.
SessionFrame CheckSessionFrame(const std::uint8_t* frame, std::size_t received,
                               const std::uint8_t acMac[6], std::uint16_t sessionId,
                               const std::uint8_t** payload, std::uint16_t* payloadLength,
                               std::uint16_t* otherSessionId) {
    FrameView view{};
    if (ParseFrame(frame, received, &view) != ParseResult::Ok || view.versionType != kVersionType)
        return SessionFrame::NotOurs;
    // The type and the code must agree: code 0x00 under the discovery type, or a PADT under the
    // session type, belongs to neither case.
    const bool session = view.etherType == kEtherSession && view.code == kCodeSession;
    const bool terminate = view.etherType == kEtherDiscovery && view.code == kCodePADT;
    if (!session && !terminate) return SessionFrame::NotOurs;
    if (std::memcmp(view.source, acMac, 6) != 0) return SessionFrame::ForeignSource;
    if (view.sessionId != sessionId) {
        if (otherSessionId) *otherSessionId = view.sessionId;
        return session ? SessionFrame::OtherSession : SessionFrame::NotOurs;
    }
    if (session) {
        *payload = view.payload;
        *payloadLength = view.payloadLength;
        return SessionFrame::Payload;
    }
    // A PADT may carry tags; when they are broken or name another host, it is not ours.
    if (!TagsWellFormed(view)) return SessionFrame::NotOurs;
    const std::uint8_t* value = nullptr;
    std::uint16_t length = 0;
    // The Host-Uniq is optional in a PADT: without the tag the source and the session id are
    // enough, but one that is present must be ours.
    if (FindTag(view, kTagHostUniq, &value, &length) &&
        (length != kHostUniqSize || std::memcmp(value, kHostUniq, kHostUniqSize) != 0))
        return SessionFrame::NotOurs;
    return SessionFrame::Terminate;
}

std::uint8_t* MakeTag(std::uint8_t* at, std::uint16_t type, std::uint16_t length) {
    Put16(at, type);
    Put16(at + 2, length);
    return at + 4;
}

namespace {
// Writes the payload length at offset 18 as 0. The discovery builders put the real value there
// once all tags are in, and BuildSessionFrame does so for each data frame.
std::uint8_t* PutHeader(std::uint8_t* frame, const std::uint8_t destination[6],
                        const std::uint8_t source[6], std::uint16_t etherType, std::uint8_t code,
                        std::uint16_t sessionId) {
    std::memcpy(frame, destination, 6);
    std::memcpy(frame + 6, source, 6);
    Put16(frame + 12, etherType);
    frame[14] = kVersionType;
    frame[15] = code;
    Put16(frame + 16, sessionId);
    Put16(frame + 18, 0);
    return frame + kHeaderSize;
}

// A null value is fine with length 0: the tag then consists of its 4-byte header alone.
std::uint8_t* PutTag(std::uint8_t* at, std::uint16_t type, const void* value, std::uint16_t length) {
    at = MakeTag(at, type, length);
    if (length) std::memcpy(at, value, length);
    return at + length;
}
}  // namespace

// With an empty service name the payload is 4 + 0 + 4 + 8 = 16 bytes and the frame 36. A
// Service-Name tag is sent even when it is empty.
std::size_t BuildPADI(std::uint8_t* frame, std::size_t capacity, const std::uint8_t source[6],
                      const char* serviceName) {
    static const std::uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::size_t service = serviceName ? std::strlen(serviceName) : 0;
    const std::size_t payload = 4 + service + 4 + kHostUniqSize;
    // Covers everything written below. The payload limit of 1494 also keeps the narrowing casts to
    // 16 bits exact.
    if (kHeaderSize + payload > capacity || payload > kMaxPayload) return 0;
    std::uint8_t* at = PutHeader(frame, kBroadcast, source, kEtherDiscovery, kCodePADI, 0);
    at = PutTag(at, kTagServiceName, serviceName, static_cast<std::uint16_t>(service));
    at = PutTag(at, kTagHostUniq, kHostUniq, kHostUniqSize);
    Put16(frame + 18, static_cast<std::uint16_t>(payload));
    return kHeaderSize + payload;
}

// The pointers, not the lengths, decide whether the relay id and the cookie are sent: a non-null
// pointer with length 0 gives an empty 4-byte tag, so a tag that was empty in the PADO is still
// returned.
std::size_t BuildPADR(std::uint8_t* frame, std::size_t capacity, const std::uint8_t destination[6],
                      const std::uint8_t source[6], const char* serviceName,
                      const std::uint8_t* relaySessionId, std::uint16_t relayLength,
                      const std::uint8_t* cookie, std::uint16_t cookieLength) {
    const std::size_t service = serviceName ? std::strlen(serviceName) : 0;
    std::size_t payload = 4 + service + 4 + kHostUniqSize;
    if (relaySessionId) payload += 4u + relayLength;
    if (cookie) payload += 4u + cookieLength;
    if (kHeaderSize + payload > capacity || payload > kMaxPayload) return 0;
    std::uint8_t* at = PutHeader(frame, destination, source, kEtherDiscovery, kCodePADR, 0);
    at = PutTag(at, kTagServiceName, serviceName, static_cast<std::uint16_t>(service));
    at = PutTag(at, kTagHostUniq, kHostUniq, kHostUniqSize);
    if (relaySessionId) at = PutTag(at, kTagRelaySessionId, relaySessionId, relayLength);
    if (cookie) at = PutTag(at, kTagACCookie, cookie, cookieLength);
    Put16(frame + 18, static_cast<std::uint16_t>(payload));
    return kHeaderSize + payload;
}

void PrefillSessionHeader(std::uint8_t* header, const std::uint8_t destination[6],
                          const std::uint8_t source[6], std::uint16_t sessionId) {
    PutHeader(header, destination, source, kEtherSession, kCodeSession, sessionId);
}

// The 10 bytes FF 03 C0 21 and six more become an 8-byte payload and a 28-byte frame. An empty PPP
// frame gives 20, so 0 can only mean a refusal.
std::size_t BuildSessionFrame(std::uint8_t* frame, std::size_t capacity, const std::uint8_t* header,
                              const std::uint8_t* ppp, std::size_t pppLength) {
    if (pppLength >= 2 && ppp && ppp[0] == 0xFF && ppp[1] == 0x03) {
        ppp += 2;
        pppLength -= 2;
    }
    // The payload limit is tested first, so a huge pppLength cannot make the sum wrap and pass the
    // capacity test.
    if (pppLength > kMaxPayload || kHeaderSize + pppLength > capacity) return 0;
    std::memcpy(frame, header, kHeaderSize);
    Put16(frame + 18, static_cast<std::uint16_t>(pppLength));
    if (pppLength) std::memcpy(frame + kHeaderSize, ppp, pppLength);
    return kHeaderSize + pppLength;
}

}  // namespace pppoe
