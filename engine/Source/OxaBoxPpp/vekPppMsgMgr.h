#pragma once
// The PPP layer's numbered diagnostic messages: internal faults and out-of-memory conditions.
// A message changes no state; the caller goes on with its own fallback.

#include <cstdint>

#include "oxaTypes.h"

enum PppMsgId : std::uint32_t {
    PPPMSG_TimerCreateFailed = 0x20000010,
    PPPMSG_NullOutStatus1 = 0x20000012,
    PPPMSG_NullOutStatus2 = 0x20000013,
    PPPMSG_L2StartNoL1Driver = 0x20000016,
    PPPMSG_L2StartImpossibleCase = 0x20000017,
    PPPMSG_L1DownAlreadyDown = 0x20000018,
    PPPMSG_NullPacketFromFrame = 0x2000001A,
    PPPMSG_UnknownEncapsulatedProtocol = 0x2000001B,
    PPPMSG_PhaseOutOfRange = 0x2000001C,
    PPPMSG_TldImpossible = 0x2000001D,
    PPPMSG_TlfImpossible = 0x2000001E,
    PPPMSG_TlsInTermination = 0x2000001F,
    PPPMSG_TlsImpossible = 0x20000020,
    PPPMSG_TluInTermination = 0x20000021,
    PPPMSG_TluImpossible = 0x20000022,
    PPPMSG_AdjustRxQImpossible1 = 0x20000023,
    PPPMSG_AdjustRxQImpossible2 = 0x20000024,
    PPPMSG_StopTimerNull = 0x20000025,
    PPPMSG_NoPktOrResendFrame = 0x20000026,        // text: function name
    PPPMSG_AckWithUnacceptable = 0x20000027,
    PPPMSG_NakRejWithAcceptable = 0x20000028,
    PPPMSG_RestartTimerStartFailed = 0x20000029,
    PPPMSG_UnexpectedTimer = 0x2000002A,
    PPPMSG_TooManyFcbLoops = 0x2000002D,
    PPPMSG_NullCfgOptionList = 0x2000002E,
    PPPMSG_LcpPktIdsMisuse = 0x2000002F,
    PPPMSG_DatalinkCheckNoData = 0x20000030,
    PPPMSG_PktStartWithoutFrame = 0x20000031,
    PPPMSG_CfgOptNoDriver = 0x20000032,
    PPPMSG_AuthDataTooSmall = 0x20000033,
    PPPMSG_AuthDataTooLong = 0x20000034,
    PPPMSG_MedSetBadLength = 0x20000035,
    PPPMSG_LcpNakValueImpossible = 0x20000036,
    PPPMSG_LcpMarkInvalidImpossible = 0x20000037,
    PPPMSG_IpcpMarkInvalidImpossible = 0x20000039,
    PPPMSG_IpcpBadOptionIndex = 0x2000003A,
    PPPMSG_IpcpNakValueImpossible = 0x2000003B,
    PPPMSG_GlobalTimerNotFound1 = 0x2000003C,
    PPPMSG_GlobalTimerNotFound2 = 0x2000003D,
    PPPMSG_BoxWriteSendFailed = 0x2000003F,
    PPPMSG_NullL3Driver = 0x20000040,
    PPPMSG_UnsupportedNakOption1 = 0x20000041,
    PPPMSG_NakWithPfc = 0x20000042,
    PPPMSG_NakWithAcfc = 0x20000043,
    PPPMSG_UnsupportedNakOption2 = 0x20000044,
    PPPMSG_ReopenWhileTerminating = 0x20000046,
    PPPMSG_NoProcAddress = 0x20000049,
    PPPMSG_ChapResponseTooLong = 0x2000004A,
    PPPMSG_ChapMessageTooLong = 0x2000004B,
    PPPMSG_ChapNameTooLong = 0x2000004C,
    PPPMSG_MedGetBadLength = 0x2000004D,
    PPPMSG_PacketToSendUpMismatch = 0x20000050,    // text: function name
    PPPMSG_UndefinedEvent = 0x40000002,            // number
    PPPMSG_UndefinedStateSet = 0x40000003,         // number
    PPPMSG_UndefinedPhaseSet = 0x40000004,         // number
    PPPMSG_UndefinedStateBefore = 0x40000005,      // number
    PPPMSG_IllegalTransition = 0x40000006,         // pair {event name, state name}
    PPPMSG_EventRingOverflow = 0x40000007,
    PPPMSG_CrossedConnection = 0x40000009,         // pair {event name, state name}
    PPPMSG_TxBadFcs = 0x4000000A,                  // text: queue name
    PPPMSG_FrameWithoutQueue = 0x4000000C,
    PPPMSG_NullFramePopped = 0x4000000D,
    PPPMSG_FcsFrameTooLarge = 0x4000000E,
    PPPMSG_BufferTooSmall = 0x4000000F,            // pair {first (twice), second}
    PPPMSG_OutOfMemory = 0x80000001,               // pair {function name, consequence}
};

// The parameter of the messages that take two texts.
struct PppMsgTextPair {
    const char* first;
    const char* second;
};

class CVekPppMsgMgr {
public:
    // The parameter is a number, a text, or the address of a PppMsgTextPair, by the id; every
    // other id takes none. Writes one Critical line "<type> <low 16 bits of id>: <message>".
    static void ReportError(std::uint32_t messageId, OxaInt parameter = 0);

    static void ReportError(std::uint32_t messageId, const char* text) {
        ReportError(messageId, reinterpret_cast<OxaInt>(text));
    }
    static void ReportError(std::uint32_t messageId, const char* first, const char* second) {
        const PppMsgTextPair pair{first, second};
        ReportError(messageId, reinterpret_cast<OxaInt>(&pair));
    }

    // The message text with its parameter filled in, as ReportError writes it (without head).
    static int FormatMessage(std::uint32_t messageId, OxaInt parameter, char* out, int size);

    // The number of ids in the table.
    static int MessageCount();
    static std::uint32_t MessageIdAt(int index);
};
