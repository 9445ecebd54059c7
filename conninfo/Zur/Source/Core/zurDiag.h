#pragma once
#include <cstdint>

#include "conninfo/Zur/Source/Core/zurResult.h"

// Settings and switches of the library's diagnostics.
//
// Output is off unless the real-time switch is on: it is on when another process holds the
// presence name "VEK Real-Time Diag" when the library loads (or a test turns it on). The debug
// level (1 to 10) comes from ZUR_DEBUG_LEVEL. Reports of level 0 are always logged; from a
// debug level of 2 on, reports of level 1 are logged too.

void ZURDiagCheckRealTime();
void ZURDiagSetRealTime(std::uint32_t flag);
std::uint32_t ZURDiagGetRealTime();
void ZURDiagSetLevel(int level);
int ZURDiagGetLevel();
void ZURDiagLevelFromEnvironment();
int ZURDiagGetThreshold();

// The part of a path after the last '/' or, without one, after the last '\', cut to size - 1.
void ZURDiagBaseFileName(const char* path, char* destination, std::uint32_t size);

using ZURDiagSink = void (*)(std::uint32_t category, const char* line);
void ZURDiagDebugSink(std::uint32_t category, const char* line);
// Tests capture the sink's lines; null restores the debugger output.
void ZURDiagSetSinkForTest(ZURDiagSink sink);

// One queued line, as the file log will store it.
struct ZURDiagRecord {
    virtual ~ZURDiagRecord() = default;
    std::uint32_t serialisedLength = 0;
    std::uint32_t category = 0;
    std::uint32_t time = 0;
    std::uint32_t threadId = 0;
    std::uint32_t line = 0;
    std::uint32_t code = 0;
    std::uint32_t reserved = 0;
    char function[256] = {};
    char module[256] = {};
    char text[256] = {};
};

// Tests hold the writer thread back and look at the queue and the writer.
void ZURDiagStallWriterForTest(bool stalled);
std::uint32_t ZURDiagPendingCountForTest();
bool ZURDiagWriterRunningForTest();
// How often the writer thread waited 100 ms for the file log's switch.
std::uint32_t ZURDiagWriterSwitchWaitsForTest();
// Tests end the diagnostic handler with its writer thread and file log, as at process exit; the
// next line logged starts them again.
void ZURDiagResetForTest();
