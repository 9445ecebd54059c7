/*
 * Walks the calling thread's stack and hands each frame to a callback as a ZURStackFrameInfo.
 * _DiagStackWalk starts the dump, ZURStackDump picks the symbolic or the frame-pointer walk, and
 * DiagOutputStackTrace writes the frames as trace lines. The symbolic walk rests on one libdwfl
 * session in Symbols, shared by the threads under its lock: ZURSymInit makes it and refreshes its
 * module list, and ZURSymCleanup ends it for good at exit. When the session cannot be had, the
 * walk follows saved frame pointers instead.
 */
#include "conninfo/Zur/Source/Core/Win32/zurStackDumpWin32.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <link.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "conninfo/Zur/Source/Core/zurDiag.h"
#include "platform/ipc/process.h"
#include "platform/loader/trusted_library.h"

namespace {

// The walker's own frame takes one of these places, so at most 63 frames reach the callback.
constexpr int kMaxSymbolicFrames = 64;
constexpr int kMaxRawFrames = 16;

std::uint32_t CurrentThread() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

// A null source gives an empty string, and a long one is cut to size - 1 characters with the
// closing zero kept.
void CopyCut(char* destination, std::size_t size, const char* source) {
    std::snprintf(destination, size, "%s", source ? source : "");
}

void Append(char* destination, std::size_t size, const char* text) {
    const std::size_t used = strnlen(destination, size);
    // There must be room for at least one more character besides the closing zero: with size 512
    // and 511 used, nothing is added.
    if (used + 1 < size) std::snprintf(destination + used, size - used, "%s", text ? text : "");
}

// The debug-information library and the process's modules as it sees them.
struct Symbols {
    // Guards the fields below; threads that dump at the same time would otherwise use the one
    // session together.
    std::mutex lock;
    // Set before the first attempt to load the library, so a failure is remembered and later dumps
    // don't search again.
    bool tried = false;
    // Keeps ZURSymInit from beginning a new session once the exit handler has ended the old one.
    bool cleaned = false;
    void* library = nullptr;
    // decltype only reads the declared types from the header, so these pointers need no link-time
    // dependency on the library.
    decltype(&dwfl_begin) begin = nullptr;
    decltype(&dwfl_end) end = nullptr;
    decltype(&dwfl_report_begin) reportBegin = nullptr;
    decltype(&dwfl_report_end) reportEnd = nullptr;
    decltype(&dwfl_linux_proc_report) procReport = nullptr;
    decltype(&dwfl_linux_proc_find_elf) findElf = nullptr;
    decltype(&dwfl_standard_find_debuginfo) findDebuginfo = nullptr;
    decltype(&dwfl_addrmodule) addrModule = nullptr;
    decltype(&dwfl_module_addrname) addrName = nullptr;
    decltype(&dwfl_module_getsrc) getSrc = nullptr;
    decltype(&dwfl_lineinfo) lineInfo = nullptr;
    // The session keeps pointing to this structure, so it must live as long as the session does.
    Dwfl_Callbacks callbacks {};
    std::string searchPath;
    // The library wants a pointer to a char pointer. This one points into searchPath's buffer, so
    // that string must not change once the session has begun.
    char* searchPathPointer = nullptr;
    Dwfl* dwfl = nullptr;
};

Symbols& TheSymbols() {
    static Symbols* s = new Symbols;  // never destroyed: a thread may dump while the process ends
    return *s;
}

std::atomic<bool> g_useSymbols{true};

template <typename F>
bool Find(void* library, const char* name, F* out) {
    *out = reinterpret_cast<F>(dlsym(library, name));
    return *out != nullptr;
}

// Under the symbols' lock: the modules of the process as they are now.
bool Report(Symbols& s) {
    if (!s.dwfl) return false;
    // Opens a new report: modules that procReport doesn't name again, such as unloaded libraries,
    // are dropped by reportEnd.
    s.reportBegin(s.dwfl);
    const int rc = s.procReport(s.dwfl, getpid());
    // reportEnd is called first in this test so that the report is closed even when procReport
    // failed.
    return s.reportEnd(s.dwfl, nullptr, nullptr) == 0 && rc == 0;
}

// Names that the start-up code of the other system gives in their decorated form.
const char* Replacement(const char* name) {
    static const struct {
        const char* from;
        const char* to;
    } kNames[] = {
        {"_WinMain@16", "WinMain(HINSTANCE,HINSTANCE,LPCTSTR,int)"},
        {"_main", "main(int,TCHAR * *)"},
        {"_mainCRTStartup", "mainCRTStartup()"},
        {"_wmain", "wmain(int,TCHAR * *,TCHAR * *)"},
        {"_wmainCRTStartup", "wmainCRTStartup()"},
    };
    for (const auto& n : kNames)
        if (std::strcmp(name, n.from) == 0) return n.to;
    // Null sends the caller on to the ordinary demangling.
    return nullptr;
}

// Fills file and text from the loaded segments alone, without the symbol session. Offset 0x1a30 in
// the second segment, loaded at 0x7f0000401000, gives "0002:00001a30, 0x7F0000402A30".
void Describe(std::uintptr_t address, ZURStackFrameInfo* info) {
    std::uint32_t section = 0;
    std::uintptr_t offset = 0;
    char module[256] = {};
    if (ZURAddressToSection(address, module, sizeof module, &section, &offset)) {
        CopyCut(info->fileName, sizeof info->fileName, module);
        std::snprintf(info->text, sizeof info->text, "%04x:%08" PRIxPTR ", 0x%08" PRIXPTR, section, offset, address);
    } else {
        CopyCut(info->fileName, sizeof info->fileName, "unknown");
        std::snprintf(info->text, sizeof info->text, "%08" PRIxPTR, address);
    }
}

// Reads a word of our own memory without faulting on an address that is not mapped.
bool ReadWord(std::uintptr_t address, std::uintptr_t* value) {
    iovec local{value, sizeof *value};
    iovec remote{reinterpret_cast<void*>(address), sizeof *value};
    // The system call returns an error for an unmapped address where a plain read would raise a
    // signal. A short read counts as a failure too.
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof *value);
}

// Relies on the usual frame layout: the caller's saved frame pointer at the frame address and the
// return address in the word above it. It must not be inlined, since __builtin_frame_address(0)
// has to mean its own frame.
__attribute__((noinline)) void RawWalk(ZURStackFrameCallback callback, void* context) {
    auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    unsigned count = 0;
    while (count < static_cast<unsigned>(kMaxRawFrames)) {
        std::uintptr_t next = 0;
        std::uintptr_t address = 0;
        if (!ReadWord(frame, &next) || !ReadWord(frame + sizeof(std::uintptr_t), &address) || address == 0) break;
        // The entry lives on this stack for one round, so a callback must copy what it wants to
        // keep.
        ZURStackFrameInfo info {};
        info.line = -1;
        info.context = context;
        Describe(address, &info);
        callback(&info);
        ++count;
        // The stack grows downwards, so a caller's frame must lie higher and be word-aligned.
        // Requiring each step to climb also rules out an endless loop: at frame 0x7000, a next of
        // 0x7000 or 0x6ff0 ends the walk. The test comes after the callback, so the current frame
        // is still reported.
        if (next % sizeof(std::uintptr_t) != 0 || next <= frame) break;
        frame = next;
    }
    // One closing entry follows the frames, even when there were none. Its first byte 0xFF marks
    // it as a summary, and its text is the frame count, such as "16".
    ZURStackFrameInfo summary {};
    summary.fileName[0] = static_cast<char>(0xFF);
    summary.line = -1;
    summary.context = context;
    std::snprintf(summary.text, sizeof summary.text, "%u", count);
    callback(&summary);
}

// Kept out of line so that entry 0 of the backtrace is this function and the loop can start at 1.
// Unlike RawWalk, it sends no summary entry.
__attribute__((noinline)) void SymbolicWalk(ZURStackFrameCallback callback, void* context) {
    void* frames[kMaxSymbolicFrames];
    const int n = backtrace(frames, kMaxSymbolicFrames);
    // The first frame is the walker's own.
    for (int i = 1; i < n; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        if (address == 0) break;
        ZURStackFrameInfo info {};
        info.line = -1;
        info.context = context;
        // This call must come first: it writes the text anew, and ZURSymGetFunction then appends
        // the name to it.
        ZURSymGetFileLine(address, &info);
        ZURSymGetFunction(address, nullptr, &info);
        callback(&info);
    }
}

}  // namespace

// Called for each symbolic dump. The library is loaded and the session begun just once, but the
// module list is reported again on every call, so libraries loaded since the last dump are seen.
// extraPath counts only in the call that sets the session up.
bool ZURSymInit(const char* extraPath) {
    Symbols& s = TheSymbols();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.cleaned) return false;
    if (!s.dwfl) {
        if (s.tried) return false;
        s.tried = true;
        const std::string path = pf::loader::FindLibrary("libdw.so.1");
        s.library = path.empty() ? nullptr : pf::loader::LoadTrustedLibrary(path, RTLD_NOW | RTLD_LOCAL);
        if (!s.library) return false;
        // All or nothing: if one function is missing no session is begun, and since tried is set,
        // later calls fail at once.
        if (!Find(s.library, "dwfl_begin", &s.begin) || !Find(s.library, "dwfl_end", &s.end) ||
            !Find(s.library, "dwfl_report_begin", &s.reportBegin) || !Find(s.library, "dwfl_report_end", &s.reportEnd) ||
            !Find(s.library, "dwfl_linux_proc_report", &s.procReport) ||
            !Find(s.library, "dwfl_linux_proc_find_elf", &s.findElf) ||
            !Find(s.library, "dwfl_standard_find_debuginfo", &s.findDebuginfo) ||
            !Find(s.library, "dwfl_addrmodule", &s.addrModule) || !Find(s.library, "dwfl_module_addrname", &s.addrName) ||
            !Find(s.library, "dwfl_module_getsrc", &s.getSrc) || !Find(s.library, "dwfl_lineinfo", &s.lineInfo))
            return false;
        // Separate debug files beside the modules, in .debug folders and under /usr/lib/debug,
        // then in the caller's folder.
        s.searchPath = ":.debug:/usr/lib/debug";
        if (extraPath && *extraPath) s.searchPath += std::string(":") + extraPath;
        s.searchPathPointer = s.searchPath.data();
        s.callbacks.find_elf = s.findElf;
        s.callbacks.find_debuginfo = s.findDebuginfo;
        s.callbacks.debuginfo_path = &s.searchPathPointer;
        s.dwfl = s.begin(&s.callbacks);
        if (!s.dwfl) return false;
        // Reached only when a session has just been made, so the handler is registered once.
        std::atexit(&ZURSymCleanup);
    }
    return Report(s);
}

// The library itself stays loaded; only the session ends. Later lookups find dwfl null and use
// their fallbacks, and a second call has nothing left to end.
void ZURSymCleanup() {
    Symbols& s = TheSymbols();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.dwfl) s.end(s.dwfl);
    s.dwfl = nullptr;
    s.cleaned = true;
}

// Searches the loadable segments of the modules for the one that holds the address. With a second
// segment at 0x401000, address 0x401a30 gives section 2 and offset 0xa30. Each output may be null;
// on failure none is written.
bool ZURAddressToSection(std::uintptr_t address, char* name, std::size_t size, std::uint32_t* section,
                         std::uintptr_t* offset) {
    struct Search {
        std::uintptr_t address;
        std::string module;
        std::uint32_t section = 0;
        std::uintptr_t offset = 0;
        bool found = false;
    } search{address, {}, 0, 0, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            std::uint32_t loadable = 0;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                ++loadable;
                const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                // The memory size exceeds the file size when a segment ends in zero-filled data,
                // and addresses there must be found too.
                const std::uintptr_t length = ph.p_memsz > ph.p_filesz ? ph.p_memsz : ph.p_filesz;
                // Comparing the difference avoids computing start + length, which could overflow
                // at the top of the address space.
                if (s->address >= start && s->address - start < length) {
                    s->module = info->dlpi_name ? info->dlpi_name : "";
                    s->section = loadable;
                    s->offset = s->address - start;
                    s->found = true;
                    // A value other than zero stops dl_iterate_phdr.
                    return 1;
                }
            }
            return 0;
        },
        &search);
    if (!search.found) return false;
    if (search.module.empty()) search.module = pf::ipc::SelfExecutablePath();  // the program itself
    if (name && size) CopyCut(name, size, search.module.c_str());
    if (section) *section = search.section;
    if (offset) *offset = search.offset;
    return true;
}

// The result tells only whether a source line was found. The text is written either way, and the
// file name falls back to the module's.
bool ZURSymGetFileLine(std::uintptr_t address, ZURStackFrameInfo* info) {
    if (!info) return false;
    char module[256] = {};
    std::uint32_t section = 0;
    std::uintptr_t offset = 0;
    if (ZURAddressToSection(address, module, sizeof module, &section, &offset) && module[0])
        CopyCut(info->fileName, sizeof info->fileName, module);
    bool found = false;
    {
        Symbols& s = TheSymbols();
        std::lock_guard<std::mutex> guard(s.lock);
        // A return address lies behind its call: the call's line is the one before it.
        if (s.dwfl && address > 0) {
            // A five-byte call at 0x1000 returns to 0x1005; looking up 0x1004 stays inside the
            // call, even when it is the function's last instruction.
            if (Dwfl_Module* m = s.addrModule(s.dwfl, address - 1)) {
                if (Dwfl_Line* line = s.getSrc(m, address - 1)) {
                    int lineNumber = 0;
                    if (const char* file = s.lineInfo(line, nullptr, &lineNumber, nullptr, nullptr, nullptr)) {
                        CopyCut(info->fileName, sizeof info->fileName, file);
                        info->line = lineNumber;
                        found = true;
                    }
                }
            }
        }
    }
    // When no module holds the address, section and offset are still zero and the text starts with
    // "0000:00000000".
    std::snprintf(info->text, sizeof info->text, "%04x:%08" PRIxPTR ", 0x%08" PRIXPTR, section, offset, address);
    return found;
}

bool ZURSymGetFunction(std::uintptr_t address, const std::uintptr_t* /*frameWords*/, ZURStackFrameInfo* info) {
    if (!info) return false;
    std::string name;
    {
        Symbols& s = TheSymbols();
        std::lock_guard<std::mutex> guard(s.lock);
        // The name is copied while the lock is held, because another thread's module refresh may
        // free the library's string afterwards.
        if (s.dwfl && address > 0)
            if (Dwfl_Module* m = s.addrModule(s.dwfl, address - 1))
                if (const char* symbol = s.addrName(m, address - 1)) name = symbol;
    }
    if (name.empty()) {
        // Works without the session, but dladdr knows only dynamic symbols, so a static function
        // gets no name of its own here.
        Dl_info dl {};
        if (dladdr(reinterpret_cast<void*>(address - 1), &dl) && dl.dli_sname) name = dl.dli_sname;
    }
    if (name.empty()) return false;
    Append(info->text, sizeof info->text, " : ");
    if (const char* replaced = Replacement(name.c_str())) {
        Append(info->text, sizeof info->text, replaced);
        return true;
    }
    // Arguments travel in registers on this machine: the name is shown without their values.
    int status = 0;
    // A name that isn't mangled, such as a plain C function's, makes this fail with a status other
    // than 0, and the name is then shown as it is. The result comes from malloc, hence the free
    // below.
    char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    char undecorated[512];
    CopyCut(undecorated, sizeof undecorated, status == 0 && demangled ? demangled : name.c_str());
    std::free(demangled);
    Append(info->text, sizeof info->text, undecorated);
    return true;
}

void ZURStackDump(std::uint32_t thread, ZURStackFrameCallback callback, void* context) {
    if (!callback) return;
    if (thread != 0 && thread != CurrentThread()) {
        ZURStackFrameInfo info {};
        info.line = -1;
        info.context = context;
        CopyCut(info.text, sizeof info.text, "Call stack info(thread=0x%X) failed.");
        callback(&info);
        return;
    }
    // The tests run from left to right, so below level 10, or with the switch off, the library is
    // not even loaded.
    if (ZURDiagGetLevel() >= 10 && g_useSymbols.load() && ZURSymInit(nullptr))
        SymbolicWalk(callback, context);
    else
        RawWalk(callback, context);
}

void DiagOutputStackTrace(ZURStackFrameInfo* info) {
    if (!info || !info->context) return;
    // The cast matters where char is signed: 0xFF would read as -1 and pass for a frame.
    if (static_cast<unsigned char>(info->fileName[0]) >= 0x80) return;  // the summary
    if (!info->fileName[0]) {
        CopyCut(info->fileName, sizeof info->fileName, "<unknown>");
        info->line = -1;
    }
    if (!ZURDiagIsEnabled(DiagTrace)) return;
    ZURDiagData record;
    ZURDiagFormat(&record, "[%d]  %s ", static_cast<int>(CurrentThread()), info->text);
    ZURDiagWrite(info->fileName, "DiagOutputStackTrace", info->line, 0, DiagTrace, record);
}

void _DiagStackWalk() {
    if (ZURDiagGetLevel() < 10) return;
    // Without DiagTrace lines the walk would show nothing: it is left out.
    if (!ZURDiagIsEnabled(DiagTrace)) return;
    std::uint32_t thread = CurrentThread();
    ZURDiagData record;
    ZURDiagFormat(&record, "*** Begin Stack Dump [%d] ***", static_cast<int>(thread));
    ZURDiagWrite("Stack Dump", "_DiagStackWalk", 0, 0, DiagTrace, record);
    // The id is the caller's own, so ZURStackDump walks and doesn't take its failure branch. The
    // context only has to be non-null, as DiagOutputStackTrace ignores entries without one.
    ZURStackDump(thread, &DiagOutputStackTrace, &thread);
    ZURDiagFormat(&record, "*** End Stack Dump [%d] ***", static_cast<int>(thread));
    ZURDiagWrite("Stack Dump", "_DiagStackWalk", 0, 0, DiagTrace, record);
}

// Takes effect at the next dump; a session already begun stays open.
void ZURStackDumpUseSymbolsForTest(bool use) { g_useSymbols.store(use); }
