/*
 * Loads a CAPI 2.0 library with dlopen, looks up its entry points by their Linux names and calls
 * them with Windows-style arguments. Load gives a Library with nothing bound; Bind then fills one
 * slot of m_entries at a time, and a call that finds its slot empty answers kInfoNotInstalled. One
 * mutex shared by all Library objects guards loading, binding, unloading and the calls into the
 * library, except the wait itself. Failures to load, bind or unload leave their text in a
 * per-thread string that LastErrorText reads.
 */
#include "platform/capi/capi_library.h"

#include <dlfcn.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace pf::capi {
namespace {

// libcapi20's interface.
using RegisterFn = unsigned (*)(unsigned, unsigned, unsigned, unsigned*);
using ReleaseFn = unsigned (*)(unsigned);
using PutMessageFn = unsigned (*)(unsigned, unsigned char*);
using GetMessageFn = unsigned (*)(unsigned, unsigned char**);
using WaitFn = unsigned (*)(unsigned, struct timeval*);
using TextFn = unsigned char* (*)(unsigned, unsigned char*);
using ProfileFn = unsigned (*)(unsigned, unsigned char*);
using InstalledFn = unsigned (*)();
using FilenoFn = int (*)(unsigned);
using DebugPrinter = int (*)(const char*, int, const char*, const char*, va_list);
using RegisterDebugPrinterFn = void (*)(DebugPrinter);

struct EntryNames {
    const char* windows;
    const char* linux;
};
// Indexed by EntryPoint, so the rows must keep the enum's order: a swapped pair would still bind,
// but call a function through the wrong signature. Only the Linux name is looked up; the Windows
// name is what EntryPointName returns.
constexpr EntryNames kEntryNames[kEntryPointCount] = {
    {"CAPI_REGISTER", "capi20_register"},
    {"CAPI_RELEASE", "capi20_release"},
    {"CAPI_PUT_MESSAGE", "capi20_put_message"},
    {"CAPI_GET_MESSAGE", "capi20_get_message"},
    {"CAPI_WAIT_FOR_SIGNAL", "capi20_waitformessage"},
    {"CAPI_GET_MANUFACTURER", "capi20_get_manufacturer"},
    {"CAPI_GET_VERSION", "capi20_get_version"},
    {"CAPI_GET_SERIAL_NUMBER", "capi20_get_serial_number"},
    {"CAPI_GET_PROFILE", "capi20_get_profile"},
    {"CAPI_INSTALLED", "capi20_isinstalled"},
};

constexpr const char* kSystemLibrary = "libcapi20.so.3";

thread_local std::string t_lastError;

void SetLastError(const char* text) { t_lastError = text ? text : "unknown error"; }

// The library keeps its module list, the selected driver and its descriptors in plain globals.
std::mutex& LibraryLock() {
    // One mutex for the whole process, not one per Library: two objects that loaded the same file
    // share its globals. It is not recursive, so a method that holds it must not call another that
    // takes it.
    static std::mutex lock;
    return lock;
}

int QuietPrinter(const char*, int, const char*, const char*, va_list) { return 0; }

bool IsSystemName(const char* name) {
    return strcasecmp(name, "capi2032") == 0 || strcasecmp(name, "capi2032.dll") == 0;
}

// libcapi20 makes a named semaphore and shared memory when it is loaded and ends the process
// when it cannot; without a usable /dev/shm it is treated as missing.
bool SharedMemoryUsable() {
    struct stat st{};
    return ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK | X_OK) == 0;
}

template <class Fn>
Fn As(void* entry) {
    return reinterpret_cast<Fn>(entry);
}

constexpr std::size_t kDataB3Command = 0x86;
constexpr std::size_t kRequest = 0x80;

}  // namespace

const char* EntryPointName(EntryPoint entry) {
    const int i = static_cast<int>(entry);
    return i >= 0 && i < kEntryPointCount ? kEntryNames[i].windows : "";
}

const char* SystemLibraryName() { return kSystemLibrary; }

std::string LastErrorText() {
    if (!t_lastError.empty()) return t_lastError;
    return std::strerror(errno);
}

std::unique_ptr<Library> Library::Load(const char* name) {
    if (!name || !*name) {
        SetLastError("no library name");
        return nullptr;
    }
    const bool system = IsSystemName(name);
    if (system && !SharedMemoryUsable()) {
        SetLastError("libcapi20.so.3: /dev/shm is not usable");
        return nullptr;
    }
    std::unique_ptr<Library> library(new Library());
    {
        // Declared after the library, so an early return frees the mutex before the half-made
        // Library is destroyed; its Unload locks the same mutex and would otherwise deadlock.
        std::lock_guard<std::mutex> lock(LibraryLock());
        ::dlerror();
        library->m_handle = ::dlopen(system ? kSystemLibrary : name, RTLD_NOW | RTLD_LOCAL);
        if (!library->m_handle) {
            SetLastError(::dlerror());
            return nullptr;
        }
        if (auto reg = reinterpret_cast<RegisterDebugPrinterFn>(::dlsym(library->m_handle, "register_dbg_vprintf")))
            reg(&QuietPrinter);
        // May be null; WaitForSignal then falls back to the library's own wait.
        library->m_fileno = ::dlsym(library->m_handle, "capi20_fileno");
    }
    t_lastError.clear();
    return library;
}

Library::~Library() { Unload(); }

bool Library::Bind(EntryPoint entry) {
    const int i = static_cast<int>(entry);
    if (i < 0 || i >= kEntryPointCount) return false;
    std::lock_guard<std::mutex> lock(LibraryLock());
    if (!m_handle) {
        SetLastError("the library is not loaded");
        return false;
    }
    ::dlerror();
    void* symbol = ::dlsym(m_handle, kEntryNames[i].linux);
    if (!symbol) {
        const char* why = ::dlerror();
        SetLastError(why ? why : "symbol not found");
        return false;
    }
    m_entries[i] = symbol;
    return true;
}

bool Library::IsBound(EntryPoint entry) const {
    const int i = static_cast<int>(entry);
    return i >= 0 && i < kEntryPointCount && m_entries[i] != nullptr;
}

// Calling it again, as the destructor does after an explicit Unload, finds no handle and returns
// true.
bool Library::Unload() {
    std::lock_guard<std::mutex> lock(LibraryLock());
    if (!m_handle) return true;
    for (void*& e : m_entries) e = nullptr;
    m_fileno = nullptr;
    void* handle = m_handle;
    // Cleared before dlclose, so a refused close is not tried a second time by the destructor.
    m_handle = nullptr;
    if (::dlclose(handle) != 0) {
        SetLastError(::dlerror());
        return false;
    }
    return true;
}

// The message-buffer size is accepted and ignored. Once the function is bound, applId is written
// even when info reports a failure; id starts at 0, so a library that stores nothing yields 0.
unsigned Library::Register(unsigned, unsigned maxLogicalConnection, unsigned maxBDataBlocks, unsigned maxBDataLen,
                           unsigned* applId) {
    std::lock_guard<std::mutex> lock(LibraryLock());
    auto fn = As<RegisterFn>(m_entries[static_cast<int>(EntryPoint::Register)]);
    if (!fn) return kInfoNotInstalled;
    unsigned id = 0;
    const unsigned info = fn(maxLogicalConnection, maxBDataBlocks, maxBDataLen, &id);
    if (applId) *applId = id;
    return info;
}

unsigned Library::Release(unsigned applId) {
    std::lock_guard<std::mutex> lock(LibraryLock());
    auto fn = As<ReleaseFn>(m_entries[static_cast<int>(EntryPoint::Release)]);
    return fn ? fn(applId) : kInfoNotInstalled;
}

unsigned Library::PutMessage(unsigned applId, const void* message) {
    if (!message) return 0x1101;
    const auto* raw = static_cast<const unsigned char*>(message);
    const std::size_t length = static_cast<std::size_t>(raw[0] | raw[1] << 8);
    // Taken before LibraryLock and held through the call, since m_sendBuffer is shared by all
    // senders on this Library. The copying is done before the process-wide lock is taken, which
    // keeps that lock short.
    std::lock_guard<std::mutex> sendLock(m_sendLock);
    std::size_t room = length;
    // Bytes 0 and 1 hold the message length, low byte first, and bytes 16 and 17 the data length
    // of a DATA_B3_REQ. With length 30 and data-length bytes 0x00 0x08, room is 30 + 2048 = 2078.
    // Messages under 18 bytes have no such field, so it is not read.
    if (length >= 18 && raw[4] == kDataB3Command && raw[5] == kRequest)
        room += static_cast<std::size_t>(raw[16] | raw[17] << 8);
    // The buffer only grows, so it settles at the largest room asked for. Just the message itself
    // is copied; the rest is space for the library to write the data into.
    if (m_sendBuffer.size() < room) m_sendBuffer.resize(room);
    std::memcpy(m_sendBuffer.data(), raw, length);
    std::lock_guard<std::mutex> lock(LibraryLock());
    auto fn = As<PutMessageFn>(m_entries[static_cast<int>(EntryPoint::PutMessage)]);
    return fn ? fn(applId, m_sendBuffer.data()) : kInfoNotInstalled;
}

unsigned Library::GetMessage(unsigned applId, void** message) {
    std::lock_guard<std::mutex> lock(LibraryLock());
    auto fn = As<GetMessageFn>(m_entries[static_cast<int>(EntryPoint::GetMessage)]);
    if (!fn) return kInfoNotInstalled;
    unsigned char* raw = nullptr;
    const unsigned info = fn(applId, &raw);
    if (message) *message = info == 0 ? raw : nullptr;
    return info;
}

unsigned Library::WaitForSignal(unsigned applId, std::uint32_t timeoutMs) {
    int fd = -1;
    WaitFn wait = nullptr;
    {
        // Both pointers are fetched under the lock, but the wait runs after it is released: held
        // through a long wait, it would stall every other call into the library, including the
        // puts of other threads.
        std::lock_guard<std::mutex> lock(LibraryLock());
        wait = As<WaitFn>(m_entries[static_cast<int>(EntryPoint::WaitForSignal)]);
        if (!wait) return kInfoNotInstalled;
        if (auto fileno = As<FilenoFn>(m_fileno)) fd = fileno(applId);
    }
    if (fd >= 0) {
        // The application's descriptor turns readable when a message is queued. poll, unlike the
        // library's select, takes any descriptor number and needs none of the library's state.
        pollfd p{fd, POLLIN, 0};
        // poll takes a signed int: 5000 passes as it is, while a value above 0x7FFFFFFF does not
        // fit and is passed as -1, which waits without limit.
        const int timeout = timeoutMs > 0x7FFFFFFFu ? -1 : static_cast<int>(timeoutMs);
        const int n = ::poll(&p, 1, timeout);
        if (n > 0) return (p.revents & POLLNVAL) ? 0x1101 : 0;
        return kInfoQueueEmpty;
    }
    // For example, 2500 ms becomes 2 seconds and 500000 microseconds.
    timeval tv{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
    return wait(applId, &tv);
}

unsigned Library::GetManufacturer(char* buffer64) {
    std::lock_guard<std::mutex> lock(LibraryLock());
    auto fn = As<TextFn>(m_entries[static_cast<int>(EntryPoint::GetManufacturer)]);
    if (!fn || !buffer64) return kInfoNotInstalled;
    // The library writes to a local array, so the caller's buffer stays untouched on failure, and
    // the last byte is forced to zero so that a text filling all 64 bytes still ends.
    unsigned char text[64] = {};
    if (!fn(0, text)) return kInfoNotInstalled;
    std::memcpy(buffer64, text, sizeof text);
    buffer64[63] = '\0';
    return 0;
}

unsigned Library::GetVersion(unsigned* capiMajor, unsigned* capiMinor, unsigned* manufacturerMajor,
                             unsigned* manufacturerMinor) {
    std::lock_guard<std::mutex> lock(LibraryLock());
    auto fn = As<TextFn>(m_entries[static_cast<int>(EntryPoint::GetVersion)]);
    auto installed = As<InstalledFn>(m_entries[static_cast<int>(EntryPoint::Installed)]);
    if (!fn) return kInfoNotInstalled;
    // Four 32-bit words: CAPI major and minor, manufacturer major and minor.
    std::uint32_t words[4] = {};
    if (!fn(0, reinterpret_cast<unsigned char*>(words))) {
        // A null answer carries no reason, so Installed, if bound, is asked: a nonzero value means
        // no CAPI, otherwise the refusal is reported as kInfoOsResourceError.
        if (installed && installed() != 0) return kInfoNotInstalled;
        return kInfoOsResourceError;
    }
    if (capiMajor) *capiMajor = words[0];
    if (capiMinor) *capiMinor = words[1];
    if (manufacturerMajor) *manufacturerMajor = words[2];
    if (manufacturerMinor) *manufacturerMinor = words[3];
    return 0;
}

unsigned Library::GetSerialNumber(char* buffer8) {
    std::lock_guard<std::mutex> lock(LibraryLock());
    auto fn = As<TextFn>(m_entries[static_cast<int>(EntryPoint::GetSerialNumber)]);
    auto installed = As<InstalledFn>(m_entries[static_cast<int>(EntryPoint::Installed)]);
    if (!fn || !buffer8) return kInfoNotInstalled;
    unsigned char text[8] = {};
    if (!fn(0, text)) {
        if (installed && installed() != 0) return kInfoNotInstalled;
        return kInfoOsResourceError;
    }
    std::memcpy(buffer8, text, sizeof text);
    buffer8[7] = '\0';
    return 0;
}

unsigned Library::GetProfile(void* buffer64, unsigned controller) {
    std::lock_guard<std::mutex> lock(LibraryLock());
    auto fn = As<ProfileFn>(m_entries[static_cast<int>(EntryPoint::GetProfile)]);
    if (!fn || !buffer64) return kInfoNotInstalled;
    // The library's drivers write at most the 64 bytes of a profile.
    unsigned char profile[64] = {};
    const unsigned info = fn(controller, profile);
    // All 64 bytes are copied, so parts the library left unwritten reach the caller as zeros. On
    // failure the caller's buffer is not touched.
    if (info == 0) std::memcpy(buffer64, profile, sizeof profile);
    return info;
}

unsigned Library::Installed() {
    std::lock_guard<std::mutex> lock(LibraryLock());
    auto fn = As<InstalledFn>(m_entries[static_cast<int>(EntryPoint::Installed)]);
    return fn ? fn() : kInfoNotInstalled;
}

}  // namespace pf::capi
