#pragma once
#include <cstddef>
#include <cstdint>

#include "Capi/CapiMsg.h"
#include "oxaThreadCommon.h"

// Receives the binding's failure and trace texts.
using CapiTextSink = void (*)(const char* text);

// The binding to the system's CAPI 2.0 library: loads it, binds its ten entry points,
// registers the engine as a CAPI application and moves messages between the library and the
// message objects. Every failure, and every message that passes, is described to the text sink.
//
// Each operation holds the object's lock for its whole run, except the wait for a message in
// getMessage, during which other threads may put messages. That wait is bounded
// (kWaitSliceMs): getMessage then answers 0x1104, so a receiving thread can look up between
// messages.
class OCapi {
public:
    // libraryName: "capi2032" is the system's CAPI library.
    OCapi(const char* libraryName, unsigned maxBDataBlocks, unsigned maxBDataLen, CapiTextSink sink);
    virtual ~OCapi();
    OCapi(const OCapi&) = delete;
    OCapi& operator=(const OCapi&) = delete;

    unsigned initialize();
    unsigned release();
    unsigned clean();

    // messageNumber: the number to use (a response carries the number of its indication), or
    // none for the next one of the counter; numberUsed receives it.
    unsigned putMessage(CapiMsg* message, const std::uint16_t* messageNumber = nullptr,
                        std::uint16_t* numberUsed = nullptr);
    // The message stays owned by the binding until the next getMessage or clean.
    unsigned getMessage(CapiMsg** message);

    unsigned getControllerCount(unsigned* count);
    unsigned getChannelCount(unsigned controller, unsigned* count);
    unsigned getVersion(unsigned* capiMajor, unsigned* capiMinor, unsigned* manufacturerMajor,
                        unsigned* manufacturerMinor);
    // The text points into the binding.
    unsigned getManufacturer(const char** text);
    unsigned getSerialNumber(const char** text);

    // 0 when the binding is usable, else the code every operation answers.
    unsigned getErrorCode();

    // "<message>, OS error: <the system's text>\n" in the buffer, or "OS error" when it does not fit.
    static const char* osErrorText(char* buffer, std::size_t size, const char* message);

    // How long one wait of getMessage lasts at most.
    static constexpr std::uint32_t kWaitSliceMs = 200;
    // An incoming message is read within at most this many bytes: the library's receive buffers
    // hold at least as many.
    static constexpr std::size_t kMaxMessageRead = 2048;
    // The binding's build number in its banner.
    static constexpr unsigned kBuild = 4;

private:
    struct Record;

    void report(const char* text);
    void reportCode(const char* what, unsigned code);
    void reportOsError(const char* message);
    void trace(CapiMsg* message);
    void reportBanner();
    void unloadLibrary();

    OXAMutex m_lock;
    Record* m_record = nullptr;
    unsigned m_error = 0;
    CapiTextSink m_sink;
};
