#pragma once
#include <cstdint>

#include "oxaList.h"

// Keeps formatted texts (system error messages, time stamps, dotted IPv4 addresses) valid for as
// long as the keeper lives, so that several of them can be arguments of one log line. It keeps
// every text it made: give a keeper the scope of one operation, not of a long-lived object.
class DAREFormattedMsgMgr {
public:
    DAREFormattedMsgMgr();
    virtual ~DAREFormattedMsgMgr();
    DAREFormattedMsgMgr(const DAREFormattedMsgMgr&) = delete;
    DAREFormattedMsgMgr& operator=(const DAREFormattedMsgMgr&) = delete;

    // A kept copy of the text, never none: the fixed error text when no copy can be made.
    const char* KeepText(const char* text, std::uint32_t step);
    // The system's message for an error number.
    const char* FormatSystemError(std::uint32_t code);
    const char* FormatTimeStamp(int withMilliseconds);
    // "a.b.c.d" with the first number from the lowest byte.
    const char* FormatIPAddress(std::uint32_t address);

    static const char* const kFormattingError;

private:
    OXAList mTexts;
};
