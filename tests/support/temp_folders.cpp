#include "tests/support/temp_folders.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace mivtest {
namespace {

constexpr const char* kUnset = "\x01";

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

}  // namespace

void RemoveTree(const std::string& path) {
    if (!path.empty()) nftw(path.c_str(), &RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

TempFolders::TempFolders(const char* prefix, std::initializer_list<Variable> variables, bool create) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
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
    RemoveTree(m_root);
}

}  // namespace mivtest
