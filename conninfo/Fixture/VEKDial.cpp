// VEKDial.exe, stood in for: the connection service's dialer. It notes that it was started, with
// its arguments, in "VEKDial.record" beside itself, and ends.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/ipc/process.h"

int main(int argc, char** argv) {
    const std::string self = pf::ipc::SelfExecutablePath();
    const std::string record = self.substr(0, self.find_last_of('/') + 1) + "VEKDial.record";
    if (std::FILE* f = std::fopen(record.c_str(), "a")) {
        std::fprintf(f, "started");
        for (int i = 1; i < argc; ++i) std::fprintf(f, " %s", argv[i]);
        std::fprintf(f, "\n");
        std::fclose(f);
    }
    return 0;
}
