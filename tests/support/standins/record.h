#pragma once
// The stand-ins say what was called of them: one line per call, appended to the file named by an
// environment variable (nothing when it is not set).
void RecordLine(const char* variable, const char* format, ...) __attribute__((format(printf, 2, 3)));
