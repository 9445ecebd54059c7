#pragma once

// The installer's optional debug log: on while a file "debugPemmerly" lies beside the host
// program (the process's main program, not this library); the log is that file's path followed
// by ".log". Messages are cut to 511 characters.

// Looks for the marker again (whenever an installer object is made).
void initDebugLog();
void debugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
