/*
 * Drives a modem by AT commands through the box below it and turns the dialled call into an open
 * data connection. Open prepares the modem, asks for its identification and dials, while
 * Notification gathers the incoming bytes into one reply buffer that SendCommand, Dial and Hangup
 * poll for known answers. That buffer and the identification texts are shared under mReplyLock,
 * and each command clears the buffer before it writes. Once the box is open, incoming data passes
 * on untouched, except while diagnostics are collected. Close hangs up if asked to, first by
 * dropping DTR and then by the escape sequence and ATH.
 */
#include "oxaBoxModem.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "oxaConduit.h"
#include "oxaCore.h"
#include "oxaLog.h"
#include "oxaNames.h"
#include "oxaPlatform.h"

OXA_BOX_FACTORY(OXABoxType_Modem, OXABoxModem);

namespace {

constexpr std::uint32_t kPollMs = 50;
constexpr std::uint32_t kCarrierGraceMs = 5000;  // after CARRIER, for CONNECT to follow
constexpr std::uint32_t kBounceDelayMs = 3000;
constexpr std::uint32_t kGuardTimeMs = 1500;     // around the escape sequence
constexpr std::uint32_t kQuickDtrDropMs = 50;
constexpr std::size_t kIdentTextSize = 256;
// Two less than kIdentTextSize, so the terminating zero still fits behind the longest text.
constexpr std::size_t kIdentTextMax = 254;

// The signed difference keeps the comparison right when the tick counter wraps: now 0xFFFFFFF0 and
// deadline 0x10 give -32, so the deadline is still ahead. It holds while the two lie less than
// 2^31 ticks apart.
bool Before(std::uint32_t now, std::uint32_t deadline) { return static_cast<std::int32_t>(now - deadline) < 0; }

// The cast matters: std::isalnum is undefined for negative values, and line noise can hold bytes
// above 127.
bool KeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '"'; }

// Replaces SendCommand's general error and timeout by the codes of one setup step, so the caller
// of Open learns which step failed. Other results, such as a cancel or a failed write, pass
// through unchanged.
OXAResult Mapped(OXAResult result, OXAResult onError, OXAResult onTimeout) {
    if (result == OXAResult_ModemSetupError) return onError;
    if (result == OXAResult_ModemSetupTimeout) return onTimeout;
    return result;
}

}  // namespace

// Builds the integer access for one identification flag. The index is a template argument because
// the accessors are plain function pointers and cannot capture it.
template <int N>
constexpr OXAIntegerAccess OXABoxModem::IdentFlagAccess() {
    return {+[](const OXAObject& o) -> OxaInt { return static_cast<const OXABoxModem&>(o).mIdentFlags[N].load(); },
            +[](OXAObject& o, OxaInt v) {
                static_cast<OXABoxModem&>(o).mIdentFlags[N].store(static_cast<std::uint32_t>(v));
            }};
}

// Row n uses flag n - 1, so ATI1 maps to mIdentFlags[0]. As an integer the property is the switch
// that requests the query; the text form of the same id is answered by GetProperty below.
#define OXA_MODEM_IDENT_ROW(n) \
    OXAPropertyRow{OXAProperty_ModemATI##n, OXAAccess_ReadOnly | OXAAccess_WriteClosed, IdentFlagAccess<n - 1>(), {}, {}}

const OXAPropertyRow OXABoxModem::kPropertyTable[] = {
    OxaStringProperty<&OXABoxModem::mPhoneNumber>(OXAProperty_ModemPhoneNumber,
                                                  OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaStringProperty<&OXABoxModem::mSetupString1>(OXAProperty_ModemSetupString1,
                                                   OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaStringProperty<&OXABoxModem::mSetupString2>(OXAProperty_ModemSetupString2,
                                                   OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxModem::mHangupOnClose>(OXAProperty_ModemHangupOnClose, OXAAccess_Always),
    OxaIntegerProperty<&OXABoxModem::mTimeoutCommand>(OXAProperty_ModemTimeoutCommand,
                                                      OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxModem::mTimeoutDial>(OXAProperty_ModemTimeoutDial,
                                                   OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxModem::mTouchTone>(OXAProperty_ModemTouchTone, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxModem::mReportedSpeed>(OXAProperty_ModemReportedSpeed, OXAAccess_ReadOpen),
    OxaIntegerProperty<&OXABoxModem::mBlindDial>(OXAProperty_ModemBlindDial, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxModem::mResetOnOpen>(OXAProperty_ModemResetOnOpen,
                                                   OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OxaIntegerProperty<&OXABoxModem::mIsdnDial>(OXAProperty_ModemIsdnDial, OXAAccess_ReadOnly | OXAAccess_WriteClosed),
    OXA_MODEM_IDENT_ROW(1),
    OXA_MODEM_IDENT_ROW(2),
    OXA_MODEM_IDENT_ROW(3),
    OXA_MODEM_IDENT_ROW(4),
    OXA_MODEM_IDENT_ROW(5),
    OXA_MODEM_IDENT_ROW(6),
    OXA_MODEM_IDENT_ROW(7),
    OXA_MODEM_IDENT_ROW(8),
    OXA_MODEM_IDENT_ROW(9),
    OXA_MODEM_IDENT_ROW(10),
    OxaEndOfProperties,
};
#undef OXA_MODEM_IDENT_ROW

// GetProperty turns an id into an array index by subtraction, so the ten ids must span exactly
// kIdentCount values.
static_assert(OXAProperty_ModemATI10 - OXAProperty_ModemATI1 == OXABoxModem::kIdentCount - 1);

OXABoxModem::OXABoxModem(OXAConduit* conduit) : OXABox(OXABoxType_Modem, conduit) {
    OXA_WHISPER("new OXABoxModem()");
    mReply.Reset(true);
}

OXABoxModem::~OXABoxModem() { OXA_WHISPER("delete OXABoxModem()"); }

OXAPropertyHierarchy OXABoxModem::ClassSearchHierarchy() {
    static const OXAPropertyTableList tables(kPropertyTable, OXABox::ClassSearchHierarchy());
    return tables.Tables();
}

const OXAPropertyRow* OXABoxModem::ClassPropertyTable() { return kPropertyTable; }
OXAPropertyHierarchy OXABoxModem::GetPropertySearchHierarchy() const { return ClassSearchHierarchy(); }
const OXAPropertyRow* OXABoxModem::GetPropertyTable() const { return kPropertyTable; }

// ---- small helpers

OXAResult OXABoxModem::WriteDown(const void* data, std::uint32_t length) {
    OXAConduit* conduit = GetConduit();
    return conduit ? conduit->WriteNext(this, data, length) : OXAResult_NoObjectsAvailable;
}

bool OXABoxModem::CloseRequested() const {
    OXAConduit* conduit = GetConduit();
    return conduit && (conduit->GetState() & OXAObjectState_CloseRequested);
}

// The helpers ending in Locked expect the caller to hold mReplyLock, because Notification changes
// the buffer under the same lock.
void OXABoxModem::ResetReplyLocked() { mReply.Reset(true); }

// The text is searched as a C string, which works because Notification always leaves the last byte
// of the buffer free for the zero. The pointer must not be used after the lock is released.
const char* OXABoxModem::ReplyTextLocked() { return reinterpret_cast<const char*>(mReply.GetStart()); }

bool OXABoxModem::ReplyHasLocked(const char* text) { return std::strstr(ReplyTextLocked(), text) != nullptr; }

// Reads the speed that follows CARRIER or CONNECT. Blanks and other signs before the digits are
// skipped; a letter, a line end or a slash stops the scan, so " 115200/V34" gives 115200. Without
// digits the result is 0, which Dial takes as unknown.
std::uint32_t OXABoxModem::ParseConnectSpeed(const char* text) {
    std::uint64_t value = 0;
    for (const char* p = text; p && *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::isdigit(c)) {
            value = value * 10 + (c - '0');
            // Clamping at every digit keeps the 64-bit value from overflowing on a long run of
            // digits, also after the multiplication by 1000 below.
            if (value > 0xFFFFFFFFull) value = 0xFFFFFFFFull;
        } else if (c == '.') {
            const unsigned char next = static_cast<unsigned char>(p[1]);
            // A decimal point means the speed is given in thousands, and only the first decimal
            // counts: "33.6" becomes 33 * 1000 + 600 = 33600.
            value = value * 1000 + (std::isdigit(next) ? (next - '0') * 100u : 0u);
            break;
        } else if (std::isalpha(c) || c == '\n' || c == '\r' || c == '/') {
            break;
        }
    }
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

// Accepts a non-empty number made only of digits and the listed signs. "0,555-1234" passes, while
// a carriage return or a semicolon makes the whole number fail.
bool OXABoxModem::IsDialString(const char* number) {
    if (!number || !*number) return false;
    for (const char* p = number; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::isdigit(c)) continue;
        if (std::strchr("*#+ABCDabcd,Ww@!PpTt -.()", c)) continue;
        return false;
    }
    return true;
}

// Collects the "key=value" pairs of a reply into one line separated by blanks. The reply is
// modified: a zero is written behind each value, so the caller must not use it as a whole text
// afterwards.
void OXABoxModem::ParseDiagnostics(char* reply, char* output, std::size_t outputSize) {
    if (!output || outputSize == 0) return;
    output[0] = '\0';
    if (!reply) return;
    // Measured once before the loop, because the zeros written below would shorten any later
    // strlen.
    const std::size_t length = std::strlen(reply);
    std::size_t outLength = 0;
    std::size_t position = 0;
    while (position < length) {
        const char* equals = std::strchr(reply + position, '=');
        if (!equals) break;
        const std::size_t e = static_cast<std::size_t>(equals - reply);
        // The key: back from the second character before the "=" over letters, digits and
        // quotes, at the latest to the reply's start.
        std::size_t keyStart = 0;
        // The character right before the "=" is taken without a test, so one blank there does no
        // harm: in "60 =3" the scan starts at the "0", reaches the "6", and the item becomes
        // "60=3".
        if (e >= 2) {
            std::size_t k = e - 2;
            while (k > 0 && KeyChar(reply[k])) --k;
            // The scan ends either on a character outside the key, which is left out, or at index
            // 0, which may itself belong to the key.
            keyStart = KeyChar(reply[k]) ? k : k + 1;
        }
        std::size_t valueEnd = e + 1;
        while (valueEnd < length && KeyChar(reply[valueEnd])) ++valueEnd;

        char item[100];
        std::size_t itemLength = 0;
        bool tooLong = false;
        for (std::size_t i = keyStart; i < valueEnd; ++i) {
            const char c = reply[i];
            // Blanks and quotes count towards the span of a pair but are not copied, so they do
            // not use up the item's 99 characters.
            if (c == ' ' || c == '"') continue;
            if (itemLength >= sizeof item - 1) {
                tooLong = true;
                break;
            }
            item[itemLength++] = c;
        }
        // An item with more than 99 kept characters is emptied rather than cut, so no half value
        // is passed on.
        if (tooLong) itemLength = 0;
        item[itemLength] = '\0';

        if (valueEnd < length) reply[valueEnd] = '\0';
        // Continues behind the zero just written; strchr would otherwise stop at it and miss the
        // remaining pairs.
        position = valueEnd + 1;

        OXA_TRACE("Diag '%s'", item);
        // Items are normally taken while the line stays below 245 characters: an item of 10
        // characters fits up to an output length of 234. The signed arithmetic keeps the
        // difference meaningful if it falls below zero.
        const bool fits = static_cast<long>(outLength) < 245 - static_cast<long>(itemLength);
        // A short item whose key reads as 60 may pass the 245 limit, so it is not crowded out by
        // the pairs before it. The buffer check below still applies to it.
        const bool shortLine60 = std::atoi(item) == 60 && itemLength < 10;
        const std::size_t needed = itemLength + (outLength ? 1 : 0);
        // Never beyond the caller's buffer, whatever the item.
        if ((fits || shortLine60) && outLength + needed < outputSize) {
            if (outLength) output[outLength++] = ' ';
            std::memcpy(output + outLength, item, itemLength);
            outLength += itemLength;
            output[outLength] = '\0';
        }
    }
}

// ---- the command phase

OXAResult OXABoxModem::SendCommand(const char* text) {
    OXA_TRACE("OXABoxModem::SendCommand()");
    {
        // Cleared before the write, not after it, so that an old OK cannot match and a quick
        // answer is not lost.
        OXAMutexLock lock(mReplyLock);
        ResetReplyLocked();
    }
    OXAResult result = WriteDown(text, static_cast<std::uint32_t>(std::strlen(text)));
    if (OxaFailed(result)) return result;

    const std::uint32_t timeout = mTimeoutCommand.load() * OxaTicksPerSecond();
    std::uint32_t deadline = OxaGetTicks() + timeout;
    std::uint32_t lastLength = 0;
    bool keyAnswered = false;
    for (;;) {
        bool answerKey = false;
        {
            OXAMutexLock lock(mReplyLock);
            // The line ends around OK are part of the match, so an echoed command or a longer word
            // that contains these letters does not count. Answers are tested before the deadline,
            // so one that arrives at the last moment still wins.
            if (ReplyHasLocked("\rOK\r") || ReplyHasLocked("\nOK\r")) {
                OXA_TRACE("Matched on OK");
                return OXAResult_NoError;
            }
            if (ReplyHasLocked("\rERROR\r") || ReplyHasLocked("\nERROR\r")) {
                OXA_TRACE("Command Matched on ERROR");
                return OXAResult_ModemSetupError;
            }
            const std::uint32_t now = OxaGetTicks();
            if (Before(now, deadline)) {
                if (CloseRequested()) {
                    OXA_TRACE("Cancelled");
                    return OXAResult_OperationCancelled;
                }
                // Some replies stop at a prompt that waits for a key. It is answered only once per
                // command, since the prompt stays in the buffer and would match again at every
                // poll.
                if (!keyAnswered && ReplyHasLocked(" key ")) {
                    OXA_TRACE("Press any key came up, sending an enter");
                    answerKey = true;
                    keyAnswered = true;
                    deadline += timeout;
                }
            } else {
                // A reply that still grows is given more time.
                const std::uint32_t length = static_cast<std::uint32_t>(std::strlen(ReplyTextLocked()));
                // With a timeout of 5 seconds and 40 characters received by then, the wait goes on
                // for another 5 seconds; if there are still 40 after that, the command has timed
                // out.
                if (length > lastLength) {
                    lastLength = length;
                    deadline = now + timeout;
                } else {
                    OXA_TRACE("Command Timed out");
                    return OXAResult_ModemSetupTimeout;
                }
            }
        }
        // Written after the lock is released, so Notification can store incoming bytes while the
        // write runs.
        if (answerKey) {
            static const char kEnter[2] = {'\r', '\0'};
            result = WriteDown(kEnter, sizeof kEnter);
            if (OxaFailed(result)) return result;
        }
        OxaSleep(kPollMs);
    }
}

// Dials and waits for the outcome. The command goes out in pieces, for example "AT", "X3", "DT"
// and the number, and the modem acts on it only when the final carriage return arrives.
OXAResult OXABoxModem::Dial(const char* number) {
    Callback(0, OXAResult_ProgressIndication, OXAProgress_ModemDialing);
    // Set before the first byte goes out, because Hangup does nothing without it and a dial that
    // fails half way must still be ended.
    mCallActive = 1;
    mReportedSpeed = 0;
    {
        OXAMutexLock lock(mReplyLock);
        ResetReplyLocked();
    }
    OXAResult result = WriteDown("AT", 2);
    if (!OxaFailed(result) && mBlindDial.load()) result = WriteDown("X3", 2);
    if (!OxaFailed(result)) {
        const char* command = mIsdnDial.load() ? "D" : (mTouchTone.load() ? "DT" : "DP");
        result = WriteDown(command, static_cast<std::uint32_t>(std::strlen(command)));
    }
    if (!OxaFailed(result)) result = WriteDown(number, static_cast<std::uint32_t>(std::strlen(number)));
    if (!OxaFailed(result)) result = WriteDown("\r", 1);
    if (OxaFailed(result)) return result;

    std::uint32_t deadline = OxaGetTicks() + mTimeoutDial.load() * OxaTicksPerSecond();
    Callback(0, OXAResult_ProgressIndication, OXAProgress_ModemWaitingToConnect);
    bool carrierSeen = false;
    result = OXAResult_Executing;
    while (result == OXAResult_Executing) {
        {
            OXAMutexLock lock(mReplyLock);
            // The order of these tests matters. "NO CARRIER" contains "CARRIER" and must be
            // recognised first, and carrierSeen lets later polls get past the CARRIER line to
            // CONNECT.
            if (ReplyHasLocked("ERROR")) {
                result = OXAResult_ModemDialError;
            } else if (ReplyHasLocked("NO CARRIER")) {
                result = OXAResult_ModemNoCarrier;
            } else if (!carrierSeen && ReplyHasLocked("CARRIER")) {
                // Let the rest of the line come in.
                mReplyLock.Unlock();
                // The sleep runs without the lock, otherwise Notification could not add the rest
                // of the line. It is taken again before the buffer is read and before the scoped
                // lock ends.
                OxaSleep(kPollMs);
                mReplyLock.Lock();
                // The speed is stored only while it is still 0, so one given with CARRIER is not
                // replaced by the one given with CONNECT. The offset 7 is the length of either
                // word.
                if (mReportedSpeed.load() == 0)
                    if (const char* at = std::strstr(ReplyTextLocked(), "CARRIER"))
                        mReportedSpeed = ParseConnectSpeed(at + 7);
                deadline = OxaGetTicks() + kCarrierGraceMs;
                carrierSeen = true;
            } else if (ReplyHasLocked("CONNECT")) {
                mReplyLock.Unlock();
                OxaSleep(kPollMs);
                mReplyLock.Lock();
                if (mReportedSpeed.load() == 0)
                    if (const char* at = std::strstr(ReplyTextLocked(), "CONNECT"))
                        mReportedSpeed = ParseConnectSpeed(at + 7);
                OXA_TRACE("Connect Speed evaluated to %d", static_cast<int>(mReportedSpeed.load()));
                result = OXAResult_NoError;
            } else if (ReplyHasLocked("NO ANSWER")) {
                result = OXAResult_ModemNoAnswer;
            } else if (ReplyHasLocked("NO DIAL")) {
                result = OXAResult_ModemNoDialTone;
            } else if (ReplyHasLocked("BUSY")) {
                result = OXAResult_ModemBusy;
            } else if (ReplyHasLocked("VOICE")) {
                result = OXAResult_ModemVoice;
            } else if (Before(OxaGetTicks(), deadline)) {
                if (CloseRequested()) result = OXAResult_OperationCancelled;
            } else {
                // Once a carrier was reported, a missing CONNECT line counts as success when the
                // grace time is over; without a carrier it is a dial timeout.
                result = carrierSeen ? OXAResult_NoError : OXAResult_ModemDialTimeout;
            }
        }
        if (result == OXAResult_Executing) OxaSleep(kPollMs);
    }
    // A bare CONNECT carries no number, so the speed of the serial port stands in for it if the
    // conduit can tell it.
    if (result == OXAResult_NoError && mReportedSpeed.load() == 0) {
        OxaInt speed = 0;
        if (OXAConduit* conduit = GetConduit(); conduit && !OxaFailed(conduit->GetProperty(OXAProperty_SerialSpeed, &speed)))
            mReportedSpeed = static_cast<std::uint32_t>(speed);
    }
    return result;
}

// Ends the call if one may be active. The quick form does not wait for an answer; the full form
// gives the DTR drop one command timeout to work and then falls back to the escape sequence.
OXAResult OXABoxModem::Hangup(bool quick) {
    if (!mCallActive.load()) return OXAResult_NoError;
    OXAConduit* conduit = GetConduit();
    if (quick) {
        // The conduit is closing: a close must not wait for the modem. A DTR drop hangs up a
        // modem that follows DTR; a character ends a dial in progress on any other.
        OXA_TRACE("OXABoxModem::Hangup(): Dropping DTR, ending the dial");
        if (conduit) {
            conduit->SetProperty(OXAProperty_SerialSetDTR, static_cast<OxaInt>(0));
            OxaSleep(kQuickDtrDropMs);
            conduit->SetProperty(OXAProperty_SerialSetDTR, static_cast<OxaInt>(1));
        }
        WriteDown("\r", 1);
        mCallActive = 0;
        return OXAResult_NoError;
    }

    OXA_TRACE("OXABoxModem::Hangup(): Dropping DTR");
    {
        OXAMutexLock lock(mReplyLock);
        ResetReplyLocked();
    }
    bool dropped = false;
    const OXAResult dtr =
        conduit ? conduit->SetProperty(OXAProperty_SerialSetDTR, static_cast<OxaInt>(0)) : OXAResult_NoObjectsAvailable;
    if (!OxaFailed(dtr)) {
        const std::uint32_t deadline = OxaGetTicks() + mTimeoutCommand.load() * OxaTicksPerSecond();
        for (;;) {
            {
                OXAMutexLock lock(mReplyLock);
                // The answer may come from the modem itself or from Notification, which puts "NO
                // CARRIER" into the buffer when the port reports a lost carrier while the box is
                // not open.
                if (ReplyHasLocked("OK\r") || ReplyHasLocked("NO CARRIER\r")) {
                    OXA_TRACE("OXABoxModem::Hangup(): DTR drop succeeded");
                    dropped = true;
                    break;
                }
            }
            if (!Before(OxaGetTicks(), deadline)) break;
            OxaSleep(kPollMs);
        }
    }
    // DTR is raised again whether or not the drop worked: the fallback commands below and the next
    // dial need a modem that listens.
    if (conduit) conduit->SetProperty(OXAProperty_SerialSetDTR, static_cast<OxaInt>(1));

    OXAResult result = OXAResult_NoError;
    if (!dropped) {
        OXA_TRACE("OXABoxModem::Hangup(): sending AT hangup sequence");
        result = WriteDown("+++", 3);
        if (!OxaFailed(result)) {
            // The modem takes "+++" as an escape only if silence follows; ATH sent too early would
            // go out as data.
            OxaSleep(kGuardTimeMs);
            result = WriteDown("ATH\r", 4);
        }
    }
    // Cleared even if the writes failed, so a later call does not repeat the sequence.
    mCallActive = 0;
    return result;
}

// Sends ATI1 to ATI10 for the flags that are set and keeps the answers for GetProperty. Nothing
// here makes Open fail: a refused query or a failed allocation just leaves that text empty.
void OXABoxModem::QueryIdentification() {
    for (int n = 1; n <= kIdentCount; ++n) {
        const int i = n - 1;
        {
            OXAMutexLock lock(mReplyLock);
            // Cleared before the flag is tested, so a query that is switched off does not keep the
            // text of an earlier connection.
            if (mIdentTexts[i]) mIdentTexts[i][0] = '\0';
            if (!mIdentFlags[i].load()) continue;
            if (!mIdentTexts[i]) {
                mIdentTexts[i].reset(new (std::nothrow) char[kIdentTextSize]);
                if (!mIdentTexts[i]) continue;
                std::memset(mIdentTexts[i].get(), 0, kIdentTextSize);
            }
        }
        // The longest command, "ATI10" with its carriage return, takes 7 bytes including the zero.
        char command[8];
        std::snprintf(command, sizeof command, "ATI%d\r", n);
        if (OxaFailed(SendCommand(command))) continue;
        OXAMutexLock lock(mReplyLock);
        // Runs of white space become one blank.
        char* text = mIdentTexts[i].get();
        std::size_t length = 0;
        for (const char* p = ReplyTextLocked(); *p && length < kIdentTextMax; ++p) {
            char c = *p;
            if (c == '\t' || c == '\n' || c == '\r') c = ' ';
            // Drops a blank that follows a blank already stored, so "\r\n56000\r\n\r\nOK\r\n" is
            // kept as " 56000 OK ". The final OK remains part of the text.
            if (c == ' ' && length > 0 && text[length - 1] == ' ') continue;
            text[length++] = c;
        }
        text[length] = '\0';
    }
}

// Interrupts the data connection to ask the modem for its diagnostics, so it blocks for at least
// two guard times, 3 seconds, plus the command itself.
OXAResult OXABoxModem::CollectDiagnostics(char (&output)[OXAPropertyStringSize]) {
    OXA_TRACE("OXABoxModem::CollectModemDiagnostics()");
    output[0] = '\0';
    // The box is open here, and without this flag Notification would pass the modem's answer
    // upward as received data.
    mCollecting = true;
    OxaSleep(kGuardTimeMs);
    OXAResult result = WriteDown("+++", 3);
    if (!OxaFailed(result)) {
        OxaSleep(kGuardTimeMs);
        result = SendCommand("AT#UD\r");
    }
    OXAMutexLock lock(mReplyLock);
    if (OxaFailed(result)) {
        OXA_TRACE("OXABoxModem::CollectModemDiagnostics() failed");
    } else {
        OXA_TRACE("OXABoxModem::CollectModemDiagnostics() ok - Parsing buffer (%d bytes)",
                  static_cast<int>(mReply.GetLength()));
        ParseDiagnostics(reinterpret_cast<char*>(mReply.GetStart()), output, sizeof output);
    }
    // The parser has cut the reply up with zeros, so it is discarded before the lock is released.
    ResetReplyLocked();
    mCollecting = false;
    return result;
}

// ---- box operations

OXAResult OXABoxModem::Open() {
    OXA_TRACE("OXABoxModem::Open()");
    if (mOpenFlag.load()) return OXAResult_ObjectBusy;
    if (!mPhoneNumber[0]) return OXAResult_InvalidConfiguration;
    // The number goes into the dial command: nothing but the dial alphabet, so that it can
    // never end the command and start another.
    if (!IsDialString(mPhoneNumber)) {
        OXA_WARNING("OXABoxModem::Open(): the phone number holds characters outside the dial alphabet");
        return OXAResult_InvalidConfiguration;
    }
    OXAConduit* conduit = GetConduit();
    if (!conduit) return OXAResult_NoObjectsAvailable;

    // Until the state carries the Open bit, Notification keeps incoming bytes for the command
    // phase instead of passing them upward.
    SetState(OXAObjectState_Opening, false);
    OxaInt hardwareFlow = 0;
    // The old setting is put back after the dial only if it could be read here; otherwise there is
    // no known value to restore.
    const bool flowKnown = !OxaFailed(conduit->GetProperty(OXAProperty_SerialHardwareFlow, &hardwareFlow));
    conduit->SetProperty(OXAProperty_SerialHardwareFlow, static_cast<OxaInt>(0));
    Callback(0, OXAResult_ProgressIndication, OXAProgress_ModemInitializing);

    OXAResult result = OXAResult_NoError;
    if (mResetOnOpen.load()) {
        result = SendCommand("AT\r");
        // A modem that does not answer gets a second chance: the port is bounced, a full hang-up
        // is run, and AT is sent once more. A cancel skips this, since it would hold up the
        // closing conduit.
        if (OxaFailed(result) && result != OXAResult_OperationCancelled) {
            const OXAResult bounced = conduit->SetProperty(OXAProperty_SerialBouncePort, static_cast<OxaInt>(kBounceDelayMs));
            if (OxaFailed(bounced)) {
                result = bounced;
            } else {
                // This Open has not dialled yet, but Hangup returns at once unless a call is
                // marked active.
                mCallActive = 1;
                Hangup(false);
                result = Mapped(SendCommand("AT\r"), OXAResult_ModemSetupResetError, OXAResult_ModemSetupResetTimeout);
            }
        }
    }
    bool setupSent = false;
    if (!OxaFailed(result) && mSetupString1[0]) {
        result = Mapped(SendCommand(mSetupString1), OXAResult_ModemSetup1Error, OXAResult_ModemSetup1Timeout);
        setupSent = true;
    }
    if (!OxaFailed(result) && mSetupString2[0]) {
        result = Mapped(SendCommand(mSetupString2), OXAResult_ModemSetup2Error, OXAResult_ModemSetup2Timeout);
        setupSent = true;
    }
    // The factory defaults are loaded only if neither setup string is configured, since AT&F after
    // them would undo their settings.
    if (!OxaFailed(result) && !setupSent) result = SendCommand("AT&F\r");
    if (!OxaFailed(result)) {
        QueryIdentification();
        result = Dial(mPhoneNumber);
        if (OxaFailed(result)) mCallActive = 1;
    }
    if (flowKnown) conduit->SetProperty(OXAProperty_SerialHardwareFlow, hardwareFlow);

    if (OxaFailed(result)) {
        SetState(OXAObjectState_Closed, false);
        // If the conduit is closing, the quick form is used so that the close does not wait for
        // the modem.
        Hangup(result == OXAResult_OperationCancelled || CloseRequested());
    } else {
        SetState(OXAObjectState_Open, false);
        mOpenFlag = 1;
        Callback(0, OXAResult_ProgressIndication, OXAProgress_ModemConnected);
    }
    return result;
}

// Closing a box that is not open is no error and just sets the state. With hang-up on close
// switched off, the call is left up and mCallActive stays set.
OXAResult OXABoxModem::Close() {
    OXA_TRACE("OXABoxModem::Close()");
    OXAResult result = OXAResult_NoError;
    if (!mOpenFlag.load()) {
        OXA_TRACE("OXABoxModem::Close(): not open, continuing without error");
    } else {
        SetState(OXAObjectState_Closing, true);
        if (mHangupOnClose.load()) {
            Callback(0, OXAResult_ProgressIndication, OXAProgress_ModemDisconnecting);
            result = Hangup(false);
        }
        // Cleared even if the hang-up failed, so a second Close finishes without trying it again.
        mOpenFlag = 0;
    }
    if (!OxaFailed(result)) SetState(OXAObjectState_Closed, false);
    return result;
}

OXAResult OXABoxModem::Read(void*, std::uint32_t&) { return OXAResult_Unimplemented; }
OXAResult OXABoxModem::ReadPtr(void*&, std::uint32_t&) { return OXAResult_Unimplemented; }

// Data written without a connection is dropped but reported as success. Passed down during the
// command phase, it would mix with the AT commands.
OXAResult OXABoxModem::Write(const void* buffer, std::uint32_t length) {
    if (GetState() & OXAObjectState_Open) return WriteDown(buffer, length);
    OXA_WHISPER("OXABoxModem::Write(): no connection, %d bytes dropped", static_cast<int>(length));
    return OXAResult_NoError;
}

// Decides where received bytes go and watches for a lost carrier. StopNotification keeps command
// replies from the boxes above; NoError lets the event travel on.
OXAResult OXABoxModem::Notification(OXAConduit*, OXABox* box, std::uint32_t, OXAResult result, OxaInt parameter) {
    const bool open = (GetState() & OXAObjectState_Open) != 0;
    if (result == OXAResult_IncomingDataAvailable) {
        if (open && !mCollecting.load()) return OXAResult_NoError;
        if (!box) return OXAResult_StopNotification;
        OXAMutexLock lock(mReplyLock);
        // One byte always stays for the terminating zero.
        const std::uint32_t room = mReply.GetRemaining() > 0 ? mReply.GetRemaining() - 1 : 0;
        void* data = nullptr;
        std::uint32_t length = 0;
        if (!OxaFailed(box->ReadPtr(data, length)) && data) {
            // A block that does not fit is dropped whole, so the reply never holds a part of one.
            if (length > room) {
                OXA_WARNING("OXABoxModem::Notification() : Read buffer out of space");
            } else {
                mReply.AddData(data, length);
            }
        } else {
            const std::uint32_t wanted = parameter ? static_cast<std::uint32_t>(parameter) : room;
            if (wanted > room) {
                OXA_WARNING("OXABoxModem::Notification() : Read buffer out of space");
            } else {
                std::uint32_t got = wanted;
                // Read places the bytes straight at the write pointer, so AddData gets no source
                // and only counts them. The check on got guards the byte kept for the zero.
                if (!OxaFailed(box->Read(mReply.GetWritePointer(), got)) && got <= room) mReply.AddData(nullptr, got);
            }
        }
        return OXAResult_StopNotification;
    }
    if (result == OXAResult_ProgressIndication && parameter == OXAProgress_SerialCDLost) {
        if (open) {
            // The call is already gone, so a later Close does not spend a command timeout on
            // hanging it up.
            mCallActive = 0;
            SetState(GetState() | OXAObjectState_Broken, true);
            Notify(0, OXAResult_ConduitBroken, OXAResult_ModemLostCarrier, true);
        } else {
            OXA_TRACE("Carrier loss detected while box is not open....adding NO CARRIER to the buffer");
            OXAMutexLock lock(mReplyLock);
            // The partial reply is replaced so that the text surely fits. Dial then ends with
            // ModemNoCarrier, and a waiting Hangup takes it as success.
            ResetReplyLocked();
            mReply.AddData("NO CARRIER\r", 11);
        }
    }
    return OXAResult_NoError;
}

OXAResult OXABoxModem::GetProperty(std::uint32_t id, char (&value)[OXAPropertyStringSize]) {
    if (id == OXAProperty_ModemDiagnostics) {
        // Both marks are needed: the state gets its Open bit shortly before mOpenFlag is set, and
        // Close clears the flag only after hanging up.
        if (!(GetState() & OXAObjectState_Open) || !mOpenFlag.load()) return OXAResult_ObjectNotOpen;
        return CollectDiagnostics(value);
    }
    if (id >= OXAProperty_ModemATI1 && id <= OXAProperty_ModemATI10) {
        const std::size_t i = id - OXAProperty_ModemATI1;
        OXAMutexLock lock(mReplyLock);
        // A text is handed out only while its flag is set; otherwise the caller's buffer is filled
        // with zeros, so it never keeps old content.
        if (mIdentFlags[i].load() && mIdentTexts[i])
            OxaCopyPropertyString(value, OXAPropertyStringSize, mIdentTexts[i].get(), kIdentTextSize);
        else
            std::memset(value, 0, OXAPropertyStringSize);
        return OXAResult_NoError;
    }
    return OXABox::GetProperty(id, value);
}
