/*
 * Builds outgoing CAPI messages byte by byte, and turns received ones into typed objects whose
 * fields can be read and printed. A sender calls a request or response object's set(), which runs
 * begin(), a series of put calls and end() over one buffer and yields the message length. A
 * receiver passes raw bytes to CapiMsg::alloc(), which picks a class by command and subcommand;
 * its constructor walks the variable-length parameters with a chain of CapiStruct readers.
 * Received objects point into the caller's bytes, so those must outlive them. Text output uses a
 * size-then-fill protocol: a call with no buffer returns the size needed, and zero means the text
 * was written.
 */
#include "Capi/CapiMsg.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// One row of a lookup table. The text is a literal, so the pointers handed out by the lookups stay
// valid for the whole run and must not be freed.
struct CodeText {
    unsigned code;
    const char* text;
};

// Searched from the top; the closing row answers every code that is not listed.
const CodeText kInfoTexts[] = {
    {0x0000, "Request accepted"},
    {0x0001, "NCPI not supported by current protocol, NCPI ignored"},
    {0x0002, "Flags not supported by current protocol, flags ignored"},
    {0x0003, "Alert already sent by another application"},
    {0x1001, "Too many applications"},
    {0x1002, "Logical block size too small, must be at least 128 bytes"},
    {0x1003, "Buffer exceeds 64 kByte"},
    {0x1004, "Message buffer size too small, must be at least 1024 bytes"},
    {0x1005, "Max. number of logical connections not supported"},
    {0x1006, "Reserved"},
    {0x1007, "The message could not be accepted because of an internal busy condition"},
    {0x1008, "OS resource error (no memory ?)"},
    {0x1009, "COMMON-ISDN-API not installed"},
    {0x100A, "Controller does not support external equipment"},
    {0x100B, "Controller does only support external equipment"},
    {0x1101, "Illegal application number"},
    {0x1102, "Illegal command or subcommand, or message length less than 12 octets"},
    {0x1103, "The message could not be accepted because of a queue full condition"},
    {0x1104, "Queue is empty"},
    {0x1105, "Queue overflow, a message was lost"},
    {0x1106, "Unknown notification parameter"},
    {0x1107, "The message could not be accepted because of an internal busy condition"},
    {0x1108, "OS resource error (no memory ?)"},
    {0x1109, "COMMON-ISDN-API not installed"},
    {0x110A, "Controller does not support external equipment"},
    {0x110B, "Controller does only support external equipment"},
    {0x2001, "Message not supported in current state"},
    {0x2002, "Illegal Controller / PLCI / NCCI"},
    {0x2003, "No PLCI available"},
    {0x2004, "No NCCI available"},
    {0x2005, "No Listen resources available"},
    {0x2006, "No fax resources available (protocol T.30)"},
    {0x2007, "Illegal message parameter coding"},
    {0x2008, "No interconnection resources available"},
    {0x3001, "B1 protocol not supported"},
    {0x3002, "B2 protocol not supported"},
    {0x3003, "B3 protocol not supported"},
    {0x3004, "B1 protocol parameter not supported"},
    {0x3005, "B2 protocol parameter not supported"},
    {0x3006, "B3 protocol parameter not supported"},
    {0x3007, "B protocol combination not supported"},
    {0x3008, "NCPI not supported"},
    {0x3009, "CIP Value unknown"},
    {0x300A, "Flags not supported (reserved bits)"},
    {0x300B, "Facility not supported"},
    {0x300C, "Data length not supported by current protocol"},
    {0x300D, "Reset procedure not supported by current protocol"},
    {0x300E, "Supplementary service not supported"},
    {0x300F, "Request not allowed in this state"},
    {0x3010, "Another application got that call"},
    {0x3011, "Interconnection not supported"},
    {0xE001, "Function not implemented in this object"},
    {0xE002, "CAPI interface is used by another thread"},
    {0xE003, "invalid CAPI message type"},
    {0xE004, "invalid parameter"},
    {0xE005, "CAPI DLL or one of its functions not found"},
    {0xE006, "timeout while waiting for confirmation"},
    {0xE007, "CAPI has been released"},
    {0xE0FF, "internal error"},
    {0xFFFF, "Undefined CAPI error occurred"},
};
// Pins the row count, so a row added or lost by accident stops the build. Change the number
// together with the table, and keep the catch-all row last.
static_assert(sizeof kInfoTexts / sizeof kInfoTexts[0] == 60);

// Same shape as the info table, but for the reason codes of ended connections. The closing row is
// again the answer for unlisted codes.
const CodeText kReasonTexts[] = {
    {0x0000, "Normal clearing, no cause available"},
    {0x3301, "Protocol error, Layer 1 (interrupted line or B channel removed by signaling protocol)"},
    {0x3302, "Protocol error, Layer 2"},
    {0x3303, "Protocol error, Layer 3"},
    {0x3311, "Connecting not successful (remote station is no G3 fax device)"},
    {0x3312, "Connecting not successful (training error)"},
    {0x3313, "Disconnected before transfer (remote station does not support transfer mode, e.g. resolution)"},
    {0x3314, "Disconnected during transfer (remote abort)"},
    {0x3315, "Disconnected during transfer (remote procedure error, e.g. unsuccessful repetition of T.30 commands)"},
    {0x3316, "Disconnected during transfer (local tx data underrun)"},
    {0x3317, "Disconnected during transfer (local rx data overflow)"},
    {0x3318, "Disconnected during transfer (local abort)"},
    {0x3319, "Illegal parameter coding (e.g. SFF coding error)"},
    {0x3500, "Normal end of connection"},
    {0x3501, "Carrier lost"},
    {0x3502, "Error on negotiation, i.e. no modem with error correction at other end"},
    {0x3503, "No answer to protocol request"},
    {0x3504, "Remote modem only works in synchronous mode"},
    {0x3505, "Framing fails"},
    {0x3506, "Protocol negotiation fails"},
    {0x3507, "Other modem sends wrong protocol request"},
    {0x3508, "Sync information (data or flags) missing"},
    {0x3509, "Normal end of connection from the other modem"},
    {0x350A, "No answer from other modem"},
    {0x350B, "Protocol error"},
    {0x350C, "Error on compression"},
    {0x350D, "No connect (timeout or wrong modulation)"},
    {0x350E, "No protocol fall-back allowed"},
    {0x350F, "No modem or fax at requested number"},
    {0x3510, "Handshake error"},
    {0xFFFF, "Undefined CAPI error occurred"},
};
static_assert(sizeof kReasonTexts / sizeof kReasonTexts[0] == 31);

// The array is taken by reference so that N is deduced and the last row can be found without a
// separate count. An unlisted code such as 0x2FFF falls out of the loop and gets the text of row N
// - 1, so the result is never null.
template <std::size_t N>
const char* FindText(const CodeText (&table)[N], unsigned code) {
    for (const CodeText& row : table)
        if (row.code == code) return row.text;
    return table[N - 1].text;
}

// Indexed directly by the message type value, so the order here must follow the order of the
// CapiType values: requests, confirmations, indications, responses, with UNKNOWN at 0.
const char* const kMessageNames[] = {
    "UNKNOWN",
    "CONNECT_REQ", "DISCONNECT_REQ", "ALERT_REQ", "INFO_REQ", "CONNECT_B3_REQ", "DISCONNECT_B3_REQ",
    "DATA_B3_REQ", "RESET_B3_REQ", "LISTEN_REQ", "FACILITY_REQ", "SELECT_B_PROTOCOL_REQ", "MANUFACTURER_REQ",
    "CONNECT_CONF", "DISCONNECT_CONF", "ALERT_CONF", "INFO_CONF", "CONNECT_B3_CONF", "DISCONNECT_B3_CONF",
    "DATA_B3_CONF", "RESET_B3_CONF", "LISTEN_CONF", "FACILITY_CONF", "SELECT_B_PROTOCOL_CONF", "MANUFACTURER_CONF",
    "CONNECT_IND", "CONNECT_ACTIVE_IND", "DISCONNECT_IND", "INFO_IND", "CONNECT_B3_IND", "CONNECT_B3_ACTIVE_IND",
    "DISCONNECT_B3_IND", "DATA_B3_IND", "RESET_B3_IND", "FACILITY_IND", "MANUFACTURER_IND",
    "CONNECT_RESP", "CONNECT_ACTIVE_RESP", "DISCONNECT_RESP", "INFO_RESP", "CONNECT_B3_RESP",
    "CONNECT_B3_ACTIVE_RESP", "DISCONNECT_B3_RESP", "DATA_B3_RESP", "RESET_B3_RESP", "FACILITY_RESP",
    "MANUFACTURER_RESP",
};
// Catches a missing or surplus name, but not two names in the wrong order; that has to be checked
// by eye when a type is added.
static_assert(sizeof kMessageNames / sizeof kMessageNames[0] == CapiType_ManufacturerResp + 1);

// Replaces the system clock in trace texts when set; null means the real time is used. It is
// atomic because one thread may set it while another is formatting a trace.
std::atomic<std::time_t (*)()> g_traceClock{nullptr};

// Declared apart from its definition because the format attribute, which lets the compiler check
// arguments against the format string, is not accepted on a function definition.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
    // Short texts are formatted on the stack in one pass. Only a result of 256 characters or more
    // needs the second pass below.
    char small[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    // A negative count signals a formatting error, which comes back as an empty string.
    if (n < 0) return std::string();
    // The count excludes the terminator, so 255 characters still fit here, while 256 would have
    // been cut and goes on to the exact-size pass.
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    std::string text(static_cast<std::size_t>(n), '\0');
    // The first pass used up the argument list, so it has to be started again before it can be
    // read a second time.
    va_start(args, format);
    // The extra byte is for the terminator, which lands on the string's own closing null, so the
    // text keeps exactly n characters.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

// Assembles the value from single bytes, so neither alignment nor the byte order of the host
// matters: 34 12 gives 0x1234. Two readable bytes are required; no bound is checked here.
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Width of one dump line with its newline: hex columns 0 to 48, characters in columns 50 to 66,
// newline in column 67.
constexpr std::size_t kDumpLine = 68;

}  // namespace

// Maps a type value to its name. The range check guards the array access, so a negative or too
// large value gets a fixed text instead of reading outside the table.
const char* capiMessageName(int type) {
    if (type < 0 || type > CapiType_ManufacturerResp) return "unhandled/unknown";
    return kMessageNames[type];
}

// Drops everything above the low 16 bits before the search, so 0x12001 is looked up as 0x2001.
const char* capiInfoText(unsigned code) { return FindText(kInfoTexts, code & 0xFFFFu); }

const char* capiReasonText(unsigned code) { return FindText(kReasonTexts, code & 0xFFFFu); }

// Passing null restores the system clock. The setting is global and affects the traces of all
// messages.
void CapiSetTraceClockForTest(std::time_t (*clock)()) { g_traceClock.store(clock); }

// Writes 16 bytes per line as hex and as characters. Returns 0 when the dump was written,
// otherwise the buffer size it needs, leaving the buffer untouched. Call it first with a null
// buffer to learn the size.
std::uint32_t capiHexDump(const std::uint8_t* data, std::size_t length, char* buffer, std::uint32_t size) {
    const std::size_t lines = (length + 15) / 16;
    // 20 bytes make 2 lines, so 2 * 68 + 1 = 137 with the terminator. No data at all still needs 1
    // byte and yields an empty string.
    const std::size_t needed = lines * kDumpLine + 1;
    if (!buffer || size < needed) return static_cast<std::uint32_t>(needed);
    char* out = buffer;
    for (std::size_t line = 0; line < lines; ++line) {
        // The whole line starts as blanks, so the gaps between columns and the unused places of a
        // short last line need no further work.
        std::memset(out, ' ', kDumpLine);
        for (std::size_t i = 0; i < 16; ++i) {
            const std::size_t index = line * 16 + i;
            // Each byte takes three columns, with two extra blanks after the eighth: byte 7 is at
            // column 21, byte 8 at 26, byte 15 at 47. The character block has a one-column gap at
            // the same place.
            const std::size_t hexColumn = i < 8 ? i * 3 : 26 + (i - 8) * 3;
            const std::size_t charColumn = i < 8 ? 50 + i : 59 + (i - 8);
            if (index >= length) continue;
            static const char kHex[] = "0123456789ABCDEF";
            const std::uint8_t b = data[index];
            out[hexColumn] = kHex[b >> 4];
            out[hexColumn + 1] = kHex[b & 0x0F];
            // Only printable ASCII is shown as itself. Control characters, DEL and everything
            // above become a dot, so a byte such as a newline cannot break the layout.
            out[charColumn] = (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
        }
        out[kDumpLine - 1] = '\n';
        out += kDumpLine;
    }
    *out = '\0';
    return 0;
}

// ---- CapiStruct

CapiStruct::CapiStruct(const std::uint8_t* first, const std::uint8_t* end) : m_next(end) {
    // With nothing to read, the object keeps its defaults and next() is the end pointer. A chain
    // of readers can therefore run on past a truncated message: each later one starts at the end
    // and finds nothing too.
    if (!first || !end || first >= end) return;
    std::size_t header = 1;
    // The first byte is the content length, so 03 80 31 32 is a struct of three content bytes. The
    // value 0xFF is an escape: FF 2C 01 declares 300 bytes and the content starts after three
    // header bytes.
    std::size_t declared = first[0];
    if (declared == 0xFF) {
        if (end - first < 3) return;  // an escape without its 16-bit length
        declared = Le16(first + 1);
        header = 3;
    }
    const std::size_t available = static_cast<std::size_t>(end - first) - header;
    m_declared = declared;
    // Keeps only what is really there. If 10 bytes are declared and 4 remain, the usable length is
    // 4, while the declared length is kept separately.
    m_length = std::min(declared, available);
    m_content = first + header;
    // A struct that claims more than is left swallows the rest, since the position of anything
    // behind it can't be known. Otherwise the next struct starts right after the content, and an
    // empty one advances by its single length byte.
    m_next = declared <= available ? first + header + declared : end;
}

// Returns null for an index outside the usable content, including index 0 of an empty struct.
// Callers compare length() first and then dereference without testing for null.
const std::uint8_t* CapiStruct::content(std::size_t i) const {
    return m_content && i < m_length ? m_content + i : nullptr;
}

// ---- CapiMsg

CapiMsg::~CapiMsg() = default;

// The five getters read fixed header positions: length at 0, application at 2, command at 4,
// subcommand at 5, number at 6. They check no bounds, so m_raw must point to a full header.
// Received messages get this from the minimum-length test in alloc().
std::uint16_t CapiMsg::getTotalLength() const { return Le16(m_raw); }
std::uint16_t CapiMsg::getApplId() const { return Le16(m_raw + 2); }
std::uint8_t CapiMsg::getCommand() const { return m_raw[4]; }
std::uint8_t CapiMsg::getSubCommand() const { return m_raw[5]; }
std::uint16_t CapiMsg::getMessageNumber() const { return Le16(m_raw + 6); }

// Stamps application and message number, low byte first, into a raw message. Length, command and
// subcommand are left as they are, so this can be done after a builder has finished its message.
void CapiMsg::setHeader(std::uint8_t* raw, std::uint16_t applId, std::uint16_t messageNumber) {
    raw[2] = static_cast<std::uint8_t>(applId & 0xFF);
    raw[3] = static_cast<std::uint8_t>(applId >> 8);
    raw[6] = static_cast<std::uint8_t>(messageNumber & 0xFF);
    raw[7] = static_cast<std::uint8_t>(messageNumber >> 8);
}

// The trace dumps as many bytes as the message's own length field states.
std::size_t CapiMsg::dumpLength() const { return getTotalLength(); }

// Common end of the formatting methods. Returns 0 after copying, or the number of bytes needed
// including the terminator; in that case nothing is written, not even a shortened text. The text
// "ab" needs 3 bytes.
std::uint32_t CapiMsg::copyOut(const std::string& text, char* buffer, std::uint32_t size) {
    const std::size_t needed = text.size() + 1;
    if (!buffer || size < needed) return static_cast<std::uint32_t>(needed);
    std::memcpy(buffer, text.c_str(), needed);
    return 0;
}

// Default for messages without parameters worth naming: an empty text, for which a size query
// answers 1. traceText() then adds nothing between header and dump.
std::uint32_t CapiMsg::formatParameters(char* buffer, std::uint32_t size) { return copyOut(std::string(), buffer, size); }

// Puts the trace together in order: time and header fields, the parameter text of the concrete
// class, a hex dump and a closing rule. The parameter text comes from formatParameters(), so a
// class changes its trace by overriding that method.
std::string CapiMsg::traceText() {
    std::time_t now = 0;
    // The pointer is loaded once and then used, so a change by another thread between test and
    // call can't leave a null to be called.
    if (auto source = g_traceClock.load()) {
        now = source();
    } else {
        now = std::time(nullptr);
    }
    std::tm local{};
    // The reentrant form writes into a local struct instead of a shared static one, so traces can
    // be formatted on several threads.
    localtime_r(&now, &local);
    char date[16] = "";
    char time[16] = "";
    std::strftime(date, sizeof date, "%m/%d/%y", &local);
    std::strftime(time, sizeof time, "%H:%M:%S", &local);

    std::string text = Printf("Date: %s  Time: %s  Message: %s  #%4X\nCmd: %02X  Sub: %02X  Length: %4X  App: %4X\n",
                              date, time, capiMessageName(getType()), static_cast<unsigned>(getMessageNumber()),
                              static_cast<unsigned>(getCommand()), static_cast<unsigned>(getSubCommand()),
                              static_cast<unsigned>(getTotalLength()), static_cast<unsigned>(getApplId()));
    // First call asks for the size, second fills. The string is sized with room for the terminator
    // too.
    const std::uint32_t parameterSize = formatParameters(nullptr, 0);
    std::string parameters(parameterSize, '\0');
    if (parameterSize > 0 && formatParameters(parameters.data(), parameterSize) == 0)
        text.append(parameters.c_str());
    // Both appends of formatted parts go through c_str(), which stops at the terminator. Appending
    // the strings themselves would put a null byte in the middle of the trace and cut it short for
    // C readers.
    text.append("- - - - - - - - - - - - - - - Content - - - - - - - - - - - - - - -\n");
    const std::size_t length = dumpLength();
    const std::uint32_t dumpSize = capiHexDump(m_raw, length, nullptr, 0);
    std::string dump(dumpSize, '\0');
    capiHexDump(m_raw, length, dump.data(), dumpSize);
    text.append(dump.c_str());
    // 67 characters, the visible width of a dump line without its newline.
    text.append(67, '=');
    text.append("\n\n");
    return text;
}

// Builds the text anew on each call, so a size query and the following fill may carry different
// times. The size still agrees, because date and time have a fixed width of eight characters each.
std::uint32_t CapiMsg::format(char* buffer, std::uint32_t size) { return copyOut(traceText(), buffer, size); }

// ---- outgoing

void CapiOutMsg::initHeader(std::uint8_t command, std::uint8_t subCommand) {
    // Until a builder runs, the length covers the bare header; end() puts the real length in its
    // place. Command and subcommand are set once here and survive each later begin().
    m_raw[0] = static_cast<std::uint8_t>(CAPI_HEADER_LENGTH);
    m_raw[4] = command;
    m_raw[5] = subCommand;
}

// Hands out the object's own buffer, not a copy, so the pointer is good only as long as the object
// and its content changes with the next set().
unsigned CapiOutMsg::getRawMessage(std::uint8_t** raw) {
    if (raw) *raw = m_raw;
    return 0;
}

// Starts a new parameter area. Only the bytes behind the header are cleared, so command,
// application and message number stay and an object can be used for several messages in turn.
void CapiOutMsg::begin() {
    std::memset(m_raw + CAPI_HEADER_LENGTH, 0, m_size - CAPI_HEADER_LENGTH);
    m_position = CAPI_HEADER_LENGTH;
}

// All put methods end up here, which makes this the one bound check for writing. Bytes beyond the
// buffer are dropped, but the position goes on counting; end() brings it back to the buffer size.
void CapiOutMsg::putByte(std::uint8_t value) {
    if (m_position < m_size) m_raw[m_position] = value;
    ++m_position;
}

// Low byte first, as the message format demands on any host. The wider forms split their value the
// same way: putDword(0x00010203) writes 03 02 01 00.
void CapiOutMsg::putWord(std::uint16_t value) {
    putByte(static_cast<std::uint8_t>(value & 0xFF));
    putByte(static_cast<std::uint8_t>(value >> 8));
}

void CapiOutMsg::putDword(std::uint32_t value) {
    putWord(static_cast<std::uint16_t>(value & 0xFFFF));
    putWord(static_cast<std::uint16_t>(value >> 16));
}

void CapiOutMsg::putQword(std::uint64_t value) {
    putDword(static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
    putDword(static_cast<std::uint32_t>(value >> 32));
}

// With a length of 0 the pointer is not touched, so callers may pass a null text together with a
// zero count.
void CapiOutMsg::putBytes(const void* data, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < length; ++i) putByte(p[i]);
}

// Closes the message by writing its total length, header included, into the first two bytes and
// returning it. A DisconnectReq has 8 header bytes, 4 for the PLCI and 1 for an empty struct, so
// it starts with 0D 00.
std::uint16_t CapiOutMsg::end() {
    // The buffers hold the longest form each builder writes.
    const std::size_t length = std::min(m_position, m_size);
    m_raw[0] = static_cast<std::uint8_t>(length & 0xFF);
    m_raw[1] = static_cast<std::uint8_t>(length >> 8);
    return static_cast<std::uint16_t>(length);
}

namespace {
// Length of a number as it will be sent: 0 for null, and cut to CAPI_MAX_NUMBER without notice.
// The cut keeps each struct length within one byte; with the one or two type bytes added, it must
// stay below the 0xFF escape.
std::size_t NumberLength(const char* number) {
    return number ? std::min(std::strlen(number), CAPI_MAX_NUMBER) : 0;
}
}  // namespace

ConnectReq::ConnectReq() : CapiOutMsgBuffer(CAPI_CMD_CONNECT, CAPI_SUB_REQ) {}

// Writes the parameters in the fixed order of CONNECT_REQ. Fields are found by position alone, so
// an optional one that is not used must still be written as an empty struct. The unnamed int
// parameter has no influence on the message.
std::uint16_t ConnectReq::set(std::uint32_t controller, std::uint16_t cipValue, const char* calledNumber,
                              const char* callingNumber, int protocol, int, bool olderFormat) {
    begin();
    putDword(controller);
    putWord(cipValue);
    const std::size_t called = NumberLength(calledNumber);
    if (called > 0) {
        // One type byte goes before the digits and counts towards the length: "123" becomes 04 80
        // 31 32 33.
        putByte(static_cast<std::uint8_t>(called + 1));
        putByte(0x80);
        putBytes(calledNumber, called);
    } else {
        putEmptyStruct();
    }
    const std::size_t calling = NumberLength(callingNumber);
    if (calling > 0) {
        // A calling number has two bytes before its digits, the second for presentation and
        // screening: "123" becomes 05 00 81 31 32 33.
        putByte(static_cast<std::uint8_t>(calling + 2));
        putByte(0x00);
        putByte(0x81);
        putBytes(callingNumber, calling);
    } else {
        putEmptyStruct();
    }
    putEmptyStruct();  // called party subaddress
    putEmptyStruct();  // calling party subaddress
    // 0xFFFF stands for "no protocol chosen", because 0 is itself a valid B2 value.
    std::uint16_t b2 = 0xFFFF;
    switch (protocol) {
        case 2: b2 = 0; break;  // ISO 7776 (X.75 single link)
        case 3: b2 = 1; break;  // transparent: plain HDLC framing
        case 4: b2 = 9; break;  // V.120 asynchronous
        default: break;
    }
    if (b2 == 0xFFFF) {
        // For other protocol values the whole B protocol parameter is an empty struct, so the
        // message makes no selection of its own.
        putEmptyStruct();
    } else {
        // Three words and three empty configurations make 6 + 3 = 9 content bytes; the global
        // configuration adds one. The number must match the puts below, or the receiver would look
        // for the following parameters at the wrong place.
        putByte(olderFormat ? 9 : 10);
        putWord(0);   // B1: 64 kbit/s with HDLC framing
        putWord(b2);
        putWord(0);   // B3: transparent
        putEmptyStruct();  // B1 configuration
        putEmptyStruct();  // B2 configuration
        putEmptyStruct();  // B3 configuration
        if (!olderFormat) putEmptyStruct();  // global configuration
    }
    putEmptyStruct();  // bearer capability
    putEmptyStruct();  // low layer compatibility
    putEmptyStruct();  // high layer compatibility
    putEmptyStruct();  // additional info
    return end();
}

DisconnectReq::DisconnectReq() : CapiOutMsgBuffer(CAPI_CMD_DISCONNECT, CAPI_SUB_REQ) {}
std::uint16_t DisconnectReq::set(std::uint32_t plci) {
    begin();
    putDword(plci);
    putEmptyStruct();  // additional info
    return end();
}

AlertReq::AlertReq() : CapiOutMsgBuffer(CAPI_CMD_ALERT, CAPI_SUB_REQ) {}
std::uint16_t AlertReq::set(std::uint32_t plci) {
    begin();
    putDword(plci);
    putEmptyStruct();
    return end();
}

InfoReq::InfoReq() : CapiOutMsgBuffer(CAPI_CMD_INFO, CAPI_SUB_REQ) {}
// Sends further digits for a call, coded like the called number in ConnectReq. Without digits the
// number is an empty struct.
std::uint16_t InfoReq::set(std::uint32_t address, const char* calledNumber) {
    begin();
    putDword(address);
    const std::size_t called = NumberLength(calledNumber);
    if (called > 0) {
        putByte(static_cast<std::uint8_t>(called + 1));
        putByte(0x80);
        putBytes(calledNumber, called);
    } else {
        putEmptyStruct();
    }
    putEmptyStruct();  // additional info
    return end();
}

ConnectB3Req::ConnectB3Req() : CapiOutMsgBuffer(CAPI_CMD_CONNECT_B3, CAPI_SUB_REQ) {}
// Only protocol 1 gets connection parameters here; every other value sends an empty NCPI.
std::uint16_t ConnectB3Req::set(std::uint32_t plci, int protocol) {
    begin();
    putDword(plci);
    if (protocol == 1) {
        // Fax NCPI: rate, options, format, an empty station id and head line.
        putByte(8);
        putWord(0);
        putWord(0);
        putWord(0);
        putEmptyStruct();
        putEmptyStruct();
    } else {
        putEmptyStruct();
    }
    return end();
}

DisconnectB3Req::DisconnectB3Req() : CapiOutMsgBuffer(CAPI_CMD_DISCONNECT_B3, CAPI_SUB_REQ) {}
std::uint16_t DisconnectB3Req::set(std::uint32_t ncci) {
    begin();
    putDword(ncci);
    putEmptyStruct();  // NCPI
    return end();
}

DataB3Req::DataB3Req() : CapiOutMsgBuffer(CAPI_CMD_DATA_B3, CAPI_SUB_REQ) {}
// The message carries the address of the data, not the bytes. The block must therefore stay in
// place and unchanged until the receiver has finished with it, which CAPI reports by the
// confirmation with the same handle.
std::uint16_t DataB3Req::set(std::uint32_t ncci, const void* data, std::uint16_t length, std::uint16_t handle,
                             std::uint16_t flags) {
    begin();
    putDword(ncci);
    const auto pointer = reinterpret_cast<std::uintptr_t>(data);
    // A 64-bit address does not fit the 32-bit data field. That field is then 0 and the address
    // follows behind the flags, which makes the message 30 bytes long instead of 22. DataB3Ind
    // reads the same layout.
    if constexpr (sizeof(void*) > 4) {
        putDword(0);
    } else {
        putDword(static_cast<std::uint32_t>(pointer));
    }
    putWord(length);
    putWord(handle);
    putWord(flags);
    if constexpr (sizeof(void*) > 4) putQword(static_cast<std::uint64_t>(pointer));
    return end();
}
// Data messages give an empty trace text: a size query answers 1 and a fill writes just the
// terminator. The header and dump of traceText() are skipped altogether.
std::uint32_t DataB3Req::format(char* buffer, std::uint32_t size) { return copyOut(std::string(), buffer, size); }

ResetB3Req::ResetB3Req() : CapiOutMsgBuffer(CAPI_CMD_RESET_B3, CAPI_SUB_REQ) {}
std::uint16_t ResetB3Req::set(std::uint32_t ncci) {
    begin();
    putDword(ncci);
    putEmptyStruct();
    return end();
}

ListenReq::ListenReq() : CapiOutMsgBuffer(CAPI_CMD_LISTEN, CAPI_SUB_REQ) {}
// The zero second mask and the two empty structs complete the fixed layout, giving 4 * 4 + 2 = 18
// parameter bytes behind the header.
std::uint16_t ListenReq::set(std::uint32_t controller, std::uint32_t infoMask, std::uint32_t cipMask) {
    begin();
    putDword(controller);
    putDword(infoMask);
    putDword(cipMask);
    putDword(0);       // CIP mask 2
    putEmptyStruct();  // calling party number
    putEmptyStruct();  // calling party subaddress
    return end();
}

FacilityReq::FacilityReq() : CapiOutMsgBuffer(CAPI_CMD_FACILITY, CAPI_SUB_REQ) {}
// Builds a DTMF request. Digits are sent only for SendDigits; for any other request the digit
// count is 0 and the digits argument is ignored, so it may be null.
std::uint16_t FacilityReq::set(std::uint32_t address, int request, const char* digits, std::uint16_t toneDuration,
                               std::uint16_t gapDuration) {
    begin();
    putDword(address);
    putWord(1);  // DTMF
    const std::size_t count = request == SendDigits ? NumberLength(digits) : 0;
    // Three words and the digit count byte make 7, followed by the digits: "12#" gives 10. Digits
    // beyond CAPI_MAX_NUMBER are cut by NumberLength().
    putByte(static_cast<std::uint8_t>(7 + count));
    putWord(static_cast<std::uint16_t>(request));
    // A duration of 0 means "not given" and is replaced by 100, so a caller can't ask for a zero
    // length.
    putWord(toneDuration ? toneDuration : 100);
    putWord(gapDuration ? gapDuration : 100);
    putByte(static_cast<std::uint8_t>(count));
    putBytes(digits, count);
    return end();
}

SelectBProtocolReq::SelectBProtocolReq() : CapiOutMsgBuffer(CAPI_CMD_SELECT_B_PROTOCOL, CAPI_SUB_REQ) {}
// Switches an existing connection to B1 1, B2 1, B3 0, the same choice that ConnectResp sends when
// a call is answered.
std::uint16_t SelectBProtocolReq::setTransparent(std::uint32_t plci) {
    begin();
    putDword(plci);
    // Three words and four empty configurations: 6 + 4 = 10 content bytes.
    putByte(10);
    putWord(1);
    putWord(1);
    putWord(0);
    putEmptyStruct();
    putEmptyStruct();
    putEmptyStruct();
    putEmptyStruct();
    return end();
}
// Switches an existing connection to fax. Both texts may be null, which counts as empty; longer
// ones are cut without notice.
std::uint16_t SelectBProtocolReq::setFax(std::uint32_t plci, std::uint16_t resolution, std::uint16_t format,
                                         const char* stationId, const char* headLine) {
    // Station ids are 20 characters in T.30; head lines are kept short enough for one struct.
    const std::size_t station = std::min<std::size_t>(stationId ? std::strlen(stationId) : 0, 20);
    const std::size_t head = std::min<std::size_t>(headLine ? std::strlen(headLine) : 0, 100);
    // Resolution and format take 4 bytes, and each text has a length byte before it. A station id
    // of 12 and a head line of 30 characters give 4 + 1 + 12 + 1 + 30 = 48.
    const std::size_t b3Config = 4 + 1 + station + 1 + head;
    begin();
    putDword(plci);
    // Three protocol words, two empty configurations, the length byte of the B3 configuration, its
    // content and the empty global configuration. With the 48 from above this is 58; with both
    // texts at their limits it is 136, still within a one-byte length.
    putByte(static_cast<std::uint8_t>(6 + 1 + 1 + 1 + b3Config + 1));
    putWord(4);
    putWord(4);
    putWord(5);
    putEmptyStruct();  // B1 configuration
    putEmptyStruct();  // B2 configuration
    putByte(static_cast<std::uint8_t>(b3Config));
    putWord(resolution);
    putWord(format);
    putByte(static_cast<std::uint8_t>(station));
    putBytes(stationId, station);
    putByte(static_cast<std::uint8_t>(head));
    putBytes(headLine, head);
    putEmptyStruct();  // global configuration
    return end();
}

ConnectResp::ConnectResp() : CapiOutMsgBuffer(CAPI_CMD_CONNECT, CAPI_SUB_RESP) {}
// The B protocol is written whatever the value of reject, so the layout is the same for an
// accepted and a refused call.
std::uint16_t ConnectResp::set(std::uint32_t plci, std::uint16_t reject, const char* connectedNumber) {
    begin();
    putDword(plci);
    putWord(reject);
    putByte(10);  // B protocol: B1 1, B2 1, B3 0, empty configurations
    putWord(1);
    putWord(1);
    putWord(0);
    putEmptyStruct();
    putEmptyStruct();
    putEmptyStruct();
    putEmptyStruct();
    const std::size_t number = NumberLength(connectedNumber);
    if (number > 0) {
        // As with a calling number, two bytes come before the digits, so "123" is sent with a
        // length of 5.
        putByte(static_cast<std::uint8_t>(number + 2));
        putByte(0x80);
        putByte(0x01);
        putBytes(connectedNumber, number);
    } else {
        putEmptyStruct();
    }
    putEmptyStruct();  // connected subaddress
    putEmptyStruct();  // low layer compatibility
    putEmptyStruct();  // additional info
    return end();
}

ConnectB3Resp::ConnectB3Resp() : CapiOutMsgBuffer(CAPI_CMD_CONNECT_B3, CAPI_SUB_RESP) {}
std::uint16_t ConnectB3Resp::set(std::uint32_t ncci, std::uint16_t reject) {
    begin();
    putDword(ncci);
    putWord(reject);
    putEmptyStruct();  // NCPI
    return end();
}

DataB3Resp::DataB3Resp() : CapiOutMsgBuffer(CAPI_CMD_DATA_B3, CAPI_SUB_RESP) {}
// The handle must be the one from the DATA_B3_IND being answered, since it tells CAPI which data
// block may be used again.
std::uint16_t DataB3Resp::set(std::uint32_t ncci, std::uint16_t handle) {
    begin();
    putDword(ncci);
    putWord(handle);
    return end();
}
// Left out of the trace like the data request, by returning an empty text.
std::uint32_t DataB3Resp::format(char* buffer, std::uint32_t size) { return copyOut(std::string(), buffer, size); }

FacilityResp::FacilityResp() : CapiOutMsgBuffer(CAPI_CMD_FACILITY, CAPI_SUB_RESP) {}
std::uint16_t FacilityResp::set(std::uint32_t address, std::uint16_t selector) {
    begin();
    putDword(address);
    putWord(selector);
    putEmptyStruct();  // facility response parameter
    return end();
}

// ---- incoming

CapiInMsg::CapiInMsg(const std::uint8_t* raw, std::size_t length) : m_length(length), m_address(0) {
    // The received bytes are not copied. The cast is needed because the base class keeps one
    // pointer type for both directions; the reading code of this class does not write through it.
    m_raw = const_cast<std::uint8_t*>(raw);
    // Must come after m_raw is set, because dword() reads through it. Controller, PLCI or NCCI
    // sits here in every message, directly behind the header.
    m_address = dword(CAPI_HEADER_LENGTH);
}

// Gives out the caller's own receive buffer, so the pointer lives only as long as that buffer.
unsigned CapiInMsg::getRawMessage(std::uint8_t** raw) {
    if (raw) *raw = m_raw;
    return 0;
}

// A field that is not fully inside the message reads as 0, so constructors need no length test for
// fixed fields. In a 12-byte message word(12) is 0, which can't be told apart from a field that
// was sent as 0.
std::uint16_t CapiInMsg::word(std::size_t offset) const {
    return offset + 2 <= m_length ? Le16(m_raw + offset) : 0;
}

// Tests the full four bytes first. Without that, a message ending in the middle would give a value
// made of a real low half and a zero high half.
std::uint32_t CapiInMsg::dword(std::size_t offset) const {
    return offset + 4 <= m_length ? static_cast<std::uint32_t>(word(offset)) | static_cast<std::uint32_t>(word(offset + 2)) << 16
                                  : 0;
}

std::uint64_t CapiInMsg::qword(std::size_t offset) const {
    return offset + 8 <= m_length ? static_cast<std::uint64_t>(dword(offset)) | static_cast<std::uint64_t>(dword(offset + 4)) << 32
                                  : 0;
}

// An offset behind the message becomes its end, so a CapiStruct started there is simply absent and
// no pointer outside the buffer is formed.
const std::uint8_t* CapiInMsg::at(std::size_t offset) const { return m_raw + std::min(offset, m_length); }

// The offset is a parameter because the info word does not sit at the same place in all
// confirmations; DataB3Conf has its handle in front of it.
CapiConfMsg::CapiConfMsg(const std::uint8_t* raw, std::size_t length, std::size_t infoOffset)
    : CapiInMsg(raw, length), m_info(word(infoOffset)) {}

std::uint32_t CapiConfMsg::formatParameters(char* buffer, std::uint32_t size) {
    return copyOut(Printf("Info: %s (%04X/%5d)\n", capiInfoText(m_info), static_cast<unsigned>(m_info),
                          static_cast<int>(m_info)),
                   buffer, size);
}

// The handle comes directly behind the address and takes two bytes, which moves the info word to
// CAPI_MIN_MESSAGE_LENGTH + 2.
DataB3Conf::DataB3Conf(const std::uint8_t* raw, std::size_t length)
    : CapiConfMsg(raw, length, CAPI_MIN_MESSAGE_LENGTH + 2), m_handle(word(CAPI_MIN_MESSAGE_LENGTH)) {}

// Keeps confirmations of data out of the trace. The parameter text below is still there for a
// caller that asks for it directly.
std::uint32_t DataB3Conf::format(char* buffer, std::uint32_t size) { return copyOut(std::string(), buffer, size); }

std::uint32_t DataB3Conf::formatParameters(char* buffer, std::uint32_t size) {
    return copyOut(Printf("Info: %s (%04X/%5d)\nHandle: %04X/%5d\n", capiInfoText(m_info),
                          static_cast<unsigned>(m_info), static_cast<int>(m_info), static_cast<unsigned>(m_handle),
                          static_cast<int>(m_handle)),
                   buffer, size);
}

// Marks the text as present even when the length is 0, so an empty text that was received differs
// from one that was not sent. The bytes are copied, so the text does not depend on the message
// buffer.
void CapiText::assign(const std::uint8_t* data, std::size_t length) {
    m_text.assign(reinterpret_cast<const char*>(data), length);
    m_present = true;
}

namespace {

// Copies a compatibility element into a fixed-size store. Length tells how long the element was,
// up to 255, and stored how many bytes were kept, so length greater than stored means the tail was
// cut. An absent element leaves the target as it was.
void KeepCompatibility(const CapiStruct& s, CapiCompatibility* out) {
    if (!s.present()) return;
    out->length = static_cast<std::uint8_t>(std::min<std::size_t>(s.length(), 255));
    out->stored = static_cast<std::uint8_t>(std::min<std::size_t>(s.length(), sizeof out->content));
    // An empty struct has no content pointer to copy from, hence the test.
    if (out->stored) std::memcpy(out->content, s.content(), out->stored);
}

}  // namespace

// Each struct starts where the one before it ended, so they must be read in message order,
// including the subaddresses, which are only stepped over. In a truncated message the later
// structs come out absent and their fields keep their defaults.
ConnectInd::ConnectInd(const std::uint8_t* raw, std::size_t length) : CapiInMsg(raw, length), m_cip(word(12)) {
    const CapiStruct called(at(14), endOfMessage());
    // Content byte 0 is the number type, the digits follow: 03 80 31 32 gives "12". A struct
    // holding only the type byte leaves the number absent.
    if (called.length() >= 2) m_called.assign(called.content(1), called.length() - 1);
    const CapiStruct calling(called.next(), endOfMessage());
    // Here two bytes come before the digits, and the second is kept as the presentation value. 05
    // 00 81 31 32 33 gives 0x81 and "123". A caller who withholds the number may send just the two
    // bytes, which sets the presentation and leaves the number absent.
    if (calling.length() >= 2) m_presentation = *calling.content(1);
    if (calling.length() >= 3) m_calling.assign(calling.content(2), calling.length() - 2);
    const CapiStruct calledSubaddress(calling.next(), endOfMessage());
    const CapiStruct callingSubaddress(calledSubaddress.next(), endOfMessage());
    const CapiStruct bc(callingSubaddress.next(), endOfMessage());
    KeepCompatibility(bc, &m_bc);
    const CapiStruct llc(bc.next(), endOfMessage());
    KeepCompatibility(llc, &m_llc);
    const CapiStruct hlc(llc.next(), endOfMessage());
    KeepCompatibility(hlc, &m_hlc);
}

std::uint32_t ConnectInd::formatParameters(char* buffer, std::uint32_t size) {
    return copyOut(Printf("PLCI: %08X  CdN: %s  CgN: %s  PRS/SCR indicator: %02X/%3d\n", m_address,
                          m_called.orElse("-"), m_calling.orElse("-"), static_cast<unsigned>(m_presentation),
                          static_cast<int>(m_presentation)),
                   buffer, size);
}

// Content bytes 0 and 1 of the connected number are type and presentation, so digits need a length
// of at least 3. The subaddress is read only to find the low layer compatibility behind it.
ConnectActiveInd::ConnectActiveInd(const std::uint8_t* raw, std::size_t length) : CapiInMsg(raw, length) {
    const CapiStruct connected(at(12), endOfMessage());
    if (connected.length() >= 3) m_connected.assign(connected.content(2), connected.length() - 2);
    const CapiStruct subaddress(connected.next(), endOfMessage());
    const CapiStruct llc(subaddress.next(), endOfMessage());
    KeepCompatibility(llc, &m_llc);
}

std::uint32_t ConnectActiveInd::formatParameters(char* buffer, std::uint32_t size) {
    return copyOut(Printf("PLCI: %08X  CoN: %s\n", m_address, m_connected.orElse("-")), buffer, size);
}

DisconnectInd::DisconnectInd(const std::uint8_t* raw, std::size_t length) : CapiInMsg(raw, length), m_reason(word(12)) {}

// Prints the reason as a number only. The hex width is a minimum, so 0x3490 appears in full as
// 3490/13456.
std::uint32_t DisconnectInd::formatParameters(char* buffer, std::uint32_t size) {
    return copyOut(Printf("PLCI: %08X  Cause: %02X/%3d\n", m_address, static_cast<unsigned>(m_reason),
                          static_cast<int>(m_reason)),
                   buffer, size);
}

// The top bits of the info number decide how it is read. With bit 15 set, the low byte names a
// network event and the element is not used; below 0x4000 it names an information element whose
// content is in the struct. Numbers from 0x4000 to 0x7FFF and unlisted low bytes leave the kind at
// its default.
InfoInd::InfoInd(const std::uint8_t* raw, std::size_t length) : CapiInMsg(raw, length), m_infoNumber(word(12)) {
    const CapiStruct element(at(14), endOfMessage());
    if (m_infoNumber & 0x8000) {
        // The low byte is the event: 0x8001 is an alert and 0x800D a setup acknowledge.
        switch (m_infoNumber & 0xFF) {
            case 1: m_kind = KindAlert; break;
            case 2: m_kind = KindCallProceeding; break;
            case 3: m_kind = KindProgress; break;
            case 13: m_kind = KindSetupAcknowledge; break;
            default: break;
        }
    } else if (m_infoNumber < 0x4000) {
        switch (m_infoNumber & 0xFF) {
            case 0x1E: m_kind = KindProgressIndicator; break;
            case 0x70:
                m_kind = KindCalledNumber;
                // One type byte stands before the digits, as in the called number of ConnectInd.
                if (element.length() >= 2) m_number.assign(element.content(1), element.length() - 1);
                break;
            case 0x74:
                m_kind = KindRedirectingNumber;
                // Three bytes come before the digits here, and the low four bits of the third are
                // the reason. Content 00 80 8F 31 32 33 has 0x8F & 0x0F = 15, so the reason is
                // unconditional and the number "123". With fewer than three bytes the reason keeps
                // its default.
                if (element.length() >= 3) {
                    switch (*element.content(2) & 0x0F) {
                        case 1: m_reason = ReasonBusy; break;
                        case 2: m_reason = ReasonNoReply; break;
                        case 10: m_reason = ReasonDeflection; break;
                        case 15: m_reason = ReasonUnconditional; break;
                        default: m_reason = ReasonUnknown; break;
                    }
                }
                if (element.length() >= 4) m_number.assign(element.content(3), element.length() - 3);
                break;
            case 0x76:
                m_kind = KindRedirectionNumber;
                // This element has no reason byte, so its digits already begin at content byte 2.
                if (element.length() >= 3) m_number.assign(element.content(2), element.length() - 2);
                break;
            default: break;
        }
    }
}

// Returns null for a kind without a name, so a caller must test the result before printing it;
// formatParameters() puts "UNKNOWN" in its place.
const char* InfoInd::getKindName() const {
    switch (m_kind) {
        case KindAlert: return "ALERT";
        case KindCallProceeding: return "CALL_PROCEEDING";
        case KindProgress: return "PROGRESS";
        case KindSetupAcknowledge: return "SETUP_ACKNOWLEDGE";
        case KindCalledNumber: return "REC_CDN";
        case KindRedirectingNumber: return "REC_RGN";
        case KindRedirectionNumber: return "REC_RNN";
        case KindProgressIndicator: return "REC_PI";
        default: return nullptr;
    }
}

// Unlike getKindName(), this one has a text for every value and does not return null.
const char* InfoInd::getRedirectionReasonName() const {
    switch (m_reason) {
        case ReasonBusy: return "BUSY";
        case ReasonNoReply: return "NO_REPLY";
        case ReasonDeflection: return "DEFLECTION";
        case ReasonUnconditional: return "UNCONDITIONAL";
        default: return "UNKNOWN";
    }
}

// The line depends on the kind: numbers are printed only for the kinds whose element carries one,
// and the reason only for a redirecting number.
std::uint32_t InfoInd::formatParameters(char* buffer, std::uint32_t size) {
    const char* name = getKindName();
    if (!name) name = "UNKNOWN";
    std::string text;
    switch (m_kind) {
        case KindCalledNumber:
            text = Printf("Ctrl/PLCI: %08X  Type: %s  DDI: %s\n", m_address, name, m_number.orElse("UNKNOWN"));
            break;
        case KindRedirectingNumber:
            text = Printf("Ctrl/PLCI: %08X  Type: %s  Diverting: %s  Reason: %s (%X/%2d)\n", m_address, name,
                          m_number.orElse("UNKNOWN"), getRedirectionReasonName(), static_cast<unsigned>(m_reason),
                          m_reason);
            break;
        case KindRedirectionNumber:
            text = Printf("Ctrl/PLCI: %08X  Type: %s  Diverted: %s\n", m_address, name, m_number.orElse("UNKNOWN"));
            break;
        default: text = Printf("Ctrl/PLCI: %08X  Type: %s\n", m_address, name); break;
    }
    return copyOut(text, buffer, size);
}

std::uint32_t ConnectB3Ind::formatParameters(char* buffer, std::uint32_t size) {
    return copyOut(Printf("NCCI: %08X\n", m_address), buffer, size);
}

// For fax the NCPI holds four words, with the rate at 0 and the options at 2, and then the station
// id as a nested struct at 8. Each field has its own length test, so a shorter NCPI fills what it
// contains and leaves the rest at the defaults.
ConnectB3ActiveInd::ConnectB3ActiveInd(const std::uint8_t* raw, std::size_t length) : CapiInMsg(raw, length) {
    const CapiStruct ncpi(at(12), endOfMessage());
    if (ncpi.length() >= 2) m_rate = Le16(ncpi.content(0));
    if (ncpi.length() >= 4) m_options = Le16(ncpi.content(2));
    if (ncpi.length() > 8) {
        // The nested struct ends at the end of the NCPI, not of the message, so an id with too
        // large a length byte can't take in bytes that follow the NCPI.
        const CapiStruct id(ncpi.content(8), ncpi.content(0) + ncpi.length());
        static const std::uint8_t kNothing = 0;
        // An id of length 0 has no content pointer, so the address of a dummy byte is passed
        // instead. This way the id is recorded as present but empty.
        if (id.present()) m_receiveId.assign(id.length() ? id.content(0) : &kNothing, id.length());
    }
}

std::uint32_t ConnectB3ActiveInd::formatParameters(char* buffer, std::uint32_t size) {
    return copyOut(Printf("NCCI: %08X  Rate: %04X/%5d  Options: %04X/%5d  Id: %s\n", m_address,
                          static_cast<unsigned>(m_rate), static_cast<int>(m_rate), static_cast<unsigned>(m_options),
                          static_cast<int>(m_options), m_receiveId.orElse("")),
                   buffer, size);
}

// The page count is the fourth word of the NCPI, at bytes 6 and 7, so it is read only if at least
// 8 bytes are there.
DisconnectB3Ind::DisconnectB3Ind(const std::uint8_t* raw, std::size_t length)
    : CapiInMsg(raw, length), m_reason(word(12)) {
    const CapiStruct ncpi(at(14), endOfMessage());
    if (ncpi.length() >= 8) m_pages = Le16(ncpi.content(6));
}

std::uint32_t DisconnectB3Ind::formatParameters(char* buffer, std::uint32_t size) {
    return copyOut(Printf("NCCI: %08X  PageCount: %02X/%3d\nReason: %s (%02X/%3d)\n", m_address,
                          static_cast<unsigned>(m_pages), static_cast<int>(m_pages), capiReasonText(m_reason),
                          static_cast<unsigned>(m_reason), static_cast<int>(m_reason)),
                   buffer, size);
}

// The fixed fields behind the 32-bit data pointer are length at 16, handle at 18 and flags at 20,
// which ends the short form at 22 bytes. Only the address of the data is kept, so it must be used
// while the sender still holds the block.
DataB3Ind::DataB3Ind(const std::uint8_t* raw, std::size_t length)
    : CapiInMsg(raw, length), m_data(nullptr), m_dataLength(word(16)), m_handle(word(18)), m_flags(word(20)) {
    std::uint64_t pointer = dword(12);
    // A 64-bit system's library gives the pointer in the field behind the flags.
    if (length >= 30 && qword(22) != 0) pointer = qword(22);
    // On a 32-bit build an address has no upper half, so it is masked off before the conversion.
    if constexpr (sizeof(void*) < 8) pointer &= 0xFFFFFFFFu;
    m_data = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(pointer));
}

std::uint32_t DataB3Ind::format(char* buffer, std::uint32_t size) { return copyOut(std::string(), buffer, size); }

// Not reached through format(), which returns an empty text for this class; it serves callers that
// want the fields alone.
std::uint32_t DataB3Ind::formatParameters(char* buffer, std::uint32_t size) {
    return copyOut(Printf("NCCI: %08X  Data: %08llX  Len: %04X/%5d\nHandle: %04X/%5d  Flags: %4X/%5d\n", m_address,
                          static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(m_data)),
                          static_cast<unsigned>(m_dataLength), static_cast<int>(m_dataLength),
                          static_cast<unsigned>(m_handle), static_cast<int>(m_handle), static_cast<unsigned>(m_flags),
                          static_cast<int>(m_flags)),
                   buffer, size);
}

// The parameter is taken as digits only for selector 1, DTMF, where the content has no leading
// type bytes. For other selectors the digits stay absent and print as "-".
FacilityInd::FacilityInd(const std::uint8_t* raw, std::size_t length) : CapiInMsg(raw, length), m_selector(word(12)) {
    const CapiStruct parameter(at(14), endOfMessage());
    if (m_selector == 1 && parameter.length() > 0) m_digits.assign(parameter.content(0), parameter.length());
}

std::uint32_t FacilityInd::formatParameters(char* buffer, std::uint32_t size) {
    return copyOut(Printf("PLCI/NCCI/Ctrl: %08X  Selector: %2X  Digits: %s\n", m_address,
                          static_cast<unsigned>(m_selector), m_digits.orElse("-")),
                   buffer, size);
}

// ---- the factory

unsigned CapiMsg::alloc(const void* raw, CapiMsg** place) {
    // Variant for callers without a byte count: the message's own length field is taken as the
    // available size. The caller must be sure that so many bytes are readable, as the shortening
    // to the available size has no effect here.
    if (!raw) {
        if (place) *place = nullptr;
        return CAPI_ERR_INVALID_PARAMETER;
    }
    return alloc(raw, Le16(static_cast<const std::uint8_t*>(raw)), place);
}

// Creates the object that fits the message and returns 0, or returns an error code with *place set
// to null. The caller owns the object and must delete it, and has to keep the raw bytes for as
// long as it lives.
unsigned CapiMsg::alloc(const void* raw, std::size_t available, CapiMsg** place) {
    if (!place) return CAPI_ERR_INVALID_PARAMETER;
    *place = nullptr;
    if (!raw) return CAPI_ERR_INVALID_PARAMETER;
    const auto* p = static_cast<const std::uint8_t*>(raw);
    // Must come before any access to the bytes, as the length field, command and subcommand are
    // read without further tests.
    if (available < CAPI_MIN_MESSAGE_LENGTH) return CAPI_INFO_ILLEGAL_COMMAND;
    // The smaller of the two lengths counts: a message that declares 40 bytes when 30 are
    // available is read as 30 bytes, and fields behind that come out as 0 or absent.
    const std::size_t length = std::min<std::size_t>(Le16(p), available);
    // Tested again because the declared length may itself be too small although enough bytes are
    // available.
    if (length < CAPI_MIN_MESSAGE_LENGTH) return CAPI_INFO_ILLEGAL_COMMAND;
    const std::uint8_t command = p[4];
    const std::uint8_t sub = p[5];
    CapiMsg* made = nullptr;
    // The same command code occurs with several subcommands, so the direction has to be chosen
    // first. The constructors get the shortened length, not the declared one.
    if (sub == CAPI_SUB_CONF) {
        switch (command) {
            case CAPI_CMD_ALERT: made = new (std::nothrow) AlertConf(p, length); break;
            case CAPI_CMD_CONNECT: made = new (std::nothrow) ConnectConf(p, length); break;
            case CAPI_CMD_DISCONNECT: made = new (std::nothrow) DisconnectConf(p, length); break;
            case CAPI_CMD_LISTEN: made = new (std::nothrow) ListenConf(p, length); break;
            case CAPI_CMD_INFO: made = new (std::nothrow) InfoConf(p, length); break;
            case CAPI_CMD_SELECT_B_PROTOCOL: made = new (std::nothrow) SelectBProtocolConf(p, length); break;
            case CAPI_CMD_FACILITY: made = new (std::nothrow) FacilityConf(p, length); break;
            case CAPI_CMD_CONNECT_B3: made = new (std::nothrow) ConnectB3Conf(p, length); break;
            case CAPI_CMD_DISCONNECT_B3: made = new (std::nothrow) DisconnectB3Conf(p, length); break;
            case CAPI_CMD_DATA_B3: made = new (std::nothrow) DataB3Conf(p, length); break;
            case CAPI_CMD_RESET_B3: made = new (std::nothrow) ResetB3Conf(p, length); break;
            // Returning here leaves *place null, as it was set at the start, and nothing has been
            // allocated yet.
            default: return CAPI_INFO_ILLEGAL_COMMAND;
        }
    } else if (sub == CAPI_SUB_IND) {
        switch (command) {
            case CAPI_CMD_CONNECT: made = new (std::nothrow) ConnectInd(p, length); break;
            case CAPI_CMD_CONNECT_ACTIVE: made = new (std::nothrow) ConnectActiveInd(p, length); break;
            case CAPI_CMD_DISCONNECT: made = new (std::nothrow) DisconnectInd(p, length); break;
            case CAPI_CMD_INFO: made = new (std::nothrow) InfoInd(p, length); break;
            case CAPI_CMD_FACILITY: made = new (std::nothrow) FacilityInd(p, length); break;
            case CAPI_CMD_CONNECT_B3: made = new (std::nothrow) ConnectB3Ind(p, length); break;
            case CAPI_CMD_CONNECT_B3_ACTIVE: made = new (std::nothrow) ConnectB3ActiveInd(p, length); break;
            case CAPI_CMD_DISCONNECT_B3: made = new (std::nothrow) DisconnectB3Ind(p, length); break;
            case CAPI_CMD_DATA_B3: made = new (std::nothrow) DataB3Ind(p, length); break;
            case CAPI_CMD_RESET_B3: made = new (std::nothrow) ResetB3Ind(p, length); break;
            default: return CAPI_INFO_ILLEGAL_COMMAND;
        }
    } else {
        // Requests and responses are messages the application sends, so they are refused here like
        // unknown subcommands.
        return CAPI_INFO_ILLEGAL_COMMAND;
    }
    // The non-throwing new gives null when memory runs out, which is reported as an error code
    // instead of an exception.
    if (!made) return CAPI_ERR_INTERNAL;
    *place = made;
    return 0;
}
