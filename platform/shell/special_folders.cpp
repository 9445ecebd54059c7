#include "platform/shell/special_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace pf::shell {

std::uint32_t GetFolderPath(int folderAndFlags, std::string* path) {
    if (!path) return kFolderInvalidArgument;
    path->clear();
    const int folder = folderAndFlags & 0xFF;
    const bool create = (folderAndFlags & kFolderFlagCreate) != 0;
    const char* variable = nullptr;
    const char* fallback = nullptr;
    if (folder == kFolderProgramFilesCommon) {
        variable = "VEK_COMMON_FILES";
        fallback = "/usr/local/lib";
    } else if (folder == kFolderCommonAppData) {
        variable = "VEK_COMMON_APPDATA";
        fallback = "/var/lib";
    } else {
        return kFolderInvalidArgument;
    }
    std::string value = fallback;
    if (const char* env = std::getenv(variable); env && *env == '/') value = env;
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    struct stat st {};
    if (stat(value.c_str(), &st) != 0) {
        if (!create || errno != ENOENT || mkdir(value.c_str(), 0755) != 0) return kFolderNotFound;
    } else if (!S_ISDIR(st.st_mode)) {
        return kFolderNotFound;
    }
    *path = value;
    return kFolderOk;
}

}  // namespace pf::shell
