// The account files as the rule of trusted files reads them (/etc/passwd, /etc/group,
// /etc/gshadow): any bytes through each reader. A text is taken only whole; every entry taken
// has names that the C library reads as they stand, numbers the system calls accept, and comes
// back the same from a file written anew from the entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loader/account_files.h"

namespace {

// Traps on a name that breaks the rule for an entry: it is not empty, does not begin with + or -
// (which the C library reads as NIS compat entries), and holds no control byte, blank, DEL, colon
// or comma.
void CheckName(const std::string& name) {
    if (name.empty() || name[0] == '+' || name[0] == '-') __builtin_trap();
    // The cast keeps bytes from 0x80 up from comparing as negative where char is signed, so they
    // pass. A colon or comma inside a name would split it when the entry is written out again.
    for (const char c : name)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == ':' || c == ',') __builtin_trap();
}

void CheckNames(const std::vector<std::string>& names) {
    for (const std::string& name : names) CheckName(name);
}

// Joins names the way a member field holds them, without a trailing comma: {"a", "b"} gives "a,b",
// and no names give an empty field.
std::string List(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ",") + name;
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::vector<pf::loader::PasswdEntry> passwd, passwdAgain;
    if (pf::loader::ParsePasswdFile(text, &passwd)) {
        std::string again;
        for (const auto& e : passwd) {
            CheckName(e.name);
            // An id of -1 is what calls such as chown and setreuid take as "leave unchanged", so
            // no entry may carry it.
            if (e.uid == static_cast<uid_t>(-1) || e.gid == static_cast<gid_t>(-1)) __builtin_trap();
            // Only name, uid and gid are kept and compared; the password becomes x and the last
            // three fields stay empty. Name a with ids 5 and 6 gives "a:x:5:6:::".
            again += e.name + ":x:" + std::to_string(e.uid) + ":" + std::to_string(e.gid) + ":::\n";
        }
        // The sizes are compared first because the loop below indexes both lists by the length of
        // the first.
        if (!pf::loader::ParsePasswdFile(again, &passwdAgain) || passwdAgain.size() != passwd.size()) __builtin_trap();
        for (std::size_t i = 0; i < passwd.size(); ++i)
            if (passwdAgain[i].name != passwd[i].name || passwdAgain[i].uid != passwd[i].uid ||
                passwdAgain[i].gid != passwd[i].gid)
                __builtin_trap();
    } else if (!passwd.empty()) {
        // A refused text must leave no entries behind, not even those that stood before the bad
        // line.
        __builtin_trap();
    }

    std::vector<pf::loader::GroupEntry> group, groupAgain;
    if (pf::loader::ParseGroupFile(text, &group)) {
        std::string again;
        for (const auto& e : group) {
            CheckName(e.name);
            CheckNames(e.members);
            if (e.gid == static_cast<gid_t>(-1)) __builtin_trap();
            // Unlike in the passwd round, the password is written as it was read, so one that held
            // a colon would shift the later fields and show up below.
            again += e.name + ":" + e.password + ":" + std::to_string(e.gid) + ":" + List(e.members) + "\n";
        }
        if (!pf::loader::ParseGroupFile(again, &groupAgain) || groupAgain.size() != group.size()) __builtin_trap();
        for (std::size_t i = 0; i < group.size(); ++i)
            if (groupAgain[i].name != group[i].name || groupAgain[i].password != group[i].password ||
                groupAgain[i].gid != group[i].gid || groupAgain[i].members != group[i].members)
                __builtin_trap();
    } else if (!group.empty()) {
        __builtin_trap();
    }

    std::vector<pf::loader::GshadowEntry> gshadow, gshadowAgain;
    if (pf::loader::ParseGshadowFile(text, &gshadow)) {
        std::string again;
        for (const auto& e : gshadow) {
            CheckName(e.name);
            CheckNames(e.administrators);
            CheckNames(e.members);
            // Administrators come before members, and this file has no numeric field to check.
            again += e.name + ":" + e.password + ":" + List(e.administrators) + ":" + List(e.members) + "\n";
        }
        if (!pf::loader::ParseGshadowFile(again, &gshadowAgain) || gshadowAgain.size() != gshadow.size())
            __builtin_trap();
        for (std::size_t i = 0; i < gshadow.size(); ++i)
            if (gshadowAgain[i].name != gshadow[i].name || gshadowAgain[i].password != gshadow[i].password ||
                gshadowAgain[i].administrators != gshadow[i].administrators ||
                gshadowAgain[i].members != gshadow[i].members)
                __builtin_trap();
    } else if (!gshadow.empty()) {
        __builtin_trap();
    }
    return 0;
}
