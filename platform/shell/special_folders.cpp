/*
 * Turns a folder id into the path of an existing directory. GetFolderPath splits the request: the
 * user's documents and home go to UserFolder, which draws on the desktop's tool, the environment
 * and the user database, while the two shared folders come from an environment variable or a fixed
 * default. A candidate for a user's folder counts only when it is absolute and stat finds a
 * directory there. Nothing is cached, so a later call sees a changed environment.
 */
#include "platform/shell/special_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/ipc/process.h"

extern char** environ;

namespace pf::shell {
namespace {

bool IsFolder(const std::string& path) {
    struct stat st {};
    // The empty test has to come first, as front() on an empty string is undefined. stat follows
    // links, so a link to a folder counts as one.
    return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The name as the user would write it: no doubled slashes (a home named with a final slash
// gives "$HOME/Dokumente" one), none at the end.
std::string TidyName(const std::string& path) {
    std::string tidy;
    // A slash is dropped when the text so far already ends in one: "/home//u/" becomes "/home/u/",
    // and the loop below takes the last slash off. Its size test keeps "/" itself whole.
    for (const char c : path)
        if (c != '/' || tidy.empty() || tidy.back() != '/') tidy += c;
    while (tidy.size() > 1 && tidy.back() == '/') tidy.pop_back();
    return tidy;
}

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && IsFolder(home)) return TidyName(home);
    // getpwuid_r puts the entry's strings in this buffer, so pw_dir lives no longer than it does;
    // TidyName returns a copy. An entry that does not fit makes the call fail and counts as no
    // home.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A user without an entry gives result 0 and a null found, so both are tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        IsFolder(found->pw_dir))
        return TidyName(found->pw_dir);
    return {};
}

// The first line that the desktop's own tool writes for the user's documents folder; empty
// when the tool is not there or says nothing.
std::string AskXdgUserDir() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy on descriptor 1 lacks the close-on-exec flag of the pipe's own ends, so the tool
    // keeps just this one.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char name[] = "xdg-user-dir";
    char kind[] = "DOCUMENTS";
    char* argv[] = {name, kind, nullptr};
    pid_t pid = -1;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    pf::ipc::SetSpawnSignals(&attributes);
    const int spawned = ::posix_spawnp(&pid, name, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    if (spawned == 0) {
        char buffer[1024];
        // End of file comes only once no write end is open, which is why the parent closes its own
        // before this loop. Beyond the limit the loop reads on and drops the data, so that the
        // tool cannot hang on a full pipe and waitpid returns.
        for (;;) {
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // A folder's name, not a book: what goes beyond is no answer of the tool's.
            if (text.size() < 8192) text.append(buffer, static_cast<std::size_t>(n));
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(out[0]);
    const std::size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return text;
}

std::uint32_t UserFolder(int folder, std::string* path) {
    std::string value;
    if (folder == kFolderPersonal) {
        value = AskXdgUserDir();
        if (!IsFolder(value)) value.clear();
    }
    if (value.empty()) value = HomeFolder();
    if (value.empty()) return kFolderNotFound;
    *path = TidyName(value);
    return kFolderOk;
}

}  // namespace

std::uint32_t GetFolderPath(int folderAndFlags, std::string* path) {
    if (!path) return kFolderInvalidArgument;
    path->clear();
    // The low byte is the id: 0x802B gives 0x2B with the create flag set.
    const int folder = folderAndFlags & 0xFF;
    const bool create = (folderAndFlags & kFolderFlagCreate) != 0;
    if (folder == kFolderPersonal || folder == kFolderProfile) return UserFolder(folder, path);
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
        // Only a missing folder leads to mkdir; a stat that fails for another reason, or a missing
        // parent, ends as kFolderNotFound.
        if (!create || errno != ENOENT || mkdir(value.c_str(), 0755) != 0) return kFolderNotFound;
    } else if (!S_ISDIR(st.st_mode)) {
        return kFolderNotFound;
    }
    *path = value;
    return kFolderOk;
}

}  // namespace pf::shell
