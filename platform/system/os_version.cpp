/*
 * Supplies two separate identities: the Windows version that the program's rules see, and the real
 * Linux names shown to the user. ParseOsPersonality turns a text into a personality;
 * CurrentOsPersonality reads the environment through it once and lets a test's value, kept under a
 * mutex, take precedence. The Linux names come from os-release, whose values are unquoted, cleaned
 * and shortened, and from uname. Both have fallbacks, so a missing source does not raise an error.
 */
#include "platform/system/os_version.h"

#include <sys/utsname.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

namespace pf {
namespace {

// The text field of the Windows version record has 128 characters, including the terminating zero.
constexpr std::size_t kMaxServicePack = 127;
constexpr std::size_t kMaxName = 255;

// Takes decimal or 0x-hex and requires the whole text to be a number: "0x0200" gives 512, while
// "6a", an empty text and a value over 32 bits fail.
bool ParseNumber(std::string_view text, std::uint32_t* out) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
    return error == std::errc() && end == text.data() + text.size();
}

// "Service Pack N" or "Service Pack N.M"; anything else gives 0.0.
void ServicePackNumbers(std::string_view text, std::uint16_t* major, std::uint16_t* minor) {
    *major = 0;
    *minor = 0;
    constexpr std::string_view prefix = "Service Pack ";
    if (text.substr(0, prefix.size()) != prefix) return;
    text.remove_prefix(prefix.size());
    const std::size_t dot = text.find('.');
    std::uint32_t n = 0, m = 0;
    // The results are stored only after both parts have parsed, so "Service Pack 6a" and "Service
    // Pack 3." leave 0.0 rather than half a number. Without a dot, substr takes all the rest.
    if (!ParseNumber(text.substr(0, dot), &n) || n > 0xFFFF) return;
    if (dot != std::string_view::npos && (!ParseNumber(text.substr(dot + 1), &m) || m > 0xFFFF))
        return;
    *major = static_cast<std::uint16_t>(n);
    *minor = static_cast<std::uint16_t>(m);
}

OsPersonality FromEnvironment() {
    OsPersonality result;
    const char* text = std::getenv("OXA_OS_PERSONALITY");
    // An empty variable counts as unset and gives no message. After a failed parse, result still
    // holds the defaults, because the parser leaves it untouched.
    if (text && *text && !ParseOsPersonality(text, &result))
        std::fprintf(stderr, "OXA_OS_PERSONALITY=\"%s\" is not understood; using Windows 5.1\n", text);
    return result;
}

// Guards g_forTest, which tests may replace while other threads read it.
std::mutex g_lock;
std::optional<OsPersonality> g_forTest;

std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string content;
    // os-release is a few hundred bytes; a huge file is not one.
    content.resize(64 * 1024);
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // A shorter file ends the read early; gcount then cuts the buffer to the bytes really read.
    content.resize(static_cast<std::size_t>(in.gcount()));
    return content;
}

// One value of an os-release line: quoted ('...' literal, "..." with backslash escapes) or bare.
std::string UnquoteValue(std::string_view v) {
    std::string out;
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    if (!v.empty() && v.front() == '\'') {
        const std::size_t end = v.find('\'', 1);
        // The text starts at position 1, so its length is end - 1: for 'ab' the closing quote is
        // at 3 and two characters are taken. Without a closing quote the rest of the line is used.
        out.assign(v.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
        return out;
    }
    const bool quoted = !v.empty() && v.front() == '"';
    if (quoted) v.remove_prefix(1);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (quoted && c == '"') break;
        // Applies to bare values as well. A lone backslash at the very end has nothing to escape
        // and is kept.
        if (c == '\\' && i + 1 < v.size()) {
            out.push_back(v[++i]);
            continue;
        }
        out.push_back(c);
    }
    return out;
}

// Control characters could upset a report or a window; at most kMaxName bytes, not cutting a
// UTF-8 sequence in two.
std::string Clean(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) continue;
        out.push_back(c);
    }
    if (out.size() > kMaxName) {
        // If byte 255 is a continuation byte (10xxxxxx), the cut moves back to the start of its
        // character, which is dropped whole.
        std::size_t cut = kMaxName;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

}  // namespace

bool ParseOsPersonality(std::string_view text, OsPersonality* out) {
    if (text == "unknown") {
        // The other fields keep the Windows XP defaults; only versionKnown tells that they do not
        // count.
        OsPersonality p;
        p.versionKnown = false;
        *out = p;
        return true;
    }

    std::string_view fields[5];
    std::size_t count = 0;
    while (true) {
        const std::size_t colon = text.find(':');
        // Reached with five fields stored and text still left, so a sixth field is refused instead
        // of ignored.
        if (count == 5) return false;
        fields[count++] = text.substr(0, colon);
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    if (count < 2) return false;

    // Everything is collected in p and copied to *out only at the end, which is what leaves *out
    // alone on failure.
    OsPersonality p;
    if (!ParseNumber(fields[0], &p.platformId) ||
        (p.platformId != kPlatformWindows9x && p.platformId != kPlatformWindowsNT))
        return false;

    std::string_view version = fields[1];
    std::uint32_t numbers[3] = {0, 0, 0};
    std::size_t n = 0;
    while (true) {
        const std::size_t dot = version.find('.');
        // Refuses a fourth number, and an empty part as in "5." or "5..1".
        if (n == 3 || !ParseNumber(version.substr(0, dot), &numbers[n])) return false;
        ++n;
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    // Major and minor must each fit in a byte, because the 9x build number below packs them into
    // one byte each.
    if (n < 2 || numbers[0] > 0xFF || numbers[1] > 0xFF) return false;
    p.majorVersion = numbers[0];
    p.minorVersion = numbers[1];
    p.buildNumber = numbers[2];
    if (p.platformId == kPlatformWindows9x) {
        if (p.buildNumber > 0xFFFF) return false;
        // For 4.90.3000 this gives 0x04 << 24 | 0x5A << 16 | 0x0BB8 = 0x045A0BB8.
        p.buildNumber |= (p.majorVersion << 24) | (p.minorVersion << 16);
    }

    // Leaving the field out means no service pack; the default "Service Pack 3" does not survive
    // here.
    p.servicePack.assign(count > 2 ? fields[2] : std::string_view());
    if (p.servicePack.size() > kMaxServicePack) return false;
    ServicePackNumbers(p.servicePack, &p.servicePackMajor, &p.servicePackMinor);

    p.hasExtendedRecord = p.platformId == kPlatformWindowsNT && p.majorVersion >= 5;
    p.productType = kProductWorkstation;
    p.suiteMask = 0;
    if (count > 3) {
        std::uint32_t type = 0;
        // The default holds only when the field is absent: an empty one, as after a trailing ':',
        // fails to parse.
        if (!ParseNumber(fields[3], &type) || type < 1 || type > 3) return false;
        p.productType = static_cast<std::uint8_t>(type);
    }
    if (count > 4) {
        std::uint32_t mask = 0;
        if (!ParseNumber(fields[4], &mask) || mask > 0xFFFF) return false;
        p.suiteMask = static_cast<std::uint16_t>(mask);
    }
    *out = p;
    return true;
}

OsPersonality CurrentOsPersonality() {
    // Initialised once, on the first call, even with several threads. Later changes to the
    // variable have no effect, and the message about a bad value appears at most once.
    static const OsPersonality fromEnvironment = FromEnvironment();
    std::lock_guard<std::mutex> lock(g_lock);
    // Returns a copy made under the lock, so a later change by a test cannot touch it.
    return g_forTest ? *g_forTest : fromEnvironment;
}

void SetOsPersonalityForTest(const OsPersonality* personality) {
    std::lock_guard<std::mutex> lock(g_lock);
    // The value is copied, so the caller's object need not outlive the call.
    if (personality)
        g_forTest = *personality;
    else
        g_forTest.reset();
}

std::string OsReleaseName(std::string_view content) {
    std::string pretty, name, version;
    std::istringstream lines{std::string(content)};
    std::string line;
    while (std::getline(lines, line)) {
        std::string_view l = line;
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        if (l.empty() || l.front() == '#') continue;
        // Splits at the first '=', so a value may contain more of them. If a key is repeated, its
        // last line wins.
        const std::size_t eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = l.substr(0, eq);
        if (key == "PRETTY_NAME")
            pretty = Clean(UnquoteValue(l.substr(eq + 1)));
        else if (key == "NAME")
            name = Clean(UnquoteValue(l.substr(eq + 1)));
        else if (key == "VERSION")
            version = Clean(UnquoteValue(l.substr(eq + 1)));
    }
    if (!pretty.empty()) return pretty;
    if (name.empty()) return {};
    // Each part can be 255 bytes long by itself, so the joined text has to be cut again.
    return Clean(version.empty() ? name : name + " " + version);
}

std::string SystemProductName() {
    // The file in /etc goes first. One that is missing, empty or gives no name passes the turn to
    // the next.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        const std::string content = ReadFile(path);
        if (content.empty()) continue;
        std::string name = OsReleaseName(content);
        if (!name.empty()) return name;
    }
    return "Linux";
}

std::string KernelDescription() {
    utsname u{};
    if (uname(&u) != 0) return "Linux";
    // The release and machine strings go through Clean as well, so the text obeys the same length
    // limit as the os-release name.
    return Clean(std::string(u.sysname) + " " + u.release + " " + u.machine);
}

std::string KernelRelease() {
    utsname u{};
    if (uname(&u) != 0) return {};
    return Clean(u.release);
}

}  // namespace pf
