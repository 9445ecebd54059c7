/*
 * Connects the diagnostics and the IPC layer to an optional library loaded at run time.
 * ZURDiagHookLoad looks up four entry points and stores them in atomic pointers; the forwarding
 * functions load their own pointer and return at once when it is null. Without the library, or
 * before the load, a forwarding call therefore costs one atomic read. The mutex covers just
 * loading and resetting, not the calls into the library.
 */
#include "conninfo/Zur/Source/Core/zurDiagHook.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "conninfo/Zur/Daemon/Win32/zurIPCProtocolWin32.h"
#include "conninfo/Zur/Source/Core/Win32/zurUtilsWin32.h"
#include "conninfo/Zur/Source/Core/zurDiag.h"
#include "platform/loader/trusted_library.h"

namespace {

std::mutex g_loadLock;
std::atomic<ZURVSAInitFunction> g_init{nullptr};
std::atomic<ZURVSAShutdownFunction> g_shutdown{nullptr};
std::atomic<ZURVSALogIPCFunction> g_logIPC{nullptr};
std::atomic<ZURVSADiagFunction> g_diag{nullptr};

// Null when the library does not export the name, which leaves that single hook switched off while
// the others work.
template <typename F>
F Entry(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

void ZURDiagHookLoad() {
    std::lock_guard<std::mutex> guard(g_loadLock);
    char path[ZUR_MAX_PATH] = {};
    if (ZURFailed(MakeStaticDataPath(path, ZURVSALibraryName, 0)) || !path[0]) return;
    // Code that runs in the host because a file is present: only from a place others cannot
    // change. A missing or refused library is skipped silently.
    void* library = pf::loader::LoadTrustedLibrary(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!library) return;
    g_init.store(Entry<ZURVSAInitFunction>(library, "ZURVSAInit"));
    g_shutdown.store(Entry<ZURVSAShutdownFunction>(library, "ZURVSAShutdown"));
    g_logIPC.store(Entry<ZURVSALogIPCFunction>(library, "ZURVSALogIPC"));
    g_diag.store(Entry<ZURVSADiagFunction>(library, "ZURVSADiag"));
    // Real-time diagnostics are switched on only when ZURVSAInit exists; its return value is
    // ignored. A second load calls it again.
    if (ZURVSAInitFunction init = g_init.load()) {
        const ZURVSAInitRecord record{sizeof(ZURVSAInitRecord), 0};
        init(&record);
        ZURDiagSetRealTime(1);
    }
}

void ZURDiagHookShutdown() {
    if (ZURVSAShutdownFunction shutdown = g_shutdown.load()) shutdown();
}

void ZURDiagHookLogIPC(ZURIPCProtocol* protocol, int sent, const void* header, std::uint32_t headerLength,
                       const void* payload, std::uint32_t payloadLength) {
    ZURVSALogIPCFunction logIPC = g_logIPC.load();
    if (!logIPC) return;
    // Header and payload arrive in separate buffers but the record carries one contiguous block:
    // 20 header bytes and 100 payload bytes give 120, with the payload at offset 20. The sum is
    // formed in size_t so that it cannot wrap at 32 bits on a 64-bit platform.
    std::vector<std::uint8_t> block(std::size_t{headerLength} + payloadLength);
    // A part of length 0 may come with a null pointer, which memcpy must not be given.
    if (headerLength) std::memcpy(block.data(), header, headerLength);
    if (payloadLength) std::memcpy(block.data() + headerLength, payload, payloadLength);
    ZURVSALogIPCRecord record{};
    record.size = sizeof record;
    record.direction = sent ? 1 : 0;
    record.daemonPid = protocol ? static_cast<std::uint32_t>(protocol->GetDaemonPid()) : 0;
    // Borrowed memory: the vector is freed when this function returns, so the library has to copy
    // what it wants to keep.
    record.block = block.data();
    record.length = static_cast<std::uint32_t>(block.size());
    logIPC(&record);
}

void ZURDiagHookDiag(const char* file, const char* function, int line, ZURResult code, std::uint32_t category,
                     const char* text) {
    ZURVSADiagFunction diag = g_diag.load();
    if (!diag) return;
    ZURVSADiagRecord record{};
    record.size = sizeof record;
    // Null texts become empty strings, so the library can read all three without a check.
    record.file = file ? file : "";
    record.function = function ? function : "";
    record.line = static_cast<std::uint32_t>(line);
    record.code = code;
    record.category = category;
    record.text = text ? text : "";
    diag(&record);
}

void ZURDiagHookResetForTest() {
    std::lock_guard<std::mutex> guard(g_loadLock);
    g_init.store(nullptr);
    g_shutdown.store(nullptr);
    g_logIPC.store(nullptr);
    g_diag.store(nullptr);
}
