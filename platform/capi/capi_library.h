#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The CAPI 2.0 library (COMMON-ISDN-API) as a Windows program binds it: loaded at run time by
// its file name, its entry points found one by one, and called in their Windows form. Here the
// library is Debian's libcapi20 (libcapi20.so.3), which reaches its controllers through driver
// modules (the kernel's /dev/capi20, remote CAPI servers, ...).
//
// What differs from the Windows form is absorbed here:
// - CAPI_REGISTER has no message-buffer size on Linux; the library sizes its queues itself.
// - The wait for a message is bounded: WaitForSignal returns 0x1104 when nothing came in time,
//   so a waiting thread can always look up and end by itself.
// - On a 64-bit system a DATA_B3_REQ carries its data pointer in the 64-bit field at offset 22
//   (total length 30). The library's kernel driver writes the data behind the message it is
//   given, so a DATA_B3_REQ is handed over in a buffer with room for its data.
// - libcapi20 keeps process-wide state without locks: every call but the wait is serialised
//   over the whole process. Its own debug lines are not written to the standard streams.
namespace pf::capi {

// The ten entry points, in the order a binding finds them.
enum class EntryPoint : int {
    Register = 0,
    Release,
    PutMessage,
    GetMessage,
    WaitForSignal,
    GetManufacturer,
    GetVersion,
    GetSerialNumber,
    GetProfile,
    Installed,
};
inline constexpr int kEntryPointCount = 10;

// The entry point's Windows name ("CAPI_REGISTER", ...).
const char* EntryPointName(EntryPoint entry);

// Information values this layer answers with itself.
inline constexpr unsigned kInfoQueueEmpty = 0x1104;         // nothing came within the wait
inline constexpr unsigned kInfoOsResourceError = 0x1108;    // the library refused without a value
inline constexpr unsigned kInfoNotInstalled = 0x1109;       // no such entry point, or no CAPI

class Library {
public:
    // "capi2032" (in any case, with or without ".dll") is the system's CAPI 2.0 library; any
    // other name is the file name or path of a library with libcapi20's interface. None when it
    // cannot be loaded; LastErrorText() then tells why.
    static std::unique_ptr<Library> Load(const char* name);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Finds one entry point; false (LastErrorText() tells why) when the library lacks it.
    bool Bind(EntryPoint entry);
    bool IsBound(EntryPoint entry) const;
    // Unloads the library; false (LastErrorText()) when the system refused. Calls afterwards
    // answer kInfoNotInstalled.
    bool Unload();

    // The entry points. An entry point that is not bound answers kInfoNotInstalled (or null
    // texts).
    unsigned Register(unsigned messageBufferSize, unsigned maxLogicalConnection, unsigned maxBDataBlocks,
                      unsigned maxBDataLen, unsigned* applId);
    unsigned Release(unsigned applId);
    // The library copies the message (and a DATA_B3_REQ's data).
    unsigned PutMessage(unsigned applId, const void* message);
    // The message stays valid until the next GetMessage of the application (a DATA_B3_IND's
    // data until its DATA_B3_RESP is put).
    unsigned GetMessage(unsigned applId, void** message);
    // Returns when a message is queued for the application (0) or after at most timeoutMs
    // (kInfoQueueEmpty), or with the library's information value.
    unsigned WaitForSignal(unsigned applId, std::uint32_t timeoutMs);
    // Fills 64 bytes with a terminated text; 0, or kInfoNotInstalled when there is none.
    unsigned GetManufacturer(char* buffer64);
    unsigned GetVersion(unsigned* capiMajor, unsigned* capiMinor, unsigned* manufacturerMajor,
                        unsigned* manufacturerMinor);
    // Fills 8 bytes with a terminated text.
    unsigned GetSerialNumber(char* buffer8);
    // The 64-byte profile of a controller (0: only the number of controllers, in the first word).
    unsigned GetProfile(void* buffer64, unsigned controller);
    unsigned Installed();

private:
    Library() = default;
    bool Loaded() const { return m_handle != nullptr; }

    void* m_handle = nullptr;
    void* m_entries[kEntryPointCount] = {};
    void* m_fileno = nullptr;  // optional: the descriptor a wait can poll
    std::mutex m_sendLock;
    std::vector<unsigned char> m_sendBuffer;
};

// The system's text for the last failure of this layer on the calling thread (the loader's
// message), or of the last system call (errno) when this layer has none.
std::string LastErrorText();

// The library file that "capi2032" stands for.
const char* SystemLibraryName();

}  // namespace pf::capi
