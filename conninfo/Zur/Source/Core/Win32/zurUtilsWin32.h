#pragma once
#include <cstddef>
#include <cstdint>

#include "conninfo/Zur/Source/Core/zurResult.h"

// Paths of the connection service: its static and variable data folders below the shell's
// common folders, the daemon's and the dialer's programs, and the daemon's folder from the
// registry. Paths live in 260-byte buffers and never exceed 259 characters.
inline constexpr std::size_t ZUR_MAX_PATH = 260;

inline constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x2B;
inline constexpr int CSIDL_COMMON_APPDATA = 0x23;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;

ZURResult ZURPathAppend(char* path, const char* part);
ZURResult ZURCreateDirectory(const char* path);
ZURResult ZURGetDaemonFilePath(char* destination, std::size_t size, const char* fileName);
std::uint32_t ZURSHGetFolderPath(void* window, int folder, void* token, std::uint32_t flags, char* path);
ZURResult MakeStaticDataPath(char* destination, const char* fileName, int create);
ZURResult MakeVariableDataPath(char* destination, const char* fileName, int create);
ZURResult ZURGetDaemonPath(char* destination);
ZURResult ZURGetDialerPath(char* destination);

// Tests forget the computed folders.
void ZURResetDataPathsForTest();
