/*
 * Reads and edits ini text as a list of lines, each kept with its own line end so that untouched
 * lines go back byte for byte. Reading and writing share one path: ReadWhole loads the file,
 * SplitLines cuts it up, FindSection bounds the section and KeyValueStart tests the lines in it. A
 * write then changes the list, and WriteLines joins it and replaces the file. Nothing is cached,
 * so each call reads the file again.
 */
#include "platform/files/profile_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files/atomic_file.h"

namespace pf {
namespace {

constexpr std::size_t kMaxProfileBytes = 16 * 1024 * 1024;

struct Line {
    std::string text;  // without its end
    std::string end;   // "\r\n", "\n" or "" for a last line without one
};

// The file's bytes; false when it cannot be read or is too large. A missing file is empty.
bool ReadWhole(const std::string& file, std::string* content, bool* exists, mode_t* mode) {
    content->clear();
    *exists = false;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Only a missing file passes as empty. Other failures, such as a link in the file's place,
    // must give false, or a write would replace content that was never read.
    if (fd < 0) return errno == ENOENT;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxProfileBytes) {
        close(fd);
        return false;
    }
    *exists = true;
    *mode = st.st_mode & 07777;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        content->append(buffer, static_cast<std::size_t>(n));
        // The size is tested again as bytes arrive, since the file may grow after fstat.
        if (content->size() > kMaxProfileBytes) {
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

// Each byte lands in a text or an end, so joining them gives the content back. "a=1\r\nb" becomes
// "a=1" with "\r\n" and "b" with an empty end; empty content gives no lines.
std::vector<Line> SplitLines(const std::string& content) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t lf = content.find('\n', start);
        if (lf == std::string::npos) {
            lines.push_back({content.substr(start), ""});
            break;
        }
        std::size_t end = lf;
        if (end > start && content[end - 1] == '\r') --end;
        lines.push_back({content.substr(start, end - start), content.substr(end, lf + 1 - end)});
        start = lf + 1;
    }
    return lines;
}

// Folds ASCII letters only, whatever the locale, so accented letters of the code page match only
// in the same case.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// at must not be past the end of a, because the subtraction is unsigned and would wrap round.
bool EqualNoCase(const std::string& a, std::size_t at, const char* b, std::size_t n) {
    if (a.size() - at < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (Lower(a[at + i]) != Lower(b[i])) return false;
    return true;
}

std::size_t SkipBlanks(const std::string& s, std::size_t i = 0) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

// The section name of a "[name]" line; false for any other line.
bool SectionName(const std::string& line, std::string* name) {
    const std::size_t open = SkipBlanks(line);
    if (open >= line.size() || line[open] != '[') return false;
    // The first ']' closes the name and the rest of the line is ignored: "[ Ports ] x" gives
    // "Ports".
    const std::size_t close = line.find(']', open + 1);
    if (close == std::string::npos) return false;
    std::size_t b = SkipBlanks(line, open + 1), e = close;
    while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
    *name = line.substr(b, e - b);
    return true;
}

bool IsSection(const std::string& line, const char* section) {
    std::string name;
    // The lengths have to match first, as EqualNoCase alone would take "Ports2" for "Ports".
    return SectionName(line, &name) && name.size() == std::strlen(section) &&
           EqualNoCase(name, 0, section, name.size());
}

// Where the key's value starts in the line, or npos when the line is not the key's.
std::size_t KeyValueStart(const std::string& line, const char* key) {
    const std::size_t at = SkipBlanks(line);
    const std::size_t n = std::strlen(key);
    if (!EqualNoCase(line, at, key, n)) return std::string::npos;
    std::size_t i = SkipBlanks(line, at + n);
    // For " Key =5" and "key", the key is found at 1, the '=' at 5, and the value starts at 6.
    // "KeyTwo=5" stops here, since 'T' follows the key.
    if (i >= line.size() || line[i] != '=') return std::string::npos;
    return i + 1;
}

// The lines of the section: [first, last) after its header; first is npos without the section.
void FindSection(const std::vector<Line>& lines, const char* section, std::size_t* header, std::size_t* end) {
    *header = std::string::npos;
    *end = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string name;
        if (*header == std::string::npos) {
            // The first header of that name opens the section and the next header of any name ends
            // it, so a second section of the same name is not looked at. With headers at 0 and 3,
            // the section's lines are 1 and 2.
            if (IsSection(lines[i].text, section)) *header = i;
        } else if (SectionName(lines[i].text, &name)) {
            *end = i;
            return;
        }
    }
}

bool WriteLines(const std::string& file, const std::vector<Line>& lines, bool exists, mode_t mode) {
    std::string content;
    for (const Line& line : lines) content += line.text + line.end;
    const std::size_t slash = file.find_last_of('/');
    // "a.ini" is placed in ".", "/a.ini" in "/" and "/x/a.ini" in "/x"; a path that ends in '/'
    // leaves no name and is refused below.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    if (name.empty()) return false;
    return ReplaceFileIn(folder, name.c_str(), content.data(), content.size(), exists ? mode : 0600);
}

}  // namespace

bool WriteProfileString(const std::string& file, const char* section, const char* key, const char* value) {
    if (!section || file.empty()) return false;
    std::string content;
    bool exists = false;
    mode_t mode = 0600;
    if (!ReadWhole(file, &content, &exists, &mode)) return false;
    std::vector<Line> lines = SplitLines(content);
    std::size_t header = 0, end = 0;
    FindSection(lines, section, &header, &end);

    // A null key is handled before value is looked at. The header goes with all lines up to the
    // next one, comments and blank lines too; when there is no such section, that is success and
    // the file is not rewritten.
    if (!key) {
        if (header == std::string::npos) return true;
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(header), lines.begin() + static_cast<std::ptrdiff_t>(end));
        return WriteLines(file, lines, exists, mode);
    }
    std::size_t found = std::string::npos;
    if (header != std::string::npos) {
        // The first matching line is the one that is changed, removed or read; later lines of the
        // same key stay as they are.
        for (std::size_t i = header + 1; i < end && found == std::string::npos; ++i)
            if (KeyValueStart(lines[i].text, key) != std::string::npos) found = i;
    }
    if (!value) {
        if (found == std::string::npos) return true;
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(found));
        return WriteLines(file, lines, exists, mode);
    }
    const Line entry{std::string(key) + "=" + value, "\r\n"};
    if (found != std::string::npos) {
        // Only the text is swapped, so a line that ended in a bare LF still does. Blanks before
        // the key and its old spelling give way to the caller's.
        lines[found].text = entry.text;
        if (lines[found].end.empty()) lines[found].end = "\r\n";
    } else {
        // Without this, a line added after a last line that has no end would run on from it, as in
        // "a=1b=2".
        if (!lines.empty() && lines.back().end.empty()) lines.back().end = "\r\n";
        if (header == std::string::npos) {
            lines.push_back({std::string("[") + section + "]", "\r\n"});
            lines.push_back(entry);
        } else {
            // After the section's last line that is not blank.
            std::size_t at = end;
            while (at > header + 1 && lines[at - 1].text.find_first_not_of(" \t") == std::string::npos) --at;
            // With the header at 0, "a=1" at 1, a blank line at 2 and the next header at 3, at
            // goes from 3 to 2 and the blank line still parts the sections.
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
        }
    }
    return WriteLines(file, lines, exists, mode);
}

std::string GetProfileString(const std::string& file, const char* section, const char* key, const char* fallback) {
    const std::string none = fallback ? fallback : "";
    if (!section || !key || file.empty()) return none;
    std::string content;
    bool exists = false;
    mode_t mode = 0;
    if (!ReadWhole(file, &content, &exists, &mode) || !exists) return none;
    const std::vector<Line> lines = SplitLines(content);
    std::size_t header = 0, end = 0;
    FindSection(lines, section, &header, &end);
    if (header == std::string::npos) return none;
    for (std::size_t i = header + 1; i < end; ++i) {
        const std::size_t at = KeyValueStart(lines[i].text, key);
        // Everything after the '=' is returned, blanks and quotes included. "key=" gives an empty
        // string, not the fallback.
        if (at != std::string::npos) return lines[i].text.substr(at);
    }
    return none;
}

}  // namespace pf
