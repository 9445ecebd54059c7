/*
 * Judges whether an account or a numeric id is fit for a service, from the system's account
 * settings. The two Read functions gather facts from files, and the Why functions weigh an id or
 * account against them without opening a file, returning a reason in words or an empty string when
 * they find none. Facts therefore have to be read first. A failed read of subordinate ids shows
 * only in its error field, which the caller must look at, since the judging function does not.
 */
#include "platform/routing/service_user.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <type_traits>

namespace pf::routing {

namespace {

// A number as login.defs writes them: decimal, octal (0...) or hexadecimal (0x...).
bool ParseLoginDefsNumber(std::string text, unsigned long* value) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    // strtoul would skip blanks and accept a sign, turning -1 into a huge number, so the text has
    // to start with a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 picks the base from the prefix: 1000, 01750 and 0x3E8 all give 1000.
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
    // The highest uid_t value means "no user" in system calls, so 4294967294 is the largest number
    // taken. The output is written only on success.
    if (errno != 0 || *end != '\0' || parsed > static_cast<uid_t>(-1) - 1) return false;
    *value = parsed;
    return true;
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A login.defs that cannot be opened yields no lines, so the defaults stand.
LoginFacts LoginFacts::Read(const std::string& loginDefs, const std::string& shellsFile) {
    LoginFacts facts;
    std::ifstream defs(loginDefs);
    std::string line;
    // As useradd reads it: a name's value is the rest of its line; the last line of a name counts,
    // and a value that is no number leaves the default.
    std::string uidMin, uidMax, subUidMin, subUidMax, subUidCount, subGidMin, subGidMax, subGidCount;
    while (std::getline(defs, line)) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        const std::size_t nameEnd = line.find_first_of(" \t", start);
        // A name that ends its line has no value and is passed over. One followed only by blanks
        // gets an empty value, which replaces an earlier one and so leaves the default in force.
        if (nameEnd == std::string::npos) continue;
        const std::string name = line.substr(start, nameEnd - start);
        const std::size_t valueStart = line.find_first_not_of(" \t", nameEnd);
        // Dropping the carriage return lets a file with Windows line ends still give numbers.
        const std::size_t valueEnd = line.find_last_not_of(" \t\r");
        const std::string value =
            valueStart == std::string::npos ? "" : line.substr(valueStart, valueEnd + 1 - valueStart);
        if (name == "UID_MIN") uidMin = value;
        if (name == "UID_MAX") uidMax = value;
        if (name == "SUB_UID_MIN") subUidMin = value;
        if (name == "SUB_UID_MAX") subUidMax = value;
        if (name == "SUB_UID_COUNT") subUidCount = value;
        if (name == "SUB_GID_MIN") subGidMin = value;
        if (name == "SUB_GID_MAX") subGidMax = value;
        if (name == "SUB_GID_COUNT") subGidCount = value;
    }
    // Runs after the whole file is read, so an invalid last value is not made up for by a valid
    // earlier one. The cast takes its type from the field pointed to.
    const auto take = [](const std::string& text, auto* into) {
        unsigned long number = 0;
        if (ParseLoginDefsNumber(text, &number)) *into = static_cast<std::remove_pointer_t<decltype(into)>>(number);
    };
    take(uidMin, &facts.firstLoginUid);
    take(uidMax, &facts.lastLoginUid);
    take(subUidMin, &facts.firstSubUid);
    take(subUidMax, &facts.lastSubUid);
    take(subUidCount, &facts.subUidCount);
    take(subGidMin, &facts.firstSubGid);
    take(subGidMax, &facts.lastSubGid);
    take(subGidCount, &facts.subGidCount);
    // As getusershell(3) reads it: an entry starts at a '/' and ends at a space or a '#'.
    std::ifstream shells(shellsFile);
    // Tells a missing file from an empty one: without the file any shell but nologin and false
    // counts as a login shell, with an empty file none does.
    facts.shellsKnown = shells.is_open();
    while (std::getline(shells, line)) {
        // Whichever comes first decides: "# /bin/sh" is a comment, while "/bin/bash # x" gives
        // /bin/bash.
        const std::size_t start = line.find_first_of("#/");
        if (start == std::string::npos || line[start] == '#') continue;
        const std::size_t end = line.find_first_of(" \t#", start);
        facts.shells.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return facts;
}

bool LoginFacts::IsLoginShell(const std::string& shell) const {
    // An account with an empty shell field is given /bin/sh at login, so it is judged as that.
    const std::string used = shell.empty() ? "/bin/sh" : shell;
    const std::string name = BaseName(used);
    // Compared by last path component, so /sbin/nologin and /usr/sbin/nologin are both refused,
    // even when the shells file lists them.
    if (name == "nologin" || name == "false") return false;
    return !shellsKnown || std::find(shells.begin(), shells.end(), used) != shells.end();
}

// A null name or shell becomes an empty string; for the shell that means /bin/sh.
std::string WhyNotASystemUser(const passwd& account, const LoginFacts& facts) {
    return WhyNotASystemUser(Account{account.pw_name ? account.pw_name : "", account.pw_uid,
                                     account.pw_shell ? account.pw_shell : ""},
                             facts);
}

// Both tests always run, so one message names both reasons. With UID_MIN 1000, an account with uid
// 1000 and the listed shell /bin/bash fails both, joined by "and".
std::string WhyNotASystemUser(const Account& account, const LoginFacts& facts) {
    std::string why;
    if (account.uid >= facts.firstLoginUid)
        why = "uid " + std::to_string(account.uid) + " is not below UID_MIN " + std::to_string(facts.firstLoginUid) +
              " of /etc/login.defs";
    const std::string& shell = account.shell;
    if (facts.IsLoginShell(shell)) {
        if (!why.empty()) why += " and ";
        why += "shell " + (shell.empty() ? std::string("(empty, so /bin/sh)") : shell) + " is a login shell";
    }
    return why;
}

// Needs no account and is milder than the test above: a uid beyond UID_MAX passes, such as 65534
// with a UID_MAX of 60000. Both bounds belong to the range.
std::string WhyNotASystemUid(uid_t uid, const LoginFacts& facts) {
    if (uid < facts.firstLoginUid || uid > facts.lastLoginUid) return "";
    return "uid " + std::to_string(uid) + " lies among the uids of login users (UID_MIN " +
           std::to_string(facts.firstLoginUid) + " to UID_MAX " + std::to_string(facts.lastLoginUid) +
           " of /etc/login.defs)";
}

// Several names may share one uid, so a list is returned; it is empty when no entry has the uid.
std::vector<Account> AccountsOfUid(uid_t uid) {
    std::vector<Account> accounts;
    const auto add = [&](const passwd& entry) {
        Account account{entry.pw_name ? entry.pw_name : "", entry.pw_uid, entry.pw_shell ? entry.pw_shell : ""};
        // The lookup by uid usually repeats an entry already found. One with the same name but
        // another shell is kept, so that each shell can be judged.
        for (const Account& known : accounts)
            if (known.name == account.name && known.shell == account.shell) return;
        accounts.push_back(std::move(account));
    };
    ::setpwent();
    // The entry lies in storage that the next call may overwrite, so add copies its strings at
    // once.
    while (const passwd* entry = ::getpwent())
        if (entry->pw_uid == uid) add(*entry);
    ::endpwent();
    // Some user databases answer a lookup but do not list their users, so an account may turn up
    // only here.
    if (const passwd* entry = ::getpwuid(uid)) add(*entry);
    return accounts;
}

namespace {

// Plain decimal as the tools write it: digits only, no leading zero, at most 20 of them.
bool ParsePlainNumber(std::string_view text, std::uint64_t* value) {
    // The largest 64-bit value has 20 digits, so a longer text cannot fit. A single 0 is allowed.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
    std::uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, as the overflow could not be seen afterwards: after
        // 1844674407370955161 a digit 5 still fits and a 6 does not.
        if (number > (UINT64_MAX - digit) / 10) return false;
        number = number * 10 + digit;
    }
    *value = number;
    return true;
}

// A range line "owner:start:count".
bool ParseRange(std::string_view line, SubordinateRange* range) {
    // "alice:100000:65536" gives owner alice, start 100000 and count 65536. An empty owner or a
    // third colon is refused. On failure the numbers may already be written, so the caller passes
    // a fresh range for each line.
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos || first == 0) return false;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos || line.find(':', second + 1) != std::string_view::npos) return false;
    if (!ParsePlainNumber(line.substr(first + 1, second - first - 1), &range->start) ||
        !ParsePlainNumber(line.substr(second + 1), &range->count))
        return false;
    range->owner = std::string(line.substr(0, first));
    return true;
}

// No larger file is one that the tools wrote for the users of a machine.
constexpr std::size_t kMaxSubordinateFile = 16 * 1024 * 1024;

}  // namespace

// Makes a name from a file fit for a message: control bytes, bytes beyond ASCII and the backslash
// become hex, so a newline shows as \x0a and cannot break the line. Escaping the backslash keeps a
// literal \x0a in a name distinct from it. Only the first 64 bytes are shown.
std::string Printable(const std::string& name) {
    std::string shown;
    for (std::size_t i = 0; i < name.size() && i < 64; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            static const char kHex[] = "0123456789abcdef";
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 15];
        }
    }
    if (name.size() > 64) shown += "...";
    return shown;
}

// All or nothing: one line that cannot be read empties the result and reports its number, counted
// from 1, because a partial list would hide ids that are in use.
bool ParseSubordinateIds(std::string_view text, std::vector<SubordinateRange>* ranges, std::size_t* oddLine) {
    ranges->clear();
    *oddLine = 0;
    for (std::size_t number = 1; !text.empty(); ++number) {
        const std::size_t newline = text.find('\n');
        // Without a newline the length is npos and the line takes the rest, so a last line without
        // a line end counts as well.
        const std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        SubordinateRange range;
        // Tried before the test for a comment, so a line starting with # that has the form of a
        // range is taken as one.
        if (ParseRange(line, &range)) {
            ranges->push_back(std::move(range));
        } else if (!line.empty() && line[0] != '#') {
            ranges->clear();
            *oddLine = number;
            return false;
        }
    }
    return true;
}

SubordinateIds SubordinateIds::Read(const std::string& file, const std::string& kind) {
    SubordinateIds ids;
    ids.file = file;
    ids.kind = kind;
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Both are then turned down by the check for a
    // regular file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // No file gives no ids (newuidmap then maps none).
        if (errno != ENOENT) ids.error = "cannot read " + file + ": " + std::strerror(errno);
        return ids;
    }
    struct stat st {};
    std::string text;
    // Asked of the open descriptor, not the path, so it concerns the very file that is read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ids.error = file + " is not a file";
    } else {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ids.error = "cannot read " + file + ": " + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            // Checked after each block, so the text exceeds the limit by at most one buffer of 64
            // KiB, even if the file grows while it is read.
            if (text.size() > kMaxSubordinateFile) {
                ids.error = file + " is larger than " + std::to_string(kMaxSubordinateFile >> 20) + " MiB";
                break;
            }
        }
    }
    ::close(fd);
    std::size_t oddLine = 0;
    if (ids.error.empty() && !ParseSubordinateIds(text, &ids.ranges, &oddLine))
        ids.error = "line " + std::to_string(oddLine) + " of " + file +
                    " is not 'owner:start:count' as the system's tools write it";
    // An error always comes with no ranges. That looks the same as a missing file unless the error
    // is checked.
    if (!ids.error.empty()) ids.ranges.clear();
    return ids;
}

// Ranges already given out are looked at first, then the span from which new users will get
// theirs. A kind other than "uid" is treated as a group id in the second step.
std::string WhyAnotherMayTakeOn(std::uint32_t id, const SubordinateIds& ids, const LoginFacts& facts) {
    const std::string name = ids.kind + " " + std::to_string(id);
    for (const SubordinateRange& range : ids.ranges) {
        if (!range.Holds(id)) continue;
        // The last id is inclusive: start 100000 and count 65536 end at 165535. A sum beyond 64
        // bits is shown as the highest value instead of wrapping to a small one.
        const std::uint64_t end =
            range.count - 1 > UINT64_MAX - range.start ? UINT64_MAX : range.start + (range.count - 1);
        return name + " is one of the " + ids.kind + "s " + std::to_string(range.start) + " to " +
               std::to_string(end) + " that " + ids.file + " gives '" + Printable(range.owner) + "'";
    }
    const bool uids = ids.kind == "uid";
    const std::uint32_t first = uids ? facts.firstSubUid : facts.firstSubGid;
    const std::uint32_t last = uids ? facts.lastSubUid : facts.lastSubGid;
    const std::uint32_t count = uids ? facts.subUidCount : facts.subGidCount;
    // With a count of 0 no subordinate ids are handed to new users, so the span does not matter.
    if (count == 0 || id < first || id > last) return "";
    const std::string key = uids ? "UID" : "GID";
    return name + " lies among the subordinate " + ids.kind + "s that useradd gives new users (SUB_" + key + "_MIN " +
           std::to_string(first) + " to SUB_" + key + "_MAX " + std::to_string(last) + " of /etc/login.defs)";
}

}  // namespace pf::routing
