// ZurInstall.dll, stood in for: the connection service's installer library. Removing all
// localities empties the locations of the daemon fixture's scenario file
// ($ZURD_FIXTURE_SCENARIO), which the fixture reads again at its next connection.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

extern "C" __attribute__((visibility("default"))) void ZURInstallRemoveAllLocalities() {
    const char* path = std::getenv("ZURD_FIXTURE_SCENARIO");
    if (!path || !*path) return;
    nlohmann::json scenario;
    try {
        std::ifstream in(path);
        scenario = nlohmann::json::parse(in);
    } catch (const std::exception&) {
        return;
    }
    if (!scenario.is_object()) return;
    scenario["locations"] = nlohmann::json::array();
    const std::string temporary = std::string(path) + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << scenario.dump(2);
        if (!out) return;
    }
    std::rename(temporary.c_str(), path);
}
