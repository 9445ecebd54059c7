/*
 * Turns the text of an account file into entries, all or nothing. Each of the three parsers clears
 * its output, then gives ForEachEntry a field count and a callback that checks one line's fields
 * and appends one entry. The first line that either of them refuses ends the walk, and Done then
 * drops the entries gathered before it. Fields are views into the caller's text; only what an
 * entry keeps is copied.
 */
#include "platform/loader/account_files.h"

#include <cstdint>

namespace pf::loader {
namespace {

// The colon-separated fields of each entry line, or false when a line has another count.
template <typename Each>
bool ForEachEntry(std::string_view text, std::size_t fieldCount, Each each) {
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        // Moves on before the line is looked at, so that the continue below cannot meet the same
        // line again. A last line without a newline still counts, and a final newline adds no
        // empty line.
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        if (line.empty() || line[0] == '#') continue;
        fields.clear();
        for (std::size_t start = 0;;) {
            const std::size_t colon = line.find(':', start);
            // Empty fields count too: "a::b" gives "a", "" and "b", and a colon at the end gives
            // one more empty field.
            fields.push_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        // The count is tested first because the callbacks index the fields without a check of
        // their own.
        if (fields.size() != fieldCount || !each(fields)) return false;
    }
    // Also reached for an empty text or one of comments alone, which thus succeeds with no
    // entries.
    return true;
}

// Without the cast, bytes from 0x80 up would be negative where char is signed, and so pass for
// control characters.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// A field without control characters; with blanks or not.
bool IsText(std::string_view field, bool blanks) {
    for (const char c : field)
        if (IsControl(c) || (!blanks && c == ' ')) return false;
    return true;
}

bool IsName(std::string_view field) {
    return !field.empty() && field[0] != '+' && field[0] != '-' && IsText(field, false) &&
           field.find(',') == std::string_view::npos;
}

// Plain decimal below 4294967295 (which is -1 to the system calls).
bool IsNumber(std::string_view field, std::uint32_t* value) {
    // Ten digits at most keep the sum below far from overflowing 64 bits. "0" passes, "007" does
    // not.
    if (field.empty() || field.size() > 10 || (field.size() > 1 && field[0] == '0')) return false;
    std::uint64_t number = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number >= 0xFFFFFFFFu) return false;
    *value = static_cast<std::uint32_t>(number);
    return true;
}

// Names parted by single commas ("" is the empty list).
bool IsNameList(std::string_view field, std::vector<std::string>* names) {
    names->clear();
    if (field.empty()) return true;
    for (std::size_t start = 0;;) {
        const std::size_t comma = field.find(',', start);
        const std::string_view name =
            field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // "a,,b" and "a," both yield an empty name here and are refused. Names already added stay
        // in the list, which the callers drop with their entry.
        if (!IsName(name)) return false;
        names->emplace_back(name);
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

template <typename Entry>
bool Done(bool ok, std::vector<Entry>* entries) {
    if (!ok) entries->clear();
    return ok;
}

}  // namespace

bool ParsePasswdFile(std::string_view text, std::vector<PasswdEntry>* entries) {
    entries->clear();
    return Done(ForEachEntry(text, 7,
                             [entries](const std::vector<std::string_view>& f) {
                                 PasswdEntry e;
                                 std::uint32_t uid = 0, gid = 0;
                                 // The password, gecos, home and shell are checked although the
                                 // entry does not keep them: an odd character there refuses the
                                 // file as well.
                                 if (!IsName(f[0]) || !IsText(f[1], false) || !IsNumber(f[2], &uid) ||
                                     !IsNumber(f[3], &gid) || !IsText(f[4], true) || !IsText(f[5], true) ||
                                     !IsText(f[6], true))
                                     return false;
                                 e.name = f[0];
                                 e.uid = uid;
                                 e.gid = gid;
                                 entries->push_back(std::move(e));
                                 return true;
                             }),
                entries);
}

bool ParseGroupFile(std::string_view text, std::vector<GroupEntry>* entries) {
    entries->clear();
    return Done(ForEachEntry(text, 4,
                             [entries](const std::vector<std::string_view>& f) {
                                 GroupEntry e;
                                 std::uint32_t gid = 0;
                                 if (!IsName(f[0]) || !IsText(f[1], false) || !IsNumber(f[2], &gid) ||
                                     !IsNameList(f[3], &e.members))
                                     return false;
                                 e.name = f[0];
                                 e.password = f[1];
                                 e.gid = gid;
                                 // Entries stay in file order and repeated names or numbers are
                                 // all kept, so a caller has to look at each match.
                                 entries->push_back(std::move(e));
                                 return true;
                             }),
                entries);
}

bool ParseGshadowFile(std::string_view text, std::vector<GshadowEntry>* entries) {
    entries->clear();
    return Done(ForEachEntry(text, 4,
                             [entries](const std::vector<std::string_view>& f) {
                                 GshadowEntry e;
                                 // Both lists may be empty: "staff:!::" has four fields and gives
                                 // an entry without administrators or members.
                                 if (!IsName(f[0]) || !IsText(f[1], false) || !IsNameList(f[2], &e.administrators) ||
                                     !IsNameList(f[3], &e.members))
                                     return false;
                                 e.name = f[0];
                                 e.password = f[1];
                                 entries->push_back(std::move(e));
                                 return true;
                             }),
                entries);
}

}  // namespace pf::loader
