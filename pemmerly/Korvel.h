#pragma once

// The outside install libraries that the installer calls: korvel2k.dll (Windows 2000 and later)
// and korvel32.dll (Windows 9x), found in the installer's folder or a folder above it. Their
// entry points, looked up by name:

extern "C" {
// korvel2k.dll; each answers non-zero for success (or "installed").
using installWin2kAdapterFunction = int (*)(const char* unused1, const char* infPath, const char* hardwareId,
                                            const char* unused2);
using removeWin2kAdapterFunction = int (*)(const char* hardwareId);
using isWin2kAdapterInstalledFunction = int (*)(const char* hardwareId);
using installWin2kProtocolFunction = int (*)(const char* unused, const char* infPath, const char* protocolId);
using isWin2kProtocolInstalledFunction = int (*)(const char* protocolId);

// korvel32.dll; the installer uses only is_any_tcp's answer.
using install_adapterFunction = int (*)(void* desktopWindow, const char* hardwareId);
using remove_adapterFunction = int (*)(const char* hardwareId);
using is_any_tcpFunction = int (*)();
using install_tcp32Function = int (*)(int zero);
}

inline constexpr const char* KorvelWin2kName = "korvel2k.dll";
inline constexpr const char* KorvelWin9xName = "korvel32.dll";
