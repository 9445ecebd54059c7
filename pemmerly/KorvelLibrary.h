#pragma once
#include <string>

// One of the outside install libraries, looked for in this library's own folder and then in
// each folder above it, loaded for one operation and freed after it.
class KorvelLibrary {
public:
    explicit KorvelLibrary(const char* name) : fName(name) {}
    ~KorvelLibrary() { free(); }
    KorvelLibrary(const KorvelLibrary&) = delete;
    KorvelLibrary& operator=(const KorvelLibrary&) = delete;

    // True when the library is loaded (now or before).
    bool load();
    void free();
    bool isLoaded() const { return fHandle != nullptr; }
    // An entry point; null when the library is not loaded or lacks it.
    void* entry(const char* name) const;

    // The folder of this library's own file.
    static std::string ownFolder();

private:
    const char* fName;
    void* fHandle = nullptr;
};
