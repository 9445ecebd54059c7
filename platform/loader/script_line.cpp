/*
 * Splits a "#!" line into interpreter and argument by working on a fixed, NUL-filled copy of the
 * file's first bytes. It first finds the line's end, then trims blanks, then cuts out the name and
 * what follows.
 */
#include "platform/loader/script_line.h"

#include <algorithm>
#include <cstring>

namespace pf::loader {
namespace {

bool SpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// The end is exclusive, and null means that only blanks were left.
const char* NextNonSpaceOrTab(const char* p, const char* end) {
    for (; p < end; ++p)
        if (!SpaceOrTab(*p)) return p;
    return nullptr;
}

const char* NextTerminator(const char* p, const char* end) {
    for (; p < end; ++p)
        if (SpaceOrTab(*p) || *p == '\0') return p;
    return nullptr;
}

}  // namespace

bool IsScriptHead(std::string_view head) { return head.size() >= 2 && head[0] == '#' && head[1] == '!'; }

bool ParseScriptLine(std::string_view head, std::string* interpreter, std::string* argument, const char** wrong) {
    const auto fail = [wrong](const char* what) {
        if (wrong) *wrong = what;
        return false;
    };
    // Cleared first, so a failed call leaves both empty.
    interpreter->clear();
    argument->clear();
    if (!IsScriptHead(head)) return fail("not a script");
    // What the kernel has of the file: its first bytes, NULs after a short file; its last byte
    // ends every line.
    char buffer[kScriptHeadSize] = {};
    std::memcpy(buffer, head.data(), std::min(head.size(), sizeof buffer));
    const char* const last = buffer + sizeof buffer - 1;
    const char* end = nullptr;
    // A NUL stops the search, so a line feed behind one does not count.
    for (const char* p = buffer; p < buffer + sizeof buffer && *p != '\0'; ++p)
        if (*p == '\n') {
            end = p;
            break;
        }
    if (!end) {
        // No line end: the name must end before the bytes do.
        const char* name = NextNonSpaceOrTab(buffer + 2, last);
        // A short file such as "#!/bin/sh" without a line feed passes, as the NUL behind the name
        // ends it.
        if (name && !NextTerminator(name, last)) return fail("its first line is too long");
        end = last;
    }
    while (SpaceOrTab(end[-1])) --end;  // buffer[1] is '!'
    const char* name = NextNonSpaceOrTab(buffer + 2, end);
    const char* gap = name ? NextTerminator(name, end) : nullptr;
    // The two are equal when a NUL comes first, as in a file of just "#!".
    if (!name || name == gap) return fail("its first line names no interpreter");
    interpreter->assign(name, gap ? gap : end);
    // A NUL behind the name rules out an argument; otherwise inner blanks stay, so "#!/usr/bin/env
    // -S a b" gives the single argument "-S a b".
    if (gap && *gap != '\0')
        if (const char* from = NextNonSpaceOrTab(gap, end))
            argument->assign(from, strnlen(from, static_cast<std::size_t>(end - from)));
    return true;
}

}  // namespace pf::loader
