#include "OxaBoxDARE/DAREObject.h"

#include <cstdarg>
#include <cstdio>

#include "oxaLog.h"
#include "oxaNames.h"

namespace {

// The named-object log lock and the place of the pending line. Taken before the engine's log
// lock, always in this order. Never destroyed: threads may log while the process ends.
OXAMutex& NamedLogLock() {
    static OXAMutex* lock = new OXAMutex;
    return *lock;
}
std::uint32_t g_kind = 0;
const char* g_sourceFile = "";
int g_line = 0;
OXAResult g_result = 0;

}  // namespace

DAREObject::DAREObject() = default;

DAREObject::~DAREObject() {
    if (GetOwner()) DARE_LOG(this, OXADiagKind_Critical, 0, "Did not call %s::Terminate().  Please fix this.", "DAREObject");
}

const char* DAREObject::GetClassName() const { return "DAREObject"; }

bool DAREObject::Initialize(DAREObjectOwner* owner) {
    if (owner) {
        if (GetOwner())
            DARE_LOG(this, OXADiagKind_Critical, 0, "%s::Initialize(): Called again without a prior call terminate!",
                     GetClassName());
        mOwner.store(owner, std::memory_order_release);
        mResult.store(OXAResult_NoError, std::memory_order_relaxed);
    }
    return IsOk();
}

bool DAREObject::Terminate() {
    OXAMutexLock guard(mLock);
    mResult.store(OXAResult_NoError, std::memory_order_relaxed);
    mOwner.store(nullptr, std::memory_order_release);
    return IsOk();
}

bool DAREObject::IsOk() const { return !OxaFailed(mResult.load(std::memory_order_relaxed)); }

void DAREObject::ShouldLog(std::uint32_t kind, const char* sourceFile, int line, OXAResult result) {
    NamedLogLock().Lock();
    g_kind = kind;
    g_sourceFile = sourceFile ? sourceFile : "";
    g_line = line;
    g_result = result;
}

void DAREObject::LogMessage(const DAREObject* object, const char* format, ...) {
    std::uint32_t kind = g_kind;
    char line[kMaxLine];
    int used = 0;
    DAREObjectOwner* owner = object ? object->GetOwner() : nullptr;
    if (owner) {
        const char* name = owner->GetName();
        used = std::snprintf(line, sizeof line, "[%.*s] => ", kMaxPrefixName, name ? name : "");
        if (kind == OXADiagKind_Whisper) kind = owner->GetDiagKind();
    } else {
        const char* name = object ? object->GetClassName() : "DAREObject";
        used = std::snprintf(line, sizeof line, "[uninitialized %.*s] => ", kMaxPrefixName, name ? name : "");
    }

    // The gate decides by the kind the line ends up with; nothing is formatted for a line that
    // is not written.
    if (::ShouldLog(g_sourceFile, g_line, kind, g_result, object)) {
        if (used < 0) used = 0;
        if (static_cast<std::size_t>(used) < sizeof line - 1) {
            va_list args;
            va_start(args, format);
            std::vsnprintf(line + used, sizeof line - static_cast<std::size_t>(used), format, args);
            va_end(args);
        }
        ::LogMessage("%s", line);
    }
    NamedLogLock().Unlock();
}
