/*
 * Reads two folder paths from the environment anew at each call; the system folder's default is
 * built from WindowsDirectory(), so moving that folder moves both unless MIV_SYSTEM_DIR says
 * otherwise.
 */
#include "platform/shell/system_folders.h"

#include <cstdlib>

namespace pf::shell {
namespace {

std::string FromEnvironment(const char* variable, std::string fallback) {
    std::string value = fallback;
    if (const char* env = std::getenv(variable); env && *env == '/') value = env;
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    return value;
}

}  // namespace

std::string WindowsDirectory() { return FromEnvironment("MIV_WINDOWS_DIR", "/var/lib/mivory/windows"); }
std::string SystemDirectory() { return FromEnvironment("MIV_SYSTEM_DIR", WindowsDirectory() + "/system"); }

}  // namespace pf::shell
