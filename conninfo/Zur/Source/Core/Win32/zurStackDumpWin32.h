#pragma once
#include <cstddef>
#include <cstdint>

// Stack dumps of the client's diagnostics: when a failure is reported at debug level 10, the
// reporting thread's stack is walked and each frame written as a DiagTrace line. The walk is
// symbolic through the system's debug-information library (libdw of elfutils, loaded when
// first needed: function names from the symbol tables, source files and lines from the debug
// information), else by following frame pointers.

struct ZURStackFrameInfo {
    char fileName[256];  // a first byte of 0x80 or above marks a summary entry, not a frame
    std::int32_t line;   // -1 when there is none
    char text[512];
    void* context;       // the caller's context pointer
};

using ZURStackFrameCallback = void (*)(ZURStackFrameInfo* info);

// At debug level 10 with DiagTrace lines on: "*** Begin Stack Dump [%d] ***", one line per
// frame, "*** End Stack Dump [%d] ***".
void _DiagStackWalk();
// The frame callback of _DiagStackWalk: "[%d]  %s " with the frame's file and line.
void DiagOutputStackTrace(ZURStackFrameInfo* info);
// Walks the stack of the thread (a kernel thread id; 0 or the caller's id: the calling thread)
// and calls back once per frame. Another thread's stack cannot be walked here: the callback then
// gets the failure text once.
void ZURStackDump(std::uint32_t thread, ZURStackFrameCallback callback, void* context);

bool ZURSymInit(const char* extraPath);
bool ZURSymGetFileLine(std::uintptr_t address, ZURStackFrameInfo* info);
// Appends " : " and the function's name to the frame's text.
bool ZURSymGetFunction(std::uintptr_t address, const std::uintptr_t* frameWords, ZURStackFrameInfo* info);
// The file of the module that holds the address, the number of its loaded segment (from 1) and
// the offset inside it.
bool ZURAddressToSection(std::uintptr_t address, char* name, std::size_t size, std::uint32_t* section,
                         std::uintptr_t* offset);
void ZURSymCleanup();

// Tests choose the walk: false keeps the debug-information library out (the frame-pointer walk).
void ZURStackDumpUseSymbolsForTest(bool use);
