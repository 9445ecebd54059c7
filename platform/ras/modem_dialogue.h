#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pf::serial {
class Port;
}

// The modem dialogue of a dial-up over a modem line: our own Hayes (AT command) conversation on
// the line's serial port, which brings the call up before pppd takes the line over, and hangs
// it up again after pppd has let go. The number reaches the modem only as the digits and dial
// modifiers of the dial alphabet: nothing a caller writes can end the dial command and start
// another.
namespace pf::ras {

// What one line of the modem's output means.
enum class ModemReply {
    None,        // an echo, RING, CARRIER, PROTOCOL and other information lines
    Ok,
    Connect,     // the call is up (speed in the line)
    Busy,
    NoAnswer,
    NoCarrier,
    NoDialtone,
    Voice,
    Error,       // ERROR, +CME ERROR, DELAYED, BLACKLISTED
};

// The reply's words, for logs ("OK", "NO CARRIER", ...; "" for None).
const char* ModemReplyName(ModemReply reply);

// Reads one output line (without its line end; blanks around it are ignored, case too).
// *speed receives the connection speed of a CONNECT line (0 when it names none).
ModemReply ClassifyModemLine(std::string_view line, std::uint32_t* speed);

// The speed in the text after CONNECT: its first number ("28.8" read as 28800; the first of
// "2400/1200"); 0 when there is none. Numbers above 4294967295 stop at it.
std::uint32_t ConnectSpeedOf(std::string_view text);

// True for a number made only of the dial alphabet: digits, * # + A-D, the modifiers , W @ ! P T
// and the blanks and separators modems ignore ( - . ( ) ); at most 128 characters.
bool IsDialString(std::string_view number);

// The dial-up error number a final reply of a dial stands for: 676 line busy, 677 voice, 678 no
// answer, 679 no carrier, 680 no dial tone, 692 any other failure; 0 for CONNECT.
std::uint32_t DialErrorOfModemReply(ModemReply reply);

// Cuts the modem's output into lines at CR and LF; empty lines are dropped, a line that grows
// past kMaxModemLine bytes is handed on cut to that length.
inline constexpr std::size_t kMaxModemLine = 256;
class ModemLineSplitter {
public:
    using LineFunction = std::function<void(std::string_view line)>;
    void Feed(std::string_view bytes, const LineFunction& line);
    void Clear() { m_pending.clear(); }

private:
    std::string m_pending;
    bool m_dropping = false;  // the rest of an over-long line
};

// The conversation on one open port. `stop` is looked at between reads (at least every 50 ms):
// when it says so, the step in progress ends with Stopped.
class ModemDialogue {
public:
    enum class Outcome { Reply, TimedOut, Stopped, PortFailed };
    struct Result {
        Outcome outcome = Outcome::TimedOut;
        ModemReply reply = ModemReply::None;  // the final reply, for Outcome::Reply
        std::uint32_t speed = 0;              // CONNECT's speed, else that of a CARRIER line
    };

    ModemDialogue(serial::Port& port, std::function<bool()> stop);

    // Sends a command (with its CR) and waits for OK, ERROR or another final reply.
    Result Command(std::string_view command, std::uint32_t timeoutMs);
    // Resets the modem's dialogue settings: "AT", then echo off and verbose results. A silent
    // modem is asked a second time.
    Result Reset(std::uint32_t timeoutMs);
    // Dials (tone or pulse) and waits for the call's result. A number outside the dial
    // alphabet is refused before anything is written (Reply with Error).
    Result Dial(std::string_view number, bool tone, std::uint32_t timeoutMs);
    // Hangs up: DTR low for a moment; a modem that does not answer that (it may ignore DTR)
    // gets the escape sequence and ATH. After a dial that did not connect a key press ends a
    // dial in progress instead. Bounded: a few seconds at most, also when stopped.
    void HangUp(bool connected);

private:
    Result WaitFinal(std::uint32_t timeoutMs, bool ignoreStop);
    bool Send(std::string_view bytes);

    serial::Port& m_port;
    std::function<bool()> m_stop;
    ModemLineSplitter m_splitter;
};

}  // namespace pf::ras
