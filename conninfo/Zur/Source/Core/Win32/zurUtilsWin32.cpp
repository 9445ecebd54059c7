/*
 * Finds the service's folders and builds file paths below them. The two data folders are put
 * together from a shell folder plus fixed levels, kept in g_static and g_variable under their own
 * locks, and copied out to callers before a file name is added. The daemon's folder comes from the
 * registry on each call instead. Callers pass buffers of ZUR_MAX_PATH bytes, except to
 * ZURGetDaemonFilePath, which takes a size.
 */
#include "conninfo/Zur/Source/Core/Win32/zurUtilsWin32.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/registry/registry_store.h"
#include "platform/shell/special_folders.h"

namespace {

// One remembered folder. The lock guards both other fields, and valid turns true only once all
// levels are appended, so a failed shell lookup is tried again on the next call.
struct DataFolder {
    std::mutex lock;
    char path[ZUR_MAX_PATH] = {};
    bool valid = false;
};

DataFolder g_static;
DataFolder g_variable;

bool EndsInSeparator(const char* path, std::size_t length) {
    return length > 0 && (path[length - 1] == '\\' || path[length - 1] == '/');
}

}  // namespace

ZURResult ZURPathAppend(char* path, const char* part) {
    if (!path || !part || !*path) return 0;
    const std::size_t length = std::strlen(path);
    const std::size_t partLength = std::strlen(part);
    // Counts a separator even when path already ends in one. A 200-character path takes a part of
    // 58 (200 + 58 + 1 = 259, plus the terminator fills 260 bytes); a part of 59 is refused and
    // path stays as it was.
    if (length + partLength + 1 >= ZUR_MAX_PATH) {
        ZURLOG(DiagWarning, "ZURPathAppend", "ZURPathAppend: '%s' + '%s' too long\n", path, part);
        return 0;
    }
    if (!EndsInSeparator(path, length)) {
        path[length] = '/';
        path[length + 1] = '\0';
    }
    std::strcat(path, part);
    return 0;
}

ZURResult ZURCreateDirectory(const char* path) {
    struct stat st {};
    if (stat(path, &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ZURResult_GeneralError;
    if (mkdir(path, 0755) == 0) return 0;
    // Another process or thread may have made the directory between the stat and the mkdir; that
    // counts as success, provided it really is a directory.
    if (errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return ZUR_REPORT(ZURResult_GeneralError, "Failed to create directory");
}

ZURResult ZURGetDaemonFilePath(char* destination, std::size_t size, const char* fileName) {
    using namespace pf::registry;
    Key root = Key::RootKey(Root::LocalMachine);
    Key key;
    if (!root.IsOpen() || root.Open("SOFTWARE\\Vekaro\\ZUR", &key) != Status::Ok) return ZURResult_GeneralError;
    std::string data;
    if (key.QueryValue("ZURD", nullptr, &data) != Status::Ok) return ZURResult_GeneralError;
    if (data.size() > ZUR_MAX_PATH) data.resize(ZUR_MAX_PATH);
    // Registry text may carry its terminator or more behind it, so the string ends at the first
    // zero byte.
    if (const auto nul = data.find('\0'); nul != std::string::npos) data.resize(nul);
    if (data.empty()) return ZURResult_GeneralError;
    const auto cut = data.find_last_of("\\/");
    if (cut == std::string::npos) return ZURResult_GeneralError;
    // Keeps the separator: "C:\A\d.exe" with "x.dll" gives "C:\A\x.dll", and a null fileName gives
    // "C:\A\".
    const std::string result = data.substr(0, cut + 1) + (fileName ? fileName : "");
    if (destination && size > 0 && result.size() <= size - 1) std::memcpy(destination, result.c_str(), result.size() + 1);
    return 0;
}

std::uint32_t ZURSHGetFolderPath(void* /*window*/, int folder, void* /*token*/, std::uint32_t /*flags*/, char* path) {
    if (!path) return pf::shell::kFolderUnexpected;
    // Emptied first, so a failed lookup leaves an empty string in the caller's buffer.
    path[0] = '\0';
    std::string value;
    const std::uint32_t rc = pf::shell::GetFolderPath(folder, &value);
    if (rc != 0) return rc;
    if (value.size() >= ZUR_MAX_PATH) return pf::shell::kFolderUnexpected;
    std::memcpy(path, value.c_str(), value.size() + 1);
    return 0;
}

ZURResult MakeStaticDataPath(char* destination, const char* fileName, int create) {
    std::lock_guard<std::mutex> lock(g_static.lock);
    // A non-zero create works the folder out afresh even when it is known, so that each level is
    // made again if it has gone.
    if (!g_static.valid || create) {
        std::memset(g_static.path, 0, sizeof g_static.path);
        g_static.valid = false;
        if (ZURSHGetFolderPath(nullptr, CSIDL_PROGRAM_FILES_COMMON | CSIDL_FLAG_CREATE, nullptr, 0, g_static.path) != 0) {
            ZURLOG(DiagWarning, "MakeStaticDataPath", "MakeStaticDataPath() SHGetFolderPath(CSIDL_PROGRAM_FILES_COMMON) failed");
            return ZUR_REPORT(ZURResult_GeneralError, "Failed to get PROGRAM_FILES_COMMON path");
        }
        if (create) ZURCreateDirectory(g_static.path);
        ZURPathAppend(g_static.path, "VEK");
        if (create) ZURCreateDirectory(g_static.path);
        ZURPathAppend(g_static.path, "ZUR");
        if (create) ZURCreateDirectory(g_static.path);
        g_static.valid = true;
    }
    // Copies the whole buffer while the lock is held; the file name then goes onto the copy and
    // the remembered folder stays bare.
    std::memcpy(destination, g_static.path, ZUR_MAX_PATH);
    if (fileName && *fileName) ZURPathAppend(destination, fileName);
    return 0;
}

ZURResult MakeVariableDataPath(char* destination, const char* fileName, int create) {
    std::lock_guard<std::mutex> lock(g_variable.lock);
    if (!g_variable.valid) {
        std::memset(g_variable.path, 0, sizeof g_variable.path);
        const std::uint32_t rc =
            ZURSHGetFolderPath(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, g_variable.path);
        if (rc != 0) {
            ZURLOG(DiagWarning, "MakeVariableDataPath", "MakeVariableDataPath() SHGetFolderPath(CSIDL_COMMON_APPDATA) failed 0x%08X", rc);
            return ZUR_REPORT(ZURResult_GeneralError, "Failed to get COMMON_APPDATA path");
        }
        if (create) ZURCreateDirectory(g_variable.path);
        // mkdir makes a single level, so each parent has to exist before the next name is
        // appended.
        for (const char* level : {"VEK", "ZUR", "1.0"}) {
            ZURPathAppend(g_variable.path, level);
            if (create) ZURCreateDirectory(g_variable.path);
        }
        g_variable.valid = true;
    }
    std::memcpy(destination, g_variable.path, ZUR_MAX_PATH);
    if (fileName && *fileName) ZURPathAppend(destination, fileName);
    return 0;
}

ZURResult ZURGetDaemonPath(char* destination) { return MakeStaticDataPath(destination, "VEKzurd.exe", 1); }
ZURResult ZURGetDialerPath(char* destination) { return MakeStaticDataPath(destination, "VEKDial.exe", 1); }

void ZURResetDataPathsForTest() {
    // Takes one lock at a time, never both together.
    for (DataFolder* folder : {&g_static, &g_variable}) {
        std::lock_guard<std::mutex> lock(folder->lock);
        folder->valid = false;
        folder->path[0] = '\0';
    }
}
