#include "oxaPlatform.h"

#include <cstdarg>
#include <cstdio>

#include "platform/debug/debug_key.h"
#include "platform/debug/debug_output.h"
#include "platform/time/ticks.h"

std::uint32_t OxaGetTicks() { return pf::TickCountMs(); }

bool OxaIsDebugKeyOn() { return pf::IsDebugKeyOn(); }

void OxaSleep(std::uint32_t milliseconds, std::uint32_t) { pf::SleepMs(milliseconds); }

void OxaDebugOutput(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0 || n > 511) return;
    pf::DebugOutput(text, static_cast<std::size_t>(n));
}

void OxaDiscardLog(const char*, int, const char*, const char*, const char*) {}

void OxaLocalTimeOfDay(unsigned* hour, unsigned* minute, unsigned* second) {
    const pf::TimeOfDay t = pf::LocalTimeOfDay();
    *hour = t.hour;
    *minute = t.minute;
    *second = t.second;
}
