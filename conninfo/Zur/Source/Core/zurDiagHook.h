#pragma once
#include <cstdint>

#include "conninfo/Zur/Source/Core/zurResult.h"

class ZURIPCProtocol;

// The optional outside hook library "zurvsa.dll" in the connection service's static data
// folder: when it is installed, every diagnostic line and every IPC message block is also handed
// to it, and its presence turns diagnostics on. It is looked up when a core is created, loaded
// only from a folder that nobody but root and the user can change, and never unloaded.
//
// Each entry but ZURVSAShutdown takes a pointer to a record that begins with its own size.

struct ZURVSAInitRecord {
    std::uint32_t size;      // sizeof(ZURVSAInitRecord)
    std::uint32_t reserved;  // 0
};

struct ZURVSALogIPCRecord {
    std::uint32_t size;       // sizeof(ZURVSALogIPCRecord)
    std::uint32_t direction;  // 1 block sent, 0 block received
    std::uint32_t daemonPid;
    const void* block;        // the block: its 20-byte header, then its payload
    std::uint32_t length;     // in bytes
};

struct ZURVSADiagRecord {
    std::uint32_t size;  // sizeof(ZURVSADiagRecord)
    const char* file;    // the full source file path
    const char* function;
    std::uint32_t line;
    std::uint32_t code;
    std::uint32_t category;
    const char* text;
};

using ZURVSAInitFunction = std::uint32_t (*)(const ZURVSAInitRecord*);
using ZURVSAShutdownFunction = std::uint32_t (*)();
using ZURVSALogIPCFunction = std::uint32_t (*)(const ZURVSALogIPCRecord*);
using ZURVSADiagFunction = std::uint32_t (*)(const ZURVSADiagRecord*);

inline constexpr const char* ZURVSALibraryName = "zurvsa.dll";

// Called when the client library's core is created, before anything else of it.
void ZURDiagHookLoad();
// Called when the core is destroyed.
void ZURDiagHookShutdown();
// Called for every message block sent (sent 1) or received (sent 0).
void ZURDiagHookLogIPC(ZURIPCProtocol* protocol, int sent, const void* header, std::uint32_t headerLength,
                       const void* payload, std::uint32_t payloadLength);
// Called by ZURDiagWrite for every line.
void ZURDiagHookDiag(const char* file, const char* function, int line, ZURResult code, std::uint32_t category,
                     const char* text);

// Tests forget the entries found (the library stays loaded).
void ZURDiagHookResetForTest();
