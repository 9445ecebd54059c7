#pragma once
#include <cstdint>

// Small services of the operating system that the engine reaches through free functions.

std::uint32_t OxaInterlockedIncrement(volatile std::uint32_t* counter);
std::uint32_t OxaInterlockedDecrement(volatile std::uint32_t* counter);

inline std::uint32_t OxaSwap16(std::uint32_t value) {
    return ((value & 0xFFu) << 8) | ((value >> 8) & 0xFFu);
}
inline std::uint32_t OxaSwap32(std::uint32_t value) {
    return ((value & 0xFFu) << 24) | ((value & 0xFF00u) << 8) | ((value >> 8) & 0xFF00u) | (value >> 24);
}
inline std::uint32_t OxaLowByte(std::uint32_t value) { return value & 0xFFu; }
inline std::uint32_t OxaSecondByte(std::uint32_t value) { return (value >> 8) & 0xFFu; }

std::uint32_t OxaGetOSMajorVersion();
std::uint32_t OxaGetOSMinorVersion();
std::uint32_t OxaGetPlatformId();  // 1 Windows 9x family, 2 NT family

// (tick << 10) | a 10-bit counter that restarts on every new tick.
std::uint32_t OxaUniqueId();
// Tests freeze or step the tick that OxaUniqueId reads; null goes back to OxaGetTicks.
void OxaSetUniqueIdTickSourceForTest(std::uint32_t (*source)());
std::uint32_t OxaGetTicks();
inline std::uint32_t OxaTicksPerSecond() { return 1000u; }
bool OxaIsDebugKeyOn();
void OxaSleep(std::uint32_t milliseconds, std::uint32_t unused = 0);

// Sends the formatted text to the debugger output when it fits in 511 characters.
void OxaDebugOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The sink of log lines of kind Log: does nothing.
void OxaDiscardLog(const char* base, int line, const char* prefix, const char* message,
                   const char* suffix);

// Runs the calling thread's waiting window messages: one, or with the flag all of them.
void OxaPumpMessages(int all);

bool OxaIsServiceRunning(const char* serviceName);
// Byte-wise comparison of two code page 1252 texts (a missing text counts as empty):
// negative, 0 or positive.
int OxaCompareStrings(const char* a, const char* b);

// Local time of day (a helper of the time stamp).
void OxaLocalTimeOfDay(unsigned* hour, unsigned* minute, unsigned* second);
