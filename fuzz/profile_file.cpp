// Profile files as other programs may have left them (the host's report file, the firewall
// finder's file): any bytes, then read and changed the way the connection information page
// does. Every read gives a value without a line break of the file's own, and a key written is
// found again.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/files/profile_file.h"

namespace {

std::string g_folder;
std::string g_file;

void RemoveFolder() {
    if (g_folder.empty()) return;
    unlink(g_file.c_str());
    rmdir(g_folder.c_str());
}

const char* const kSections[] = {"CONNECTIVITY SUMMARY", "connectivity summary", "FireWall", "", "A"};
const char* const kKeys[] = {"TotalLocations", "Location1", "Device1=Device1", "Connection1 at Location1", "Flags", "", "=", "x"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/miv-fuzz-profile-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    g_folder = pattern;
    g_file = g_folder + "/Velsa.ini";
    atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const char* section = kSections[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kSections) - 1)];
    const char* key = kKeys[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kKeys) - 1)];
    const std::string value = input.ConsumeRandomLengthString(300);
    const std::string file = input.ConsumeRemainingBytesAsString();
    {
        std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
        out << file;
    }
    for (const char* k : kKeys) {
        const std::string read = pf::GetProfileString(g_file, section, k, "\x01");
        if (read.find('\n') != std::string::npos) { std::fprintf(stderr, "LF in [%s] %s\n", section, k); std::abort(); }
    }
    if (pf::WriteProfileString(g_file, section, key, value.c_str()) && *key && value.find_first_of("\r\n") == std::string::npos &&
        value.find('\0') == std::string::npos && value != "\x01") {
        if (pf::GetProfileString(g_file, section, key, "\x01") == "\x01") { std::fprintf(stderr, "lost [%s] %s=%s\n", section, key, value.c_str()); std::abort(); }
    }
    pf::WriteProfileString(g_file, section, key, nullptr);
    pf::WriteProfileString(g_file, section, nullptr, nullptr);
    return 0;
}
