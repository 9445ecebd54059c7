#pragma once
#include "oxaTypes.h"

class OXAMutex;

// The gate: true when a line of this kind is to be written. It then holds the log lock, which
// the one writer call that must follow on the same thread releases.
bool ShouldLog(const char* sourceFile, int line, std::uint32_t kind, OXAResult result, const void* object);

// The writer. Outside text is always an argument of "%s", never the format.
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

void OxaSetLogEnabled(int enabled);

// The process-wide log lock (tests look at it).
OXAMutex& OxaLogLock();

// A log call: the arguments are evaluated only when the line is written.
#define OXA_LOG_KIND(kind, result, ...)                                      \
    do {                                                                     \
        if (ShouldLog(__FILE__, __LINE__, (kind), (result), nullptr))        \
            LogMessage(__VA_ARGS__);                                         \
    } while (0)

#define OXA_WHISPER(...) OXA_LOG_KIND(OXADiagKind_Whisper, 0, __VA_ARGS__)
#define OXA_TRACE(...) OXA_LOG_KIND(OXADiagKind_Trace, 0, __VA_ARGS__)
#define OXA_WARNING(...) OXA_LOG_KIND(OXADiagKind_Warning, 0, __VA_ARGS__)
#define OXA_CRITICAL(...) OXA_LOG_KIND(OXADiagKind_Critical, 0, __VA_ARGS__)
#define OXA_ASSERTION(...) OXA_LOG_KIND(OXADiagKind_Assertion, 0, __VA_ARGS__)
#define OXA_NO_ENTRY(...) OXA_LOG_KIND(OXADiagKind_NoEntry, 0, __VA_ARGS__)
#define OXA_DIAG_DATA(...) OXA_LOG_KIND(OXADiagKind_DiagData, 0, __VA_ARGS__)
#define OXA_DIAG_RESULT(result, ...) OXA_LOG_KIND(OXADiagKind_DiagResult, (result), __VA_ARGS__)
