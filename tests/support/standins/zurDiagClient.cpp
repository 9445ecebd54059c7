// A host process of the connection-service client for the tests of its real-time diagnostics:
// it loads the client library (whose load decides whether diagnostics are on), says whether
// they are ("realtime=0" or "realtime=1" on its standard output), logs one warning line with the
// text of its argument and, with diagnostics on, waits until that line is in the diagnostic file
// log. Exit status 0 when all went as the switch says, 3 when the line never reached the file.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "conninfo/Zur/Source/Core/Win32/zurUtilsWin32.h"
#include "conninfo/Zur/Source/Core/zurDiag.h"
#include "conninfo/Zur/Source/Core/zurDiagFileLog.h"

namespace {

bool InTheFileLog(const char* text) {
    char path[ZUR_MAX_PATH] = {};
    // With create: the folder is worked out once per process, and only that time are its levels
    // made, which the writer thread may need still.
    if (ZURFailed(MakeVariableDataPath(path, "diaglog", 1)) || access(path, F_OK) != 0) return false;
    ZURDiagFileLog log(path);
    if (log.Open(false) != 0) return false;
    ZURDiagBlockReader reader(&log, 0);
    ZURDiagRecord record;
    for (std::uint32_t n = reader.Rewind(&record); n > 0 && n < 1020; n = reader.ReadNext(&record))
        if (std::strcmp(record.text, text) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const char* text = argc > 1 ? argv[1] : "a line";
    const bool on = ZURDiagGetRealTime() != 0;
    std::printf("realtime=%d\n", on ? 1 : 0);
    std::fflush(stdout);
    ZURLOG(DiagWarning, "ZurDiagClient::main", "%s", text);
    if (!on) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!InTheFileLog(text)) {
        if (std::chrono::steady_clock::now() > deadline) return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}
