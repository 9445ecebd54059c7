/*
 * Finds a file's version in two steps. ReadFixedFileVersion loads a regular file into memory and
 * has ModinfoVersion look for a version text in its ELF sections; if that gives nothing
 * ParseVersionText accepts, the name of the file behind the links is tried. Both ways end in
 * ParseVersionText, which packs up to four numbers into two words. The caller's record is written
 * only on success.
 */
#include "platform/system/file_version_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/system/system_facts.h"

namespace pf {
namespace {

// 64 MiB bounds the memory taken for one file; a larger file is not read and goes straight to the
// name step.
constexpr std::size_t kMaxImage = 64u << 20;

// Reads fixed-size numbers of an ELF image in its byte order.
struct ElfReader {
    const std::uint8_t* data;
    std::size_t size;
    bool big;

    // Comparing width with size - offset, after offset is known to be within size, keeps a huge
    // offset from wrapping round. Bytes are taken from the most significant down: 34 12 in a
    // little-endian image is read as 12, then 34, giving 0x1234.
    bool Get(std::uint64_t offset, std::size_t width, std::uint64_t* value) const {
        if (offset > size || width > size - offset) return false;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const std::uint8_t b = data[offset + (big ? i : width - 1 - i)];
            v = (v << 8) | b;
        }
        *value = v;
        return true;
    }
};

}  // namespace

// Missing numbers count as 0: "5.10-rc1" gives parts 5, 10, 0, 0, so fileVersionMS is 0x0005000A
// and fileVersionLS is 0. A fifth number is ignored.
bool ParseVersionText(std::string_view text, FixedFileVersion* out) {
    std::uint32_t parts[4] = {};
    std::size_t at = 0;
    int count = 0;
    while (count < 4) {
        if (at >= text.size() || text[at] < '0' || text[at] > '9') break;
        std::uint32_t value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
            // Checked after each digit, so value stays at or below 655359 and cannot overflow. One
            // number above 65535 refuses the whole text, as it would not fit its 16 bits.
            if (value > 0xFFFF) return false;
            ++at;
        }
        parts[count++] = value;
        // A dot is stepped over only when a digit follows, so "5.x" ends after the 5.
        if (at < text.size() && text[at] == '.' && at + 1 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '9')
            ++at;
        else
            break;
    }
    if (count == 0) return false;
    out->fileVersionMS = (parts[0] << 16) | parts[1];
    out->fileVersionLS = (parts[2] << 16) | parts[3];
    return true;
}

bool ModinfoVersion(const std::uint8_t* image, std::size_t size, std::string* version) {
    // 52 bytes is the length of a 32-bit ELF header; the longer 64-bit one is covered by the
    // checks in Get.
    if (!image || size < 52 || std::memcmp(image, "\x7f" "ELF", 4) != 0) return false;
    const bool wide = image[4] == 2;
    if (image[4] != 1 && image[4] != 2) return false;
    if (image[5] != 1 && image[5] != 2) return false;
    const ElfReader r{image, size, image[5] == 2};
    const std::size_t word = wide ? 8 : 4;
    std::uint64_t shoff = 0, shentsize = 0, shnum = 0, shstrndx = 0;
    if (!r.Get(wide ? 0x28 : 0x20, word, &shoff) || !r.Get(wide ? 0x3A : 0x2E, 2, &shentsize) ||
        !r.Get(wide ? 0x3C : 0x30, 2, &shnum) || !r.Get(wide ? 0x3E : 0x32, 2, &shstrndx))
        return false;
    const std::uint64_t minimumEntry = wide ? 64 : 40;
    if (shnum == 0 || shstrndx >= shnum || shentsize < minimumEntry) return false;
    // shnum and shentsize are 16-bit fields, so their product cannot overflow 64 bits.
    if (shoff > size || shnum * shentsize > size - shoff) return false;
    // Section header fields: name at 0, offset and size by class.
    const auto section = [&](std::uint64_t index, std::uint64_t* name, std::uint64_t* offset, std::uint64_t* length) {
        const std::uint64_t base = shoff + index * shentsize;
        return r.Get(base, 4, name) && r.Get(base + (wide ? 0x18 : 0x10), word, offset) &&
               r.Get(base + (wide ? 0x20 : 0x14), word, length) && *offset <= size && *length <= size - *offset;
    };
    std::uint64_t strName = 0, strOffset = 0, strSize = 0;
    if (!section(shstrndx, &strName, &strOffset, &strSize)) return false;
    for (std::uint64_t i = 0; i < shnum; ++i) {
        std::uint64_t name = 0, offset = 0, length = 0;
        // A section whose range leaves the image is skipped, not taken as a reason to refuse the
        // file: one without stored content, such as .bss, may state a size beyond the file's end.
        if (!section(i, &name, &offset, &length) || name >= strSize) continue;
        const char* sectionName = reinterpret_cast<const char*>(image + strOffset + name);
        const std::size_t room = static_cast<std::size_t>(strSize - name);
        // strnlen equal to room means no NUL before the string table ends; strcmp must not run on
        // such a name.
        if (strnlen(sectionName, room) == room || std::strcmp(sectionName, ".modinfo") != 0) continue;
        // NUL-separated "key=value" entries.
        const char* p = reinterpret_cast<const char*>(image + offset);
        std::size_t left = static_cast<std::size_t>(length);
        while (left > 0) {
            const std::size_t n = strnlen(p, left);
            const std::string_view entry(p, n);
            // Compared at the start of the entry, so "srcversion=" does not match.
            if (entry.substr(0, 8) == "version=") {
                *version = std::string(entry.substr(8));
                return true;
            }
            // The last entry may lack its NUL; taking n + 1 from left would then wrap round.
            if (n == left) break;
            p += n + 1;
            left -= n + 1;
        }
        return false;
    }
    return false;
}

bool ReadFixedFileVersion(const std::string& path, FixedFileVersion* out) {
    if (!out) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    std::string text;
    // Read, not mapped: a file that shrinks meanwhile only gives a short read.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<std::size_t>(st.st_size) <= kMaxImage) {
        std::vector<std::uint8_t> image(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < image.size()) {
            const ssize_t n = read(fd, image.data() + got, image.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // Parses the got bytes really read. The result can be ignored because text stays empty
        // when no version is found.
        ModinfoVersion(image.data(), got, &text);
    }
    close(fd);
    FixedFileVersion v;
    if (!text.empty() && ParseVersionText(text, &v)) {
        *out = v;
        return true;
    }
    // A shared library: the version in the name of the file behind the links.
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return false;
    const char* base = std::strrchr(resolved, '/');
    const std::string fromName = LibraryVersionFromName(base ? base + 1 : resolved);
    if (fromName.empty() || !ParseVersionText(fromName, &v)) return false;
    *out = v;
    return true;
}

}  // namespace pf
