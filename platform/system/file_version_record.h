#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The fixed version record of a file, in the shape of a Windows version resource: the file
// version as two 32-bit words (major.minor in the most significant word, build.revision in the
// least) and the first translation entry. This system's files carry it thus:
//   - a kernel module (a driver): the "version=" entry of its ELF section .modinfo;
//   - a shared library: the version in its file name, behind links (libfoo.so.1 -> libfoo.so.1.2.3).
// The locale and code page are not kept in either; they are 0 and 1252, the usual values.
namespace pf {

struct FixedFileVersion {
    std::uint32_t fileVersionMS = 0;
    std::uint32_t fileVersionLS = 0;
    std::uint16_t localeId = 0;
    std::uint16_t codePage = 1252;
};

// False when the file has no version (or cannot be read).
bool ReadFixedFileVersion(const std::string& path, FixedFileVersion* out);

// The version text of an ELF image's .modinfo section ("version=" entry); false when the image
// is not a sound ELF file or has none. Every offset and size is checked against the image.
bool ModinfoVersion(const std::uint8_t* image, std::size_t size, std::string* version);

// "major[.minor[.build[.revision]]]" with numbers up to 65535; what follows the last number
// ("-rc1", "k") is ignored. False when it does not start with a number.
bool ParseVersionText(std::string_view text, FixedFileVersion* out);

}  // namespace pf
