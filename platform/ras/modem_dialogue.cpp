/*
 * Holds an AT command conversation with a modem over a serial port: it sends a command, cuts what
 * comes back into lines and waits for one that counts as a final reply. Command, Reset and Dial go
 * through WaitFinal, which reads in short slices, feeds the line splitter and lets
 * ClassifyModemLine judge each line. The splitter keeps an unfinished line between reads, and
 * Command clears it first so that half a line from before is not glued to the new reply.
 */
#include "platform/ras/modem_dialogue.h"

#include <strings.h>

#include <chrono>
#include <cstring>

#include "platform/serial/serial_port.h"

namespace pf::ras {
namespace {

using Clock = std::chrono::steady_clock;

// Longest single read in WaitFinal. A shorter rest of the deadline is used as it stands: with 20
// ms left the read waits 20 ms.
constexpr std::uint32_t kSliceMs = 50;
constexpr std::uint32_t kWriteTimeoutMs = 1000;
constexpr std::uint32_t kDtrLowMs = 1000;       // waiting for the modem to confirm the DTR hang-up
constexpr std::uint32_t kGuardMs = 1100;        // silence around the escape sequence
constexpr std::uint32_t kHangUpReplyMs = 2000;  // for ATH and for the end of an aborted dial

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The word must be followed by the end of the text, a blank, '/' or ':'. So "CONNECT/ARQ" and
// "+CME ERROR: 3" match their words, while "CONNECTED" does not.
bool StartsWithWord(std::string_view text, std::string_view word) {
    if (text.size() < word.size() || strncasecmp(text.data(), word.data(), word.size()) != 0) return false;
    return text.size() == word.size() || text[word.size()] == ' ' || text[word.size()] == '\t' ||
           text[word.size()] == '/' || text[word.size()] == ':';
}

bool Is(std::string_view text, std::string_view word) {
    return text.size() == word.size() && strncasecmp(text.data(), word.data(), word.size()) == 0;
}

int Remaining(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::uint32_t ConnectSpeedOf(std::string_view text) {
    std::uint64_t value = 0;
    bool digits = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits = true;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            // Checked after each digit, so value is at most 4294967295 before the next step, and
            // neither the times 10 above nor the times 1000 below can overflow 64 bits.
            if (value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
            continue;
        }
        if (!digits) {
            if (c == ' ' || c == '\t' || c == ':') continue;
            return 0;  // a word before any number ("CONNECT FAST")
        }
        if (c == '.') {
            // "28.8": thousands, with the first decimal as hundreds.
            const bool next = i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9';
            // "28.8" gives 28 * 1000 + 8 * 100 = 28800. Further decimals are not read, and "56."
            // gives 56000.
            value = value * 1000 + (next ? static_cast<std::uint64_t>(text[i + 1] - '0') * 100 : 0);
            return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
        }
        break;
    }
    return static_cast<std::uint32_t>(value);
}

const char* ModemReplyName(ModemReply reply) {
    switch (reply) {
        case ModemReply::None: return "";
        case ModemReply::Ok: return "OK";
        case ModemReply::Connect: return "CONNECT";
        case ModemReply::Busy: return "BUSY";
        case ModemReply::NoAnswer: return "NO ANSWER";
        case ModemReply::NoCarrier: return "NO CARRIER";
        case ModemReply::NoDialtone: return "NO DIALTONE";
        case ModemReply::Voice: return "VOICE";
        case ModemReply::Error: return "ERROR";
    }
    return "";
}

ModemReply ClassifyModemLine(std::string_view line, std::uint32_t* speed) {
    if (speed) *speed = 0;
    line = Trim(line);
    if (Is(line, "OK")) return ModemReply::Ok;
    if (StartsWithWord(line, "CONNECT")) {
        if (speed) *speed = ConnectSpeedOf(line.substr(7));
        return ModemReply::Connect;
    }
    if (Is(line, "BUSY")) return ModemReply::Busy;
    if (Is(line, "NO ANSWER")) return ModemReply::NoAnswer;
    if (Is(line, "NO CARRIER")) return ModemReply::NoCarrier;
    if (Is(line, "NO DIALTONE") || Is(line, "NO DIAL TONE")) return ModemReply::NoDialtone;
    if (Is(line, "VOICE")) return ModemReply::Voice;
    if (Is(line, "ERROR") || StartsWithWord(line, "+CME") || StartsWithWord(line, "DELAYED") ||
        StartsWithWord(line, "BLACKLISTED"))
        return ModemReply::Error;
    return ModemReply::None;
}

bool IsDialString(std::string_view number) {
    if (number.empty() || number.size() > 128) return false;
    for (const char c : number) {
        if (c >= '0' && c <= '9') continue;
        // strchr also finds the NUL that ends its list, so a NUL byte in the number has to be
        // turned away before the call.
        if (c != '\0' && std::strchr("*#+ABCDabcd,Ww@!PpTt -.()", c)) continue;
        return false;
    }
    return true;
}

std::uint32_t DialErrorOfModemReply(ModemReply reply) {
    switch (reply) {
        case ModemReply::Connect: return 0;
        case ModemReply::Busy: return 676;
        case ModemReply::Voice: return 677;
        case ModemReply::NoAnswer: return 678;
        case ModemReply::NoCarrier: return 679;
        case ModemReply::NoDialtone: return 680;
        default: return 692;
    }
}

// State is kept between calls, so "CONN" in one read and "ECT 9600\r" in the next make one line.
// The view given to the callback points into m_pending and is valid only during that call.
void ModemLineSplitter::Feed(std::string_view bytes, const LineFunction& line) {
    for (const char c : bytes) {
        if (c == '\r' || c == '\n') {
            if (!m_pending.empty() && !m_dropping) line(m_pending);
            m_pending.clear();
            m_dropping = false;
            continue;
        }
        if (m_dropping || c == '\0') continue;
        m_pending.push_back(c);
        // The 256th byte hands the line on at once. The rest is dropped up to the next CR or LF,
        // so an endless line cannot grow the buffer.
        if (m_pending.size() >= kMaxModemLine) {
            line(m_pending);
            m_pending.clear();
            m_dropping = true;
        }
    }
}

ModemDialogue::ModemDialogue(serial::Port& port, std::function<bool()> stop) : m_port(port), m_stop(std::move(stop)) {}

bool ModemDialogue::Send(std::string_view bytes) {
    std::size_t written = 0;
    return m_port.Write(bytes.data(), bytes.size(), kWriteTimeoutMs, &written, nullptr) == serial::Status::Ok;
}

ModemDialogue::Result ModemDialogue::WaitFinal(std::uint32_t timeoutMs, bool ignoreStop) {
    Result result;
    std::uint32_t carrierSpeed = 0;
    bool final = false;
    const ModemLineSplitter::LineFunction take = [&](std::string_view line) {
        // One read may carry several lines; those after the final reply must not replace the
        // result.
        if (final) return;
        std::uint32_t speed = 0;
        const ModemReply reply = ClassifyModemLine(line, &speed);
        if (reply == ModemReply::None) {
            // "CARRIER 28800" comes before CONNECT on some modems: the line speed if CONNECT has none.
            const std::string_view t = Trim(line);
            if (StartsWithWord(t, "CARRIER") && carrierSpeed == 0) carrierSpeed = ConnectSpeedOf(t.substr(7));
            return;
        }
        final = true;
        result.outcome = Outcome::Reply;
        result.reply = reply;
        // "CARRIER 28800" and then a bare "CONNECT" gives 28800; "CONNECT 115200" keeps its own
        // 115200.
        result.speed = speed ? speed : carrierSpeed;
    };
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!final) {
        if (!ignoreStop && m_stop && m_stop()) {
            result.outcome = Outcome::Stopped;
            return result;
        }
        const int left = Remaining(deadline);
        if (left == 0) {
            result.outcome = Outcome::TimedOut;
            return result;
        }
        char buffer[512];
        std::size_t count = 0;
        const serial::Status s =
            m_port.Read(buffer, sizeof buffer, static_cast<std::uint32_t>(left < static_cast<int>(kSliceMs) ? left : kSliceMs),
                        &count, nullptr);
        if (s == serial::Status::Ok) {
            m_splitter.Feed(std::string_view(buffer, count), take);
        } else if (s != serial::Status::TimedOut) {
            // A read that timed out only means a quiet slice, and the loop goes on; any other
            // failure ends the wait.
            result.outcome = Outcome::PortFailed;
            return result;
        }
    }
    return result;
}

ModemDialogue::Result ModemDialogue::Command(std::string_view command, std::uint32_t timeoutMs) {
    m_splitter.Clear();
    if (!Send(command)) return Result{Outcome::PortFailed, ModemReply::None, 0};
    return WaitFinal(timeoutMs, false);
}

ModemDialogue::Result ModemDialogue::Reset(std::uint32_t timeoutMs) {
    Result result = Command("AT\r", timeoutMs);
    if (result.outcome == Outcome::TimedOut) {
        // A modem in the middle of something: a lone CR ends it, then ask once more.
        Send("\r");
        result = Command("AT\r", timeoutMs);
    }
    if (result.outcome != Outcome::Reply || result.reply != ModemReply::Ok) return result;
    // Sent only after an OK. Verbose results are needed because ClassifyModemLine knows the words,
    // not the numeric codes.
    return Command("ATE0V1\r", timeoutMs);
}

ModemDialogue::Result ModemDialogue::Dial(std::string_view number, bool tone, std::uint32_t timeoutMs) {
    if (!IsDialString(number)) return Result{Outcome::Reply, ModemReply::Error, 0};
    std::string command = tone ? "ATDT" : "ATDP";
    command.append(number);
    command.push_back('\r');
    return Command(command, timeoutMs);
}

// The waits ignore the stop function because a hang-up may follow a stop, and a function that
// still says yes would end each wait at once. On the longest path the waits add up to at most 1000
// + 1100 + 1100 + 2000 = 5200 ms; two writes of up to 1000 ms each can come on top.
void ModemDialogue::HangUp(bool connected) {
    m_splitter.Clear();
    bool confirmed = false;
    if (m_port.SetDtr(false, nullptr) == serial::Status::Ok) {
        const Result r = WaitFinal(kDtrLowMs, true);
        confirmed = r.outcome == Outcome::Reply;
        // Raised again whether or not the modem answered, since a modem may take no commands while
        // DTR is low.
        m_port.SetDtr(true, nullptr);
    }
    if (confirmed) return;
    if (!connected) {
        // Any key ends a dial in progress.
        if (Send("\r")) WaitFinal(kHangUpReplyMs, true);
        return;
    }
    WaitFinal(kGuardMs, true);
    // Sent without a CR: the modem knows the escape by the silence before and after it, not by a
    // line end.
    if (!Send("+++")) return;
    WaitFinal(kGuardMs, true);
    m_splitter.Clear();
    if (Send("ATH\r")) WaitFinal(kHangUpReplyMs, true);
}

}  // namespace pf::ras
