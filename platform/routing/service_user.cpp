#include "platform/routing/service_user.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace pf::routing {

namespace {

// A number as login.defs writes them: decimal, octal (0...) or hexadecimal (0x...).
bool ParseLoginDefsNumber(std::string text, unsigned long* value) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || parsed > static_cast<uid_t>(-1) - 1) return false;
    *value = parsed;
    return true;
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

LoginFacts LoginFacts::Read(const std::string& loginDefs, const std::string& shellsFile) {
    LoginFacts facts;
    std::ifstream defs(loginDefs);
    std::string line;
    // As useradd reads it: a name's value is the rest of its line; the last line of a name counts,
    // and a value that is no number leaves the default.
    std::string uidMin, uidMax;
    while (std::getline(defs, line)) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        const std::size_t nameEnd = line.find_first_of(" \t", start);
        if (nameEnd == std::string::npos) continue;
        const std::string name = line.substr(start, nameEnd - start);
        const std::size_t valueStart = line.find_first_not_of(" \t", nameEnd);
        const std::size_t valueEnd = line.find_last_not_of(" \t\r");
        const std::string value =
            valueStart == std::string::npos ? "" : line.substr(valueStart, valueEnd + 1 - valueStart);
        if (name == "UID_MIN") uidMin = value;
        if (name == "UID_MAX") uidMax = value;
    }
    unsigned long number = 0;
    if (ParseLoginDefsNumber(uidMin, &number)) facts.firstLoginUid = static_cast<uid_t>(number);
    if (ParseLoginDefsNumber(uidMax, &number)) facts.lastLoginUid = static_cast<uid_t>(number);
    // As getusershell(3) reads it: an entry starts at a '/' and ends at a space or a '#'.
    std::ifstream shells(shellsFile);
    facts.shellsKnown = shells.is_open();
    while (std::getline(shells, line)) {
        const std::size_t start = line.find_first_of("#/");
        if (start == std::string::npos || line[start] == '#') continue;
        const std::size_t end = line.find_first_of(" \t#", start);
        facts.shells.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return facts;
}

bool LoginFacts::IsLoginShell(const std::string& shell) const {
    const std::string used = shell.empty() ? "/bin/sh" : shell;
    const std::string name = BaseName(used);
    if (name == "nologin" || name == "false") return false;
    return !shellsKnown || std::find(shells.begin(), shells.end(), used) != shells.end();
}

std::string WhyNotASystemUser(const passwd& account, const LoginFacts& facts) {
    std::string why;
    if (account.pw_uid >= facts.firstLoginUid)
        why = "uid " + std::to_string(account.pw_uid) + " is not below UID_MIN " +
              std::to_string(facts.firstLoginUid) + " of /etc/login.defs";
    const std::string shell = account.pw_shell ? account.pw_shell : "";
    if (facts.IsLoginShell(shell)) {
        if (!why.empty()) why += " and ";
        why += "shell " + (shell.empty() ? std::string("(empty, so /bin/sh)") : shell) + " is a login shell";
    }
    return why;
}

std::string WhyNotASystemUid(uid_t uid, const LoginFacts& facts) {
    if (uid < facts.firstLoginUid || uid > facts.lastLoginUid) return "";
    return "uid " + std::to_string(uid) + " lies among the uids of login users (UID_MIN " +
           std::to_string(facts.firstLoginUid) + " to UID_MAX " + std::to_string(facts.lastLoginUid) +
           " of /etc/login.defs)";
}

}  // namespace pf::routing
