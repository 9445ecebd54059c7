#include "oxaLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "oxaPlatform.h"
#include "oxaThreadCommon.h"
#include "platform/io/stdout.h"

namespace {

std::atomic<bool> g_enabled{true};

// The place of the current line, written by the gate under the log lock.
char g_baseName[260];
int g_line = 0;
std::uint32_t g_kind = 0;
OXAResult g_result = 0;

// Gates that let a line through on this thread and still wait for their writer.
thread_local int t_pendingLines = 0;

bool NeedsDebugKey(std::uint32_t kind) {
    return kind == OXADiagKind_Whisper || kind == OXADiagKind_DiagData ||
           (kind >= OXADiagKind_PPPClient && kind <= OXADiagKind_OXATestApp);
}

void RecordBaseName(const char* path) {
    const char* base = path ? path : "";
    if (const char* slash = std::strrchr(base, '/'))
        base = slash + 1;
    else if (const char* backslash = std::strrchr(base, '\\'))
        base = backslash + 1;
    std::snprintf(g_baseName, sizeof g_baseName, "%s", base);
    char* cut = std::strstr(g_baseName, ".cpp");
    if (!cut) cut = std::strstr(g_baseName, ".CPP");
    if (cut) *cut = '\0';
}

}  // namespace

OXAMutex& OxaLogLock() {
    // Made on first use, so that lines logged while other statics are constructed find it;
    // destroyed when the library is unloaded.
    static OXAMutex lock;
    return lock;
}

void OxaSetLogEnabled(int enabled) { g_enabled.store(enabled != 0, std::memory_order_relaxed); }

bool ShouldLog(const char* sourceFile, int line, std::uint32_t kind, OXAResult result, const void*) {
    if (!g_enabled.load(std::memory_order_relaxed)) return false;
    if (NeedsDebugKey(kind) && !OxaIsDebugKeyOn()) return false;
    OxaLogLock().Lock();
    ++t_pendingLines;
    g_line = line;
    g_kind = kind;
    g_result = result;
    RecordBaseName(sourceFile);
    return true;
}

void LogMessage(const char* format, ...) {
    // A writer without its gate has no lock to release and no place: it writes nothing.
    if (t_pendingLines == 0) return;

    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);

    char prefix[32] = "";
    char suffix[24] = "";
    switch (g_kind) {
        case OXADiagKind_Assertion: std::snprintf(prefix, sizeof prefix, "ASSERTION FAILED: "); break;
        case OXADiagKind_NoEntry: std::snprintf(prefix, sizeof prefix, "Crossed No-Entry zone: "); break;
        case OXADiagKind_PPPClient: std::snprintf(prefix, sizeof prefix, "%-10s => ", "PPP Client"); break;
        case OXADiagKind_PPPServer: std::snprintf(prefix, sizeof prefix, "%-10s => ", "PPP Server"); break;
        case OXADiagKind_DiagResult:
            if (g_result != 0)
                std::snprintf(suffix, sizeof suffix, " = 0x%.8lX", static_cast<unsigned long>(g_result));
            break;
        default: break;
    }

    if (g_kind == OXADiagKind_Log) {
        OxaDiscardLog(g_baseName, g_line, prefix, message, suffix);
    } else {
        char text[1024];
        int n = std::snprintf(text, sizeof text, "%16s (%4d): %s%s%s%c", g_baseName, g_line, prefix,
                              message, suffix, '\n');
        if (n > 0) {
            const std::size_t length = static_cast<std::size_t>(n) < sizeof text
                                           ? static_cast<std::size_t>(n)
                                           : sizeof text - 1;
            OxaDebugOutput("%s", text);
            pf::WriteStdoutNonBlocking(text, length);
        }
    }

    --t_pendingLines;
    OxaLogLock().Unlock();
}
