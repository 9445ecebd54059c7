/*
 * Wraps a dynamically loaded CAPI library in one object whose whole state hangs on a single heap
 * record. The constructor loads the library, binds its entry points and registers an application;
 * if a step fails, no record is kept and the stored error code answers later calls. Messages go
 * out through putMessage and come in through getMessage, which keeps the newest one alive in the
 * record. Release ends the registration but keeps the library, so initialize can register again,
 * while clean gives up both. Public methods call each other with the lock held, so the lock must
 * be re-enterable by its owning thread.
 */
#include "Capi/OCapi.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/capi/capi_library.h"
#include "platform/system/os_version.h"

using pf::capi::EntryPoint;

struct OCapi::Record {
    // Starts true because nothing is registered yet; initialize registers only while this is set.
    bool released = true;
    // Set while getMessage waits without the lock. Release and clean answer busy meanwhile, which
    // keeps this record and its library alive for the waiting thread.
    bool waiting = false;
    char manufacturer[64] = {};
    char serialNumber[8] = {};
    // Shared by the controller and channel queries, each overwriting it, so the wanted number is
    // copied out before the lock is dropped.
    std::uint8_t profile[64] = {};
    std::uint16_t applId = 0;
    std::uint16_t counter = 0;
    std::unique_ptr<pf::capi::Library> library;
    CapiTextSink sink = nullptr;
    // Owns what getMessage last handed out; replacing or resetting it invalidates the caller's
    // pointer.
    std::unique_ptr<CapiMsg> lastMessage;
    unsigned maxBDataBlocks = 0;
    unsigned maxBDataLen = 0;
};

namespace {

// Reads byte by byte, so neither alignment nor the host's byte order matters: the bytes 0x34 0x12
// give 0x1234.
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// Callers must use the returned pointer, not their buffer: a missing or short buffer, or a message
// that is too long, yields the fixed text and leaves the buffer unwritten. A long system text is
// merely cut.
const char* OCapi::osErrorText(char* buffer, std::size_t size, const char* message) {
    static const char kFixed[] = "OS error";
    // Covers the 12 characters of ", OS error: ", the newline and the terminating zero, with one
    // byte to spare. With a 512-byte buffer and a 20-character message, 477 characters remain for
    // the system's text.
    constexpr std::size_t kDecoration = 15;
    const std::size_t messageLength = message ? std::strlen(message) : 0;
    if (!buffer || size <= kDecoration || messageLength >= size - kDecoration) return kFixed;
    std::string system = pf::capi::LastErrorText();
    const std::size_t room = size - kDecoration - messageLength;
    if (system.size() > room) system.resize(room);
    if (message)
        std::snprintf(buffer, size, "%s, OS error: %s\n", message, system.c_str());
    else
        std::snprintf(buffer, size, "OS error: %s\n", system.c_str());
    return buffer;
}

OCapi::OCapi(const char* libraryName, unsigned maxBDataBlocks, unsigned maxBDataLen, CapiTextSink sink)
    : m_sink(sink) {
    OXAMutexLock lock(m_lock);
    std::unique_ptr<pf::capi::Library> library = pf::capi::Library::Load(libraryName);
    if (!library) {
        char text[512];
        std::snprintf(text, sizeof text, "LoadLibrary(\"%s\") failed", libraryName ? libraryName : "");
        reportOsError(text);
        m_error = CAPI_ERR_NOT_FOUND;
        return;
    }
    std::unique_ptr<Record> record(new (std::nothrow) Record());
    if (!record) {
        m_error = CAPI_ERR_INTERNAL;
        return;
    }
    for (int i = 0; i < pf::capi::kEntryPointCount; ++i) {
        const auto entry = static_cast<EntryPoint>(i);
        if (library->Bind(entry)) continue;
        char text[128];
        std::snprintf(text, sizeof text, "GetProcAddress(\"%s\") failed", pf::capi::EntryPointName(entry));
        // Reported before the unload, since osErrorText fetches the system's error at the time of
        // the call and further system calls could replace it.
        reportOsError(text);
        record.reset();
        if (!library->Unload()) reportOsError("FreeLibrary() failed");
        m_error = CAPI_ERR_NOT_FOUND;
        return;
    }
    record->library = std::move(library);
    record->sink = sink;
    record->maxBDataBlocks = maxBDataBlocks;
    record->maxBDataLen = maxBDataLen;
    // From here the object owns the record through a raw pointer. It must be in place before
    // initialize, which reaches the library and the limits through it.
    m_record = record.release();

    m_error = initialize();
    if (m_error != 0) {
        // The library is reached through the record, so it is unloaded before the record is
        // deleted. The code from initialize stays in m_error for later calls.
        unloadLibrary();
        delete m_record;
        m_record = nullptr;
        return;
    }
    if (m_sink) reportBanner();
}

OCapi::~OCapi() { clean(); }

void OCapi::report(const char* text) {
    if (m_sink && text) m_sink(text);
}

void OCapi::reportCode(const char* what, unsigned code) {
    if (!m_sink) return;
    char text[256];
    std::snprintf(text, sizeof text, "%s (0x%04X: %s)\n", what, code, capiInfoText(code));
    m_sink(text);
}

void OCapi::reportOsError(const char* message) {
    if (!m_sink) return;
    char text[512];
    m_sink(osErrorText(text, sizeof text, message));
}

void OCapi::unloadLibrary() {
    if (m_record && m_record->library && !m_record->library->Unload()) reportOsError("FreeLibrary() failed");
}

void OCapi::reportBanner() {
    unsigned capiMajor = 0, capiMinor = 0, manuMajor = 0, manuMinor = 0;
    // The result is not needed here: the four numbers start at zero and the banner is printed
    // either way.
    getVersion(&capiMajor, &capiMinor, &manuMajor, &manuMinor);
    const char* manufacturer = nullptr;
    if (getManufacturer(&manufacturer) != 0 || !manufacturer || !*manufacturer)
        manufacturer = "[no manufacturer info available]";
    const char* serial = nullptr;
    if (getSerialNumber(&serial) != 0 || !serial || !*serial) serial = "[no serial number available]";
    unsigned controllers = 0;
    getControllerCount(&controllers);

    const pf::OsPersonality os = pf::CurrentOsPersonality();
    unsigned osMajor = 0, osMinor = 0, osBuild = 0;
    const char* platform = "??";
    std::string servicePack;
    if (!os.versionKnown) {
        reportOsError("GetVersionEx() failed");
    } else {
        osMajor = os.majorVersion;
        osMinor = os.minorVersion;
        // Windows 9x packs the major and minor version into the upper half of the build number, so
        // only the low 16 bits count: 0x040A08AE becomes 2222.
        osBuild = os.platformId == pf::kPlatformWindows9x ? (os.buildNumber & 0xFFFFu) : os.buildNumber;
        platform = os.platformId == pf::kPlatformWindowsNT ? "NT" : "95";
        servicePack = os.servicePack;
    }
    char text[768];
    std::snprintf(text, sizeof text,
                  "\n  >> CAPI Version %u.%u (OCapi build %u)"
                  "\n  >> %s, Version %u.%u, %u Controller(s)"
                  "\n  >> Serial Number: %s"
                  "\n  >> Windows %u.%u, Build %u, %s-based platform %s\n",
                  capiMajor, capiMinor, kBuild, manufacturer, manuMajor, manuMinor, controllers, serial, osMajor,
                  osMinor, osBuild, platform, servicePack.c_str());
    report(text);
}

unsigned OCapi::getErrorCode() {
    OXAMutexLock lock(m_lock);
    return m_error;
}

unsigned OCapi::initialize() {
    OXAMutexLock lock(m_lock);
    if (!m_record) return m_error;
    // Already registered: a repeated call succeeds without asking for a second application number.
    if (!m_record->released) return 0;
    unsigned controllers = 0;
    unsigned code = getControllerCount(&controllers);
    if (code != 0) {
        reportCode("OCapi::getControllerCount() failed", code);
        return code;
    }
    unsigned channels = 0;
    // Controllers are numbered from 1, since profile number 0 is the query for their count.
    for (unsigned c = 1; c <= controllers; ++c) {
        unsigned n = 0;
        code = getChannelCount(c, &n);
        if (code != 0) {
            reportCode("OCapi::getChannelCount() failed", code);
            return code;
        }
        channels += n;
    }
    unsigned applId = 0;
    // The message buffer grows with the channels of all controllers together: 2 and 30 channels
    // give 32, hence 33792 bytes.
    code = m_record->library->Register(1024 * channels + 1024, channels, m_record->maxBDataBlocks,
                                       m_record->maxBDataLen, &applId);
    if (code != 0) {
        reportCode("CAPI_REGISTER() failed", code);
        return code;
    }
    m_record->applId = static_cast<std::uint16_t>(applId);
    m_record->released = false;
    return 0;
}

unsigned OCapi::release() {
    OXAMutexLock lock(m_lock);
    if (!m_record) return m_error;
    if (m_record->released) return 0;
    if (m_record->waiting) return CAPI_ERR_BUSY;
    const unsigned code = m_record->library->Release(m_record->applId);
    if (code != 0) {
        reportCode("CAPI_RELEASE() failed", code);
        return code;
    }
    // Set only after the library agreed, so a failed release leaves the application registered and
    // can be tried again.
    m_record->released = true;
    return 0;
}

unsigned OCapi::clean() {
    OXAMutexLock lock(m_lock);
    if (!m_record) return 0;
    if (m_record->waiting) return CAPI_ERR_BUSY;
    if (m_record->library) {
        const unsigned code = release();
        // A failed release keeps the library loaded and the record intact, so clean can be called
        // again.
        if (code != 0) return code;
        // The last message may lie in the library's buffers: it goes before the library.
        m_record->lastMessage.reset();
        unloadLibrary();
    }
    delete m_record;
    m_record = nullptr;
    return 0;
}

void OCapi::trace(CapiMsg* message) {
    if (!m_sink || !message) return;
    char small[1024];
    std::unique_ptr<char[]> large;
    char* buffer = small;
    std::uint32_t size = sizeof small;
    for (;;) {
        // Zero means the text fitted; otherwise the result is the size to allocate for the next
        // round. If that allocation fails, only the trace is lost and the message still goes its
        // way.
        const std::uint32_t needed = message->format(buffer, size);
        if (needed == 0) break;
        large.reset(new (std::nothrow) char[needed]);
        if (!large) return;
        buffer = large.get();
        size = needed;
    }
    if (buffer[0]) m_sink(buffer);
}

unsigned OCapi::putMessage(CapiMsg* message, const std::uint16_t* messageNumber, std::uint16_t* numberUsed) {
    OXAMutexLock lock(m_lock);
    if (!m_record) return m_error;
    if (m_record->released) return CAPI_ERR_RELEASED;
    std::uint8_t* raw = nullptr;
    unsigned code = message ? message->getRawMessage(&raw) : CAPI_ERR_INVALID_PARAMETER;
    if (code == 0 && !raw) code = CAPI_ERR_INVALID_PARAMETER;
    if (code != 0) {
        reportCode("CapiMsg::getRawMessage() failed", code);
        return code;
    }
    std::uint16_t number = 0;
    if (messageNumber) {
        number = *messageNumber;
    } else {
        // Runs from 1 to 0x7FFF and then falls back to 0, so the top bit of a number made here is
        // never set. A number passed in leaves the counter alone.
        m_record->counter = m_record->counter >= 0x7FFF ? 0 : static_cast<std::uint16_t>(m_record->counter + 1);
        number = m_record->counter;
    }
    // Written into the raw message before the trace, so that the trace shows the header that is
    // really sent.
    CapiMsg::setHeader(raw, m_record->applId, number);
    // Stored before sending, so the caller learns the number even when the library refuses the
    // message.
    if (numberUsed) *numberUsed = number;
    trace(message);
    code = m_record->library->PutMessage(m_record->applId, raw);
    if (code != 0) {
        reportCode("CAPI_PUT_MESSAGE() failed", code);
        return code;
    }
    return 0;
}

unsigned OCapi::getMessage(CapiMsg** message) {
    if (message) *message = nullptr;
    // Locked by hand instead of by a scope guard because the lock is given up in the middle; every
    // return below has to unlock first.
    m_lock.Lock();
    if (!m_record) {
        const unsigned error = m_error;
        m_lock.Unlock();
        return error;
    }
    if (m_record->released) {
        m_lock.Unlock();
        return CAPI_ERR_RELEASED;
    }
    if (m_record->waiting) {
        m_lock.Unlock();
        return CAPI_ERR_BUSY;
    }
    // The previous message dies here, even if this call then brings no new one.
    m_record->lastMessage.reset();
    // While one thread waits, release and clean are refused: the record and the application
    // stay as they are.
    m_record->waiting = true;
    Record* record = m_record;
    const unsigned applId = record->applId;
    m_lock.Unlock();
    unsigned code = record->library->WaitForSignal(applId, kWaitSliceMs);
    m_lock.Lock();
    record->waiting = false;
    // An empty queue is the normal end of a wait slice, so it is returned without a report.
    if (code == CAPI_INFO_QUEUE_EMPTY) {
        m_lock.Unlock();
        return code;
    }
    if (code != 0) {
        reportCode("CAPI_WAIT_FOR_SIGNAL() failed", code);
        m_lock.Unlock();
        return code;
    }
    void* raw = nullptr;
    code = record->library->GetMessage(applId, &raw);
    if (code != 0) {
        reportCode("CAPI_GET_MESSAGE() failed", code);
        m_lock.Unlock();
        return code;
    }
    CapiMsg* made = nullptr;
    // A CAPI message begins with its own total length in two bytes. The length is capped for the
    // copy: 0x1000, or 4096, is read as 2048 bytes, and a null pointer counts as length 0.
    const std::size_t total = raw ? Le16(static_cast<const std::uint8_t*>(raw)) : 0;
    code = CapiMsg::alloc(raw, total < kMaxMessageRead ? total : kMaxMessageRead, &made);
    if (code != 0) {
        reportCode("CapiMsg::alloc() failed", code);
        m_lock.Unlock();
        return code;
    }
    trace(made);
    // The record takes ownership whether or not the caller passed a pointer; with none, the
    // message is still taken from the queue and traced.
    record->lastMessage.reset(made);
    if (message) *message = made;
    m_lock.Unlock();
    return 0;
}

unsigned OCapi::getControllerCount(unsigned* count) {
    OXAMutexLock lock(m_lock);
    if (count) *count = 0;
    if (!m_record) return m_error;
    const unsigned code = m_record->library->GetProfile(m_record->profile, 0);
    if (code != 0) {
        reportCode("CAPI_GET_PROFILE() failed", code);
        return code;
    }
    if (count) *count = Le16(m_record->profile);
    return 0;
}

unsigned OCapi::getChannelCount(unsigned controller, unsigned* count) {
    OXAMutexLock lock(m_lock);
    if (count) *count = 0;
    if (!m_record) return m_error;
    const unsigned code = m_record->library->GetProfile(m_record->profile, controller);
    if (code != 0) {
        reportCode("CAPI_GET_PROFILE() failed", code);
        return code;
    }
    // The channel count follows the two bytes of the controller count in the profile.
    if (count) *count = Le16(m_record->profile + 2);
    return 0;
}

unsigned OCapi::getVersion(unsigned* capiMajor, unsigned* capiMinor, unsigned* manufacturerMajor,
                           unsigned* manufacturerMinor) {
    OXAMutexLock lock(m_lock);
    if (!m_record) return m_error;
    const unsigned code = m_record->library->GetVersion(capiMajor, capiMinor, manufacturerMajor, manufacturerMinor);
    if (code != 0) reportCode("CAPI_GET_VERSION() failed", code);
    return code;
}

unsigned OCapi::getManufacturer(const char** text) {
    OXAMutexLock lock(m_lock);
    if (!m_record) return m_error;
    m_record->library->GetManufacturer(m_record->manufacturer);
    // Points into the record, so the text lasts until clean, and a later call refills the same
    // buffer.
    if (text) *text = m_record->manufacturer;
    return 0;
}

unsigned OCapi::getSerialNumber(const char** text) {
    OXAMutexLock lock(m_lock);
    if (!m_record) return m_error;
    const unsigned code = m_record->library->GetSerialNumber(m_record->serialNumber);
    if (code != 0) {
        reportCode("CAPI_GET_SERIAL_NUMBER() failed", code);
        return code;
    }
    if (text) *text = m_record->serialNumber;
    return 0;
}
