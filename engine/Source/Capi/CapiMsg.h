#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// The COMMON-ISDN-API 2.0 messages of the engine. Outgoing messages (requests and responses)
// fill a raw buffer of their own through their setter; incoming messages (confirmations and
// indications) lie over the raw message the library delivered and are made by CapiMsg::alloc.
// Every message describes itself as trace text.
//
// Raw messages are little-endian: total length (16 bits), application id (16), command (8),
// subcommand (8), message number (16), then the parameters, the first of them the 32-bit
// controller, PLCI or NCCI address. Structures are a length byte and the content, or 0xFF, a
// 16-bit length and the content.
//
// Incoming messages are read within their own length only: a structure that claims more than
// the message holds ends with the message, and a field the message does not reach reads 0 or
// as absent.

// Type numbers (capiMessageName).
enum CapiMsgType : int {
    CapiType_Unknown = 0,
    CapiType_ConnectReq = 1,
    CapiType_DisconnectReq,
    CapiType_AlertReq,
    CapiType_InfoReq,
    CapiType_ConnectB3Req,
    CapiType_DisconnectB3Req,
    CapiType_DataB3Req,
    CapiType_ResetB3Req,
    CapiType_ListenReq,
    CapiType_FacilityReq,
    CapiType_SelectBProtocolReq,
    CapiType_ManufacturerReq,
    CapiType_ConnectConf = 13,
    CapiType_DisconnectConf,
    CapiType_AlertConf,
    CapiType_InfoConf,
    CapiType_ConnectB3Conf,
    CapiType_DisconnectB3Conf,
    CapiType_DataB3Conf,
    CapiType_ResetB3Conf,
    CapiType_ListenConf,
    CapiType_FacilityConf,
    CapiType_SelectBProtocolConf,
    CapiType_ManufacturerConf,
    CapiType_ConnectInd = 25,
    CapiType_ConnectActiveInd,
    CapiType_DisconnectInd,
    CapiType_InfoInd,
    CapiType_ConnectB3Ind,
    CapiType_ConnectB3ActiveInd,
    CapiType_DisconnectB3Ind,
    CapiType_DataB3Ind,
    CapiType_ResetB3Ind,
    CapiType_FacilityInd,
    CapiType_ManufacturerInd,
    CapiType_ConnectResp = 36,
    CapiType_ConnectActiveResp,
    CapiType_DisconnectResp,
    CapiType_InfoResp,
    CapiType_ConnectB3Resp,
    CapiType_ConnectB3ActiveResp,
    CapiType_DisconnectB3Resp,
    CapiType_DataB3Resp,
    CapiType_ResetB3Resp,
    CapiType_FacilityResp,
    CapiType_ManufacturerResp,
};

// Commands and subcommands.
inline constexpr std::uint8_t CAPI_CMD_ALERT = 0x01;
inline constexpr std::uint8_t CAPI_CMD_CONNECT = 0x02;
inline constexpr std::uint8_t CAPI_CMD_CONNECT_ACTIVE = 0x03;
inline constexpr std::uint8_t CAPI_CMD_DISCONNECT = 0x04;
inline constexpr std::uint8_t CAPI_CMD_LISTEN = 0x05;
inline constexpr std::uint8_t CAPI_CMD_INFO = 0x08;
inline constexpr std::uint8_t CAPI_CMD_SELECT_B_PROTOCOL = 0x41;
inline constexpr std::uint8_t CAPI_CMD_FACILITY = 0x80;
inline constexpr std::uint8_t CAPI_CMD_CONNECT_B3 = 0x82;
inline constexpr std::uint8_t CAPI_CMD_CONNECT_B3_ACTIVE = 0x83;
inline constexpr std::uint8_t CAPI_CMD_DISCONNECT_B3 = 0x84;
inline constexpr std::uint8_t CAPI_CMD_DATA_B3 = 0x86;
inline constexpr std::uint8_t CAPI_CMD_RESET_B3 = 0x87;
inline constexpr std::uint8_t CAPI_CMD_MANUFACTURER = 0xFF;
inline constexpr std::uint8_t CAPI_SUB_REQ = 0x80;
inline constexpr std::uint8_t CAPI_SUB_CONF = 0x81;
inline constexpr std::uint8_t CAPI_SUB_IND = 0x82;
inline constexpr std::uint8_t CAPI_SUB_RESP = 0x83;

// Codes of the message layer and the binding (capiInfoText has their texts).
inline constexpr unsigned CAPI_ERR_NOT_IMPLEMENTED = 0xE001;
inline constexpr unsigned CAPI_ERR_BUSY = 0xE002;
inline constexpr unsigned CAPI_ERR_INVALID_TYPE = 0xE003;
inline constexpr unsigned CAPI_ERR_INVALID_PARAMETER = 0xE004;
inline constexpr unsigned CAPI_ERR_NOT_FOUND = 0xE005;
inline constexpr unsigned CAPI_ERR_CONF_TIMEOUT = 0xE006;
inline constexpr unsigned CAPI_ERR_RELEASED = 0xE007;
inline constexpr unsigned CAPI_ERR_INTERNAL = 0xE0FF;
inline constexpr unsigned CAPI_INFO_ILLEGAL_COMMAND = 0x1102;
inline constexpr unsigned CAPI_INFO_QUEUE_EMPTY = 0x1104;
inline constexpr unsigned CAPI_INFO_NOT_INSTALLED = 0x1009;
inline constexpr unsigned CAPI_INFO_MSG_NOT_INSTALLED = 0x1109;
inline constexpr unsigned CAPI_INFO_ILLEGAL_CODING = 0x2007;

inline constexpr std::size_t CAPI_HEADER_LENGTH = 8;
inline constexpr std::size_t CAPI_MIN_MESSAGE_LENGTH = 12;  // header and address

const char* capiMessageName(int type);
// The information text of a 16-bit code; "Undefined CAPI error occurred" for an unknown one.
const char* capiInfoText(unsigned code);
// The text of a B3 disconnect reason.
const char* capiReasonText(unsigned code);

// Writes the 68-character lines of a hexadecimal dump of `length` bytes and a terminator into
// the buffer. Returns 0, or the size it needs (written nothing) when the buffer is absent or too
// small.
std::uint32_t capiHexDump(const std::uint8_t* data, std::size_t length, char* buffer, std::uint32_t size);

// Tests fix the clock of the trace header; none goes back to the system's.
void CapiSetTraceClockForTest(std::time_t (*clock)());

// One standard struct, read within the message: it never reaches past `end`.
class CapiStruct {
public:
    CapiStruct(const std::uint8_t* first, const std::uint8_t* end);

    // False when the struct's length does not lie within the message.
    bool present() const { return m_content != nullptr; }
    // The content length as far as it lies within the message.
    std::size_t length() const { return m_length; }
    // The length the struct gives.
    std::size_t declaredLength() const { return m_declared; }
    // Content byte i, or none past the content.
    const std::uint8_t* content(std::size_t i = 0) const;
    // The first byte after the struct (at most the end of the message).
    const std::uint8_t* next() const { return m_next; }

private:
    const std::uint8_t* m_content = nullptr;
    std::size_t m_length = 0;
    std::size_t m_declared = 0;
    const std::uint8_t* m_next;
};

// A compatibility element kept from an indication: its length and at most 16 content bytes.
struct CapiCompatibility {
    std::uint8_t length = 0;        // the element's content length (at most 255)
    std::uint8_t stored = 0;        // the content bytes kept: min(length, 16)
    std::uint8_t content[16] = {};
};

class CapiMsg {
public:
    virtual ~CapiMsg();
    CapiMsg(const CapiMsg&) = delete;
    CapiMsg& operator=(const CapiMsg&) = delete;

    // The raw message (an outgoing message's own buffer); 0.
    virtual unsigned getRawMessage(std::uint8_t** raw) = 0;
    virtual int getType() const = 0;
    // Writes the trace text and returns 0; with no buffer or one too small writes nothing and
    // returns the size it needs, terminator included.
    virtual std::uint32_t format(char* buffer, std::uint32_t size);
    // The same for the message's own parameter text.
    virtual std::uint32_t formatParameters(char* buffer, std::uint32_t size);

    std::uint16_t getTotalLength() const;
    std::uint16_t getApplId() const;
    std::uint8_t getCommand() const;
    std::uint8_t getSubCommand() const;
    std::uint16_t getMessageNumber() const;

    // The incoming message for a raw message of at least its total length: 0, 0xE004 without a
    // message, 0x1102 for a kind it does not know or a message shorter than 12 bytes (the place
    // stays empty then). The object lies over the raw message, which must outlive it.
    static unsigned alloc(const void* raw, CapiMsg** place);
    // The same for a raw message of which only `available` bytes may be read.
    static unsigned alloc(const void* raw, std::size_t available, CapiMsg** place);

    // Writes the application id and the message number into a raw message.
    static void setHeader(std::uint8_t* raw, std::uint16_t applId, std::uint16_t messageNumber);

protected:
    CapiMsg() = default;
    // The bytes the trace dumps: the message as far as it may be read.
    virtual std::size_t dumpLength() const;
    // The whole trace text (format copies it).
    std::string traceText();
    static std::uint32_t copyOut(const std::string& text, char* buffer, std::uint32_t size);

    std::uint8_t* m_raw = nullptr;
};

// ---- outgoing messages

class CapiOutMsg : public CapiMsg {
public:
    unsigned getRawMessage(std::uint8_t** raw) override;

protected:
    CapiOutMsg(std::uint8_t* buffer, std::size_t size) : m_size(size) { m_raw = buffer; }
    // Writes command and subcommand; the message is the bare header until its setter runs.
    void initHeader(std::uint8_t command, std::uint8_t subCommand);
    // Clears the parameters; writing starts behind the header.
    void begin();
    void putByte(std::uint8_t value);
    void putWord(std::uint16_t value);
    void putDword(std::uint32_t value);
    void putQword(std::uint64_t value);
    void putBytes(const void* data, std::size_t length);
    void putEmptyStruct() { putByte(0); }
    // Sets the total length to the write position and returns it.
    std::uint16_t end();

    std::size_t m_size;
    std::size_t m_position = CAPI_HEADER_LENGTH;
};

template <std::size_t N>
class CapiOutMsgBuffer : public CapiOutMsg {
protected:
    CapiOutMsgBuffer(std::uint8_t command, std::uint8_t subCommand) : CapiOutMsg(m_buffer, N) {
        initHeader(command, subCommand);
    }
    std::uint8_t m_buffer[N] = {};
};

// The longest number a builder writes into a struct.
inline constexpr std::size_t CAPI_MAX_NUMBER = 127;

class ConnectReq : public CapiOutMsgBuffer<320> {
public:
    ConnectReq();
    int getType() const override { return CapiType_ConnectReq; }
    // protocol: 2 X.75, 3 transparent HDLC, 4 V.120 (any other: an empty B protocol); olderFormat:
    // a B protocol without the global configuration.
    std::uint16_t set(std::uint32_t controller, std::uint16_t cipValue, const char* calledNumber,
                      const char* callingNumber, int protocol, int unused, bool olderFormat);
};

class DisconnectReq : public CapiOutMsgBuffer<16> {
public:
    DisconnectReq();
    int getType() const override { return CapiType_DisconnectReq; }
    std::uint16_t set(std::uint32_t plci);
};

class AlertReq : public CapiOutMsgBuffer<16> {
public:
    AlertReq();
    int getType() const override { return CapiType_AlertReq; }
    std::uint16_t set(std::uint32_t plci);
};

class InfoReq : public CapiOutMsgBuffer<160> {
public:
    InfoReq();
    int getType() const override { return CapiType_InfoReq; }
    std::uint16_t set(std::uint32_t address, const char* calledNumber);
};

class ConnectB3Req : public CapiOutMsgBuffer<32> {
public:
    ConnectB3Req();
    int getType() const override { return CapiType_ConnectB3Req; }
    // protocol 1 carries a fax NCPI; any other an empty one.
    std::uint16_t set(std::uint32_t plci, int protocol);
};

class DisconnectB3Req : public CapiOutMsgBuffer<16> {
public:
    DisconnectB3Req();
    int getType() const override { return CapiType_DisconnectB3Req; }
    std::uint16_t set(std::uint32_t ncci);
};

// On a 64-bit system the data pointer goes into the 64-bit field behind the flags (the 32-bit
// field is 0), so the message is 30 bytes long.
class DataB3Req : public CapiOutMsgBuffer<32> {
public:
    DataB3Req();
    int getType() const override { return CapiType_DataB3Req; }
    std::uint32_t format(char* buffer, std::uint32_t size) override;
    std::uint16_t set(std::uint32_t ncci, const void* data, std::uint16_t length, std::uint16_t handle,
                      std::uint16_t flags);
};

class ResetB3Req : public CapiOutMsgBuffer<16> {
public:
    ResetB3Req();
    int getType() const override { return CapiType_ResetB3Req; }
    std::uint16_t set(std::uint32_t ncci);
};

class ListenReq : public CapiOutMsgBuffer<32> {
public:
    ListenReq();
    int getType() const override { return CapiType_ListenReq; }
    std::uint16_t set(std::uint32_t controller, std::uint32_t infoMask, std::uint32_t cipMask);
};

class FacilityReq : public CapiOutMsgBuffer<192> {
public:
    enum DtmfRequest { StartListen = 1, StopListen = 2, SendDigits = 3 };
    FacilityReq();
    int getType() const override { return CapiType_FacilityReq; }
    // A DTMF request (selector 1); durations in milliseconds, 0 meaning 100.
    std::uint16_t set(std::uint32_t address, int request, const char* digits, std::uint16_t toneDuration = 0,
                      std::uint16_t gapDuration = 0);
};

class SelectBProtocolReq : public CapiOutMsgBuffer<192> {
public:
    SelectBProtocolReq();
    int getType() const override { return CapiType_SelectBProtocolReq; }
    // Transparent: B1 1, B2 1, B3 0.
    std::uint16_t setTransparent(std::uint32_t plci);
    // Fax group 3: B1 4, B2 4, B3 5 with a B3 configuration.
    std::uint16_t setFax(std::uint32_t plci, std::uint16_t resolution, std::uint16_t format, const char* stationId,
                         const char* headLine);
};

class ConnectResp : public CapiOutMsgBuffer<176> {
public:
    ConnectResp();
    int getType() const override { return CapiType_ConnectResp; }
    std::uint16_t set(std::uint32_t plci, std::uint16_t reject, const char* connectedNumber = nullptr);
};

// The responses that carry only their address.
template <std::uint8_t Command, int Type>
class CapiPlainResp : public CapiOutMsgBuffer<16> {
public:
    CapiPlainResp() : CapiOutMsgBuffer<16>(Command, CAPI_SUB_RESP) {}
    int getType() const override { return Type; }
    std::uint16_t set(std::uint32_t address) {
        begin();
        putDword(address);
        return end();
    }
};
using ConnectActiveResp = CapiPlainResp<CAPI_CMD_CONNECT_ACTIVE, CapiType_ConnectActiveResp>;
using DisconnectResp = CapiPlainResp<CAPI_CMD_DISCONNECT, CapiType_DisconnectResp>;
using InfoResp = CapiPlainResp<CAPI_CMD_INFO, CapiType_InfoResp>;
using ConnectB3ActiveResp = CapiPlainResp<CAPI_CMD_CONNECT_B3_ACTIVE, CapiType_ConnectB3ActiveResp>;
using DisconnectB3Resp = CapiPlainResp<CAPI_CMD_DISCONNECT_B3, CapiType_DisconnectB3Resp>;
using ResetB3Resp = CapiPlainResp<CAPI_CMD_RESET_B3, CapiType_ResetB3Resp>;

class ConnectB3Resp : public CapiOutMsgBuffer<16> {
public:
    ConnectB3Resp();
    int getType() const override { return CapiType_ConnectB3Resp; }
    std::uint16_t set(std::uint32_t ncci, std::uint16_t reject);
};

class DataB3Resp : public CapiOutMsgBuffer<16> {
public:
    DataB3Resp();
    int getType() const override { return CapiType_DataB3Resp; }
    std::uint32_t format(char* buffer, std::uint32_t size) override;
    std::uint16_t set(std::uint32_t ncci, std::uint16_t handle);
};

class FacilityResp : public CapiOutMsgBuffer<16> {
public:
    FacilityResp();
    int getType() const override { return CapiType_FacilityResp; }
    std::uint16_t set(std::uint32_t address, std::uint16_t selector);
};

// ---- incoming messages

class CapiInMsg : public CapiMsg {
public:
    unsigned getRawMessage(std::uint8_t** raw) override;
    // The controller, PLCI or NCCI.
    std::uint32_t getAddress() const { return m_address; }
    // The parameters behind the address.
    const std::uint8_t* getParameters() const { return m_raw + CAPI_MIN_MESSAGE_LENGTH; }

protected:
    CapiInMsg(const std::uint8_t* raw, std::size_t length);
    std::size_t dumpLength() const override { return m_length; }
    // Fixed fields at an offset of the message; 0 where the message does not reach.
    std::uint16_t word(std::size_t offset) const;
    std::uint32_t dword(std::size_t offset) const;
    std::uint64_t qword(std::size_t offset) const;
    const std::uint8_t* at(std::size_t offset) const;  // the end of the message past it
    const std::uint8_t* endOfMessage() const { return m_raw + m_length; }

    std::size_t m_length;  // the bytes of the message that may be read
    std::uint32_t m_address;
};

class CapiConfMsg : public CapiInMsg {
public:
    std::uint16_t getInfo() const { return m_info; }
    std::uint32_t formatParameters(char* buffer, std::uint32_t size) override;

protected:
    CapiConfMsg(const std::uint8_t* raw, std::size_t length, std::size_t infoOffset = CAPI_MIN_MESSAGE_LENGTH);
    std::uint16_t m_info;
};

template <int Type>
class CapiPlainConf : public CapiConfMsg {
public:
    CapiPlainConf(const std::uint8_t* raw, std::size_t length) : CapiConfMsg(raw, length) {}
    int getType() const override { return Type; }
};
using ConnectConf = CapiPlainConf<CapiType_ConnectConf>;
using DisconnectConf = CapiPlainConf<CapiType_DisconnectConf>;
using AlertConf = CapiPlainConf<CapiType_AlertConf>;
using InfoConf = CapiPlainConf<CapiType_InfoConf>;
using ConnectB3Conf = CapiPlainConf<CapiType_ConnectB3Conf>;
using DisconnectB3Conf = CapiPlainConf<CapiType_DisconnectB3Conf>;
using ResetB3Conf = CapiPlainConf<CapiType_ResetB3Conf>;
using ListenConf = CapiPlainConf<CapiType_ListenConf>;
using FacilityConf = CapiPlainConf<CapiType_FacilityConf>;
using SelectBProtocolConf = CapiPlainConf<CapiType_SelectBProtocolConf>;

class DataB3Conf : public CapiConfMsg {
public:
    DataB3Conf(const std::uint8_t* raw, std::size_t length);
    int getType() const override { return CapiType_DataB3Conf; }
    std::uint32_t format(char* buffer, std::uint32_t size) override;
    std::uint32_t formatParameters(char* buffer, std::uint32_t size) override;
    std::uint16_t getDataHandle() const { return m_handle; }

private:
    std::uint16_t m_handle;
};

// A text copied out of an indication, or none.
class CapiText {
public:
    void assign(const std::uint8_t* data, std::size_t length);
    bool present() const { return m_present; }
    const char* c_str() const { return m_present ? m_text.c_str() : nullptr; }
    // The text, or `absent` when there is none.
    const char* orElse(const char* absent) const { return m_present ? m_text.c_str() : absent; }

private:
    std::string m_text;
    bool m_present = false;
};

class ConnectInd : public CapiInMsg {
public:
    ConnectInd(const std::uint8_t* raw, std::size_t length);
    int getType() const override { return CapiType_ConnectInd; }
    std::uint32_t formatParameters(char* buffer, std::uint32_t size) override;
    std::uint32_t getPLCI() const { return m_address; }
    std::uint16_t getCIPValue() const { return m_cip; }
    const char* getCalledNumber() const { return m_called.c_str(); }
    const char* getCallingNumber() const { return m_calling.c_str(); }
    std::uint8_t getPresentationScreening() const { return m_presentation; }
    const CapiCompatibility& getBearerCapability() const { return m_bc; }
    const CapiCompatibility& getLowLayerCompatibility() const { return m_llc; }
    const CapiCompatibility& getHighLayerCompatibility() const { return m_hlc; }

private:
    std::uint16_t m_cip;
    CapiText m_called, m_calling;
    std::uint8_t m_presentation = 0;
    CapiCompatibility m_bc, m_llc, m_hlc;
};

class ConnectActiveInd : public CapiInMsg {
public:
    ConnectActiveInd(const std::uint8_t* raw, std::size_t length);
    int getType() const override { return CapiType_ConnectActiveInd; }
    std::uint32_t formatParameters(char* buffer, std::uint32_t size) override;
    std::uint32_t getPLCI() const { return m_address; }
    const char* getConnectedNumber() const { return m_connected.c_str(); }
    const CapiCompatibility& getLowLayerCompatibility() const { return m_llc; }

private:
    CapiText m_connected;
    CapiCompatibility m_llc;
};

class DisconnectInd : public CapiInMsg {
public:
    DisconnectInd(const std::uint8_t* raw, std::size_t length);
    int getType() const override { return CapiType_DisconnectInd; }
    std::uint32_t formatParameters(char* buffer, std::uint32_t size) override;
    std::uint32_t getPLCI() const { return m_address; }
    std::uint16_t getReason() const { return m_reason; }

private:
    std::uint16_t m_reason;
};

class InfoInd : public CapiInMsg {
public:
    // Kinds of info (0: none).
    enum Kind {
        KindNone = 0,
        KindAlert = 1,
        KindCallProceeding = 2,
        KindProgress = 3,
        KindSetupAcknowledge = 4,
        KindCalledNumber = 5,
        KindRedirectingNumber = 6,
        KindRedirectionNumber = 7,
        KindProgressIndicator = 8,
    };
    // Redirection reasons (0: unknown).
    enum Reason { ReasonUnknown = 0, ReasonBusy = 1, ReasonNoReply = 2, ReasonDeflection = 3, ReasonUnconditional = 4 };

    InfoInd(const std::uint8_t* raw, std::size_t length);
    int getType() const override { return CapiType_InfoInd; }
    std::uint32_t formatParameters(char* buffer, std::uint32_t size) override;
    std::uint16_t getInfoNumber() const { return m_infoNumber; }
    int getKind() const { return m_kind; }
    const char* getKindName() const;  // none for KindNone
    // The DDI, diverting or diverted number of kinds 5, 6 and 7.
    const char* getNumber() const { return m_number.c_str(); }
    int getRedirectionReason() const { return m_reason; }
    const char* getRedirectionReasonName() const;

private:
    std::uint16_t m_infoNumber;
    int m_kind = KindNone;
    CapiText m_number;
    int m_reason = ReasonUnknown;
};

class ConnectB3Ind : public CapiInMsg {
public:
    ConnectB3Ind(const std::uint8_t* raw, std::size_t length) : CapiInMsg(raw, length) {}
    int getType() const override { return CapiType_ConnectB3Ind; }
    std::uint32_t formatParameters(char* buffer, std::uint32_t size) override;
    std::uint32_t getNCCI() const { return m_address; }
};

class ConnectB3ActiveInd : public CapiInMsg {
public:
    ConnectB3ActiveInd(const std::uint8_t* raw, std::size_t length);
    int getType() const override { return CapiType_ConnectB3ActiveInd; }
    std::uint32_t formatParameters(char* buffer, std::uint32_t size) override;
    std::uint32_t getNCCI() const { return m_address; }
    std::uint16_t getRate() const { return m_rate; }
    std::uint16_t getOptions() const { return m_options; }
    const char* getReceiveId() const { return m_receiveId.c_str(); }

private:
    std::uint16_t m_rate = 0;
    std::uint16_t m_options = 0;
    CapiText m_receiveId;
};

class DisconnectB3Ind : public CapiInMsg {
public:
    DisconnectB3Ind(const std::uint8_t* raw, std::size_t length);
    int getType() const override { return CapiType_DisconnectB3Ind; }
    std::uint32_t formatParameters(char* buffer, std::uint32_t size) override;
    std::uint32_t getNCCI() const { return m_address; }
    std::uint16_t getReason() const { return m_reason; }
    std::uint16_t getPageCount() const { return m_pages; }

private:
    std::uint16_t m_reason;
    std::uint16_t m_pages = 0;
};

class DataB3Ind : public CapiInMsg {
public:
    DataB3Ind(const std::uint8_t* raw, std::size_t length);
    int getType() const override { return CapiType_DataB3Ind; }
    std::uint32_t format(char* buffer, std::uint32_t size) override;
    std::uint32_t formatParameters(char* buffer, std::uint32_t size) override;
    std::uint32_t getNCCI() const { return m_address; }
    // The data in the library's buffer (none when the message names none).
    const std::uint8_t* getData() const { return m_data; }
    std::uint16_t getDataLength() const { return m_data ? m_dataLength : 0; }
    std::uint16_t getDataHandle() const { return m_handle; }
    std::uint16_t getFlags() const { return m_flags; }

private:
    const std::uint8_t* m_data;
    std::uint16_t m_dataLength;
    std::uint16_t m_handle;
    std::uint16_t m_flags;
};

class ResetB3Ind : public CapiInMsg {
public:
    ResetB3Ind(const std::uint8_t* raw, std::size_t length) : CapiInMsg(raw, length) {}
    int getType() const override { return CapiType_ResetB3Ind; }
    std::uint32_t getNCCI() const { return m_address; }
};

class FacilityInd : public CapiInMsg {
public:
    FacilityInd(const std::uint8_t* raw, std::size_t length);
    int getType() const override { return CapiType_FacilityInd; }
    std::uint32_t formatParameters(char* buffer, std::uint32_t size) override;
    std::uint16_t getSelector() const { return m_selector; }
    // The DTMF digits of selector 1.
    const char* getDigits() const { return m_digits.c_str(); }

private:
    std::uint16_t m_selector;
    CapiText m_digits;
};
