/*
 * Keeps a heap copy of each formatted text in a list and hands out pointers into the copies, which
 * the destructor frees together. The Format methods produce their text with the help of a stack
 * buffer and pass it to KeepText for copying. A failure yields one fixed text instead of null.
 */
#include "OxaBoxDARE/DAREFormattedMsgMgr.h"

#include <cstring>
#include <new>

#include "oxaDynamicBuffer.h"
#include "oxaNames.h"

const char* const DAREFormattedMsgMgr::kFormattingError = "DAREFormattedMsgMgr => Formatting Error";

namespace {
constexpr std::uint32_t kKeptStep = 50;
}

DAREFormattedMsgMgr::DAREFormattedMsgMgr() : mTexts(64) {}

DAREFormattedMsgMgr::~DAREFormattedMsgMgr() {
    for (std::uint16_t i = 0; i < mTexts.GetCount(); ++i) {
        OXADynamicBuffer* kept = nullptr;
        if (mTexts.GetItemAt(i, kept) == OXAResult_NoError) delete kept;
    }
    mTexts.RemoveAll();
}

const char* DAREFormattedMsgMgr::KeepText(const char* text, std::uint32_t step) {
    if (!text) return kFormattingError;
    auto* kept = new (std::nothrow) OXADynamicBuffer(step, false);
    if (!kept) return kFormattingError;
    if (mTexts.Append(kept) != OXAResult_NoError) {
        delete kept;
        return kFormattingError;
    }
    kept->SetString(text);
    // The stored length includes the terminator, so "abc" must give 4.
    const char* data = reinterpret_cast<const char*>(kept->GetDataPtr());
    // A copy that could not grow to the whole text is no copy.
    if (!data || kept->GetDataLen() != std::strlen(text) + 1) return kFormattingError;
    return data;
}

const char* DAREFormattedMsgMgr::FormatSystemError(std::uint32_t code) {
    char buffer[256];
    // This form of strerror_r returns the message, which need not lie in the buffer, so only the
    // returned pointer is used.
    const char* message = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    if (!message || !*message) return kFormattingError;
    return KeepText(message, static_cast<std::uint32_t>(std::strlen(message)) + 5);
}

const char* DAREFormattedMsgMgr::FormatTimeStamp(int withMilliseconds) {
    char buffer[16];
    return KeepText(OxaTimeStamp(buffer, withMilliseconds), kKeptStep);
}

const char* DAREFormattedMsgMgr::FormatIPAddress(std::uint32_t address) {
    char buffer[16];
    return KeepText(OxaFormatIPAddress(address, buffer), kKeptStep);
}
