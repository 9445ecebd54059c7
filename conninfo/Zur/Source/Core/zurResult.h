#pragma once
#include <cstdint>

// Result codes, diagnostic categories, the log call and the result reporter of the
// connectivity-services client. Every operation returns a ZURResult: 0 is success, a failure has
// bit 31 set. A failure is reported by returning it through ZUR_REPORT, which logs it when the
// diagnostics want it.

using ZURResult = std::uint32_t;

inline constexpr ZURResult ZURResult_NoError = 0x00000000;
inline constexpr ZURResult ZURResult_GeneralError = 0x90000000;
inline constexpr ZURResult ZURResult_UnknownProperty = 0x90000001;
inline constexpr ZURResult ZURResult_PropertyTypeMismatch = 0x90000002;
inline constexpr ZURResult ZURResult_InvalidIndex = 0x90000003;
inline constexpr ZURResult ZURResult_InvalidObject = 0x90000004;
inline constexpr ZURResult ZURResult_ObjectBusy = 0x90000006;
inline constexpr ZURResult ZURResult_PropertyNotGettable = 0x90000007;
inline constexpr ZURResult ZURResult_PropertyNotSettable = 0x90000008;
inline constexpr ZURResult ZURResult_ItemNotFound = 0x90000009;
inline constexpr ZURResult ZURResult_InvalidConfiguration = 0x9000000B;
inline constexpr ZURResult ZURResult_OutOfMemory = 0x9000000C;
inline constexpr ZURResult ZURResult_AsyncNotPossible = 0x9000000D;
inline constexpr ZURResult ZURResult_OperationCancelled = 0x9000000F;
inline constexpr ZURResult ZURResult_DaemonUnavailable = 0x90000011;
inline constexpr ZURResult ZURResult_EventTimeout = 0x90000012;
inline constexpr ZURResult ZURResult_Timeout = 0x90000013;
inline constexpr ZURResult ZURResult_ClientCrash = 0x90000019;
inline constexpr ZURResult ZURResult_InvalidSemaphore = 0x9000001B;
inline constexpr ZURResult ZURResult_NoCommandList = 0x9000001D;
inline constexpr ZURResult ZURResult_NotHandled = 0x90003FFF;
inline constexpr ZURResult ZURResult_ADCondiutDescBadCommand = 0x8100840A;
inline constexpr ZURResult ZURResult_ADNoConduitDescriptor = 0x81008413;
inline constexpr ZURResult ZURResult_NoStub = 0x81008D01;

inline bool ZURFailed(ZURResult r) { return (r & 0x80000000u) != 0; }

// The name of a code of the table above, or "<Unknown>".
const char* ZURResultName(ZURResult r);

// Diagnostic categories.
inline constexpr std::uint32_t DiagWhisper = 0;
inline constexpr std::uint32_t DiagTrace = 1;
inline constexpr std::uint32_t DiagWarning = 2;
inline constexpr std::uint32_t DiagCritical = 3;
inline constexpr std::uint32_t DiagAssert = 4;
inline constexpr std::uint32_t DiagNoEntry = 5;
inline constexpr std::uint32_t DiagLog = 6;
inline constexpr std::uint32_t DiagData = 7;
inline constexpr std::uint32_t DiagResult = 8;
inline constexpr std::uint32_t DiagFull = 9;
inline constexpr std::uint32_t DiagTime = 10;

const char* ZURDiagCategoryName(std::uint32_t category);

// The data record of one line: the message text lies in the second half.
struct ZURDiagData {
    char head[1024];
    char text[1024];
};

bool ZURDiagIsEnabled(std::uint32_t category);
void ZURDiagFormat(ZURDiagData* record, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ZURDiagWrite(const char* file, const char* function, int line, ZURResult code,
                  std::uint32_t category, const ZURDiagData& record);

// The reporter: returns result unchanged; logs it when level passes the threshold.
ZURResult ImpZURResultCode(int level, ZURResult result, const char* name, const char* message,
                           const char* file, int line);

#define ZUR_REPORT(code, message) ImpZURResultCode(1, (code), #code, (message), __FILE__, __LINE__)
#define ZUR_REPORT_LEVEL(level, code, message) \
    ImpZURResultCode((level), (code), #code, (message), __FILE__, __LINE__)

#define ZURLOG_CODE(category, function, code, ...)                                   \
    do {                                                                             \
        if (ZURDiagIsEnabled(category)) {                                            \
            ZURDiagData zurRecord_;                                                  \
            ZURDiagFormat(&zurRecord_, __VA_ARGS__);                                 \
            ZURDiagWrite(__FILE__, (function), __LINE__, (code), (category), zurRecord_); \
        }                                                                            \
    } while (0)
#define ZURLOG(category, function, ...) ZURLOG_CODE(category, function, 0, __VA_ARGS__)
