#pragma once
#include <string>

// One ISDN CAPI library found on the local PC, with what its version information says. Texts are
// code page 1252.
class TMivCapiFile {
public:
    TMivCapiFile() = default;
    virtual ~TMivCapiFile() = default;

    std::string FileName;  // the file name part of the path
    std::string Path;
    std::string Company;
    std::string FileVersion;
    std::string Created;
};
