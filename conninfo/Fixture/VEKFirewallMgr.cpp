// VEKFirewallMgr.dll, stood in for: the connection service's firewall finder. It reads the
// firewalls it is to report from "FireWall.ini" in the folder it is given ([FireWall],
// Flags=<number>); without that file it cannot look.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

extern "C" __attribute__((visibility("default"))) int VEKCheckForFirewalls(const char* folder, int /*reserved*/,
                                                                           std::uint32_t* flags) {
    if (!folder || !flags) return 0;
    std::ifstream in(std::string(folder) + "/FireWall.ini");
    if (!in) return 0;
    *flags = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("Flags=", 0) == 0) *flags = static_cast<std::uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 0));
    }
    return 1;
}
