/*
 * Gives a test a fresh folder under /tmp, points environment variables into it, and undoes both at
 * the end. TempFolders and SavedEnvironment note the old values in their constructors and put them
 * back in their destructors. RemoveTree deletes depth first, working from open folder descriptors.
 */
#include "tests/support/temp_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace mivtest {
namespace {

// Stands for a variable that was not set, so that the destructors can tell it from one set to an
// empty text.
constexpr const char* kUnset = "\x01";

// Removes name in the folder parent, without following links. A folder of this process's user
// that the user may not change (a test's read-only folder) is opened up first: root needs no
// right to remove, an ordinary user does.
void RemoveAt(int parent, const char* name) {
    struct stat st {};
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlinkat(parent, name, 0);
        return;
    }
    if (st.st_uid == geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU) fchmodat(parent, name, st.st_mode | S_IRWXU, 0);
    // O_NOFOLLOW makes the open fail if the name has become a link since fstatat looked at it.
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR* dir = fdopendir(fd)) {
            std::vector<std::string> children;  // read to the end before the folder changes
            while (const dirent* entry = readdir(dir)) {
                const std::string_view child = entry->d_name;
                if (child != "." && child != "..") children.emplace_back(child);
            }
            // Children are named relative to the open folder, so path length does not grow with
            // depth, but one descriptor stays open per level.
            for (const std::string& child : children) RemoveAt(dirfd(dir), child.c_str());
            closedir(dir);
        } else {
            // fdopendir takes over the descriptor when it succeeds, and closedir then closes it;
            // after a failure it is still ours to close.
            close(fd);
        }
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

void RemoveTree(const std::string& path) {
    if (!path.empty()) RemoveAt(AT_FDCWD, path.c_str());
}

TempFolders::TempFolders(const char* prefix, std::initializer_list<Variable> variables, bool create) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkdtemp writes the chosen name into pattern itself. When it fails, m_root stays empty, and
    // RemoveTree ignores an empty path.
    if (mkdtemp(pattern.data())) m_root = pattern;
    for (const auto& [name, subfolder] : variables) {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old ? old : kUnset);
        const std::string path = Path(subfolder);
        if (create) mkdir(path.c_str(), 0700);
        setenv(name, path.c_str(), 1);
    }
}

SavedEnvironment::SavedEnvironment(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old ? old : kUnset);
    }
}

SavedEnvironment::~SavedEnvironment() {
    for (const auto& [name, value] : m_saved) {
        if (value == kUnset)
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
}

TempFolders::~TempFolders() {
    for (const auto& [name, value] : m_saved) {
        if (value == kUnset)
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
    // Comes after the variables are restored, so they no longer point into the folder when it
    // goes.
    RemoveTree(m_root);
}

}  // namespace mivtest
