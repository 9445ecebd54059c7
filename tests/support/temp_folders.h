#pragma once
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace mivtest {

// A temporary folder for one test, with environment variables that point at subfolders of it
// while the object lives; their old values come back afterwards and the folder is removed.
// With `create`, the subfolders are made (0700); otherwise the code under test makes them.
// Make it before any thread of the test starts.
class TempFolders {
public:
    using Variable = std::pair<const char*, const char*>;  // variable name, subfolder
    TempFolders(const char* prefix, std::initializer_list<Variable> variables, bool create);
    ~TempFolders();
    TempFolders(const TempFolders&) = delete;
    TempFolders& operator=(const TempFolders&) = delete;

    const std::string& Root() const { return m_root; }
    std::string Path(const char* subfolder) const { return m_root + "/" + subfolder; }

private:
    std::string m_root;
    std::vector<std::pair<std::string, std::string>> m_saved;  // name, old value or "\x01" for none
};

// Keeps the values of environment variables (set or not) and brings them back when it goes, for
// a test that sets or clears them.
class SavedEnvironment {
public:
    explicit SavedEnvironment(std::initializer_list<const char*> names);
    ~SavedEnvironment();
    SavedEnvironment(const SavedEnvironment&) = delete;
    SavedEnvironment& operator=(const SavedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::string>> m_saved;  // name, old value or "\x01" for none
};

// Removes a tree without following links.
void RemoveTree(const std::string& path);

}  // namespace mivtest
