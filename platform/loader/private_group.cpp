#include "platform/loader/private_group.h"

#include <fcntl.h>
#include <grp.h>
#include <gshadow.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/loader/account_files.h"
#include "platform/loader/trusted_library.h"

namespace pf::loader {
namespace {

struct AccountFilePaths {
    std::string passwd = "/etc/passwd";
    std::string group = "/etc/group";
    std::string gshadow = "/etc/gshadow";
};

std::mutex& PathsLock() {
    static auto* lock = new std::mutex;  // lives as long as the process
    return *lock;
}
AccountFilePaths& TestPaths() {
    static auto* paths = new AccountFilePaths;
    return *paths;
}

AccountFilePaths Paths() {
    std::lock_guard<std::mutex> guard(PathsLock());
    return TestPaths();
}

enum class Read { Ok, Unreadable, Failed };

// The whole file; Unreadable when it is not there or this process may not read it.
Read ReadWholeFile(const std::string& path, std::string* text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == EACCES || errno == EPERM ? Read::Unreadable : Read::Failed;
    text->clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return n == 0 ? Read::Ok : Read::Failed;
        }
        text->append(buffer, static_cast<std::size_t>(n));
    }
}

// The account files in full: /etc/passwd and /etc/group must be read, /etc/gshadow only where
// this process may read it. False with the file that could not be read or has a line in another
// form.
bool ReadAccountFiles(std::vector<PasswdEntry>* passwd, std::vector<GroupEntry>* group,
                      std::vector<GshadowEntry>* gshadow, NotPrivate* why) {
    const AccountFilePaths paths = Paths();
    std::string text;
    const auto wrong = [why](NotPrivate::What what, const std::string& source) {
        why->what = what;
        why->source = source;
        return false;
    };
    if (ReadWholeFile(paths.passwd, &text) != Read::Ok) return wrong(NotPrivate::What::Unreadable, paths.passwd);
    if (!ParsePasswdFile(text, passwd)) return wrong(NotPrivate::What::OddLine, paths.passwd);
    if (ReadWholeFile(paths.group, &text) != Read::Ok) return wrong(NotPrivate::What::Unreadable, paths.group);
    if (!ParseGroupFile(text, group)) return wrong(NotPrivate::What::OddLine, paths.group);
    switch (ReadWholeFile(paths.gshadow, &text)) {
    case Read::Ok:
        return ParseGshadowFile(text, gshadow) || wrong(NotPrivate::What::OddLine, paths.gshadow);
    case Read::Unreadable:
        gshadow->clear();
        return true;
    case Read::Failed:
        break;
    }
    return wrong(NotPrivate::What::Unreadable, paths.gshadow);
}

// The name service's answers, copied out of its buffer into the account files' entries.
PasswdEntry Copy(const passwd& p) { return {p.pw_name ? p.pw_name : "", p.pw_uid, p.pw_gid}; }

std::vector<std::string> Names(char** list) {
    std::vector<std::string> names;
    for (char** n = list; n && *n; ++n) names.emplace_back(*n);
    return names;
}

GroupEntry Copy(const group& g) {
    return {g.gr_name ? g.gr_name : "", g.gr_passwd ? g.gr_passwd : "", g.gr_gid, Names(g.gr_mem)};
}

GshadowEntry Copy(const sgrp& s) {
    return {s.sg_namp ? s.sg_namp : "", s.sg_passwd ? s.sg_passwd : "", Names(s.sg_adm), Names(s.sg_mem)};
}

constexpr std::size_t kFirstBuffer = 16384;
constexpr std::size_t kLastBuffer = 16 << 20;

enum class Found { Yes, No, Failed };

// One look-up of the *_r family, with a buffer grown until the entry fits; the entry copied.
template <typename Entry, typename Out, typename Call>
Found LookUp(Call call, Out* out) {
    std::vector<char> buffer(kFirstBuffer);
    for (;;) {
        Entry entry{};
        Entry* result = nullptr;
        const int error = call(&entry, buffer.data(), buffer.size(), &result);
        if (error == ERANGE && buffer.size() < kLastBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == 0 && result) {
            *out = Copy(*result);
            return Found::Yes;
        }
        return error == 0 || error == ENOENT ? Found::No : Found::Failed;
    }
}

Found UserById(uid_t uid, PasswdEntry* account) {
    return LookUp<passwd>([uid](passwd* p, char* b, std::size_t n, passwd** r) { return getpwuid_r(uid, p, b, n, r); },
                          account);
}

Found UserByName(const std::string& name, PasswdEntry* account) {
    return LookUp<passwd>(
        [&name](passwd* p, char* b, std::size_t n, passwd** r) { return getpwnam_r(name.c_str(), p, b, n, r); },
        account);
}

Found GroupById(gid_t gid, GroupEntry* entry) {
    return LookUp<group>([gid](group* g, char* b, std::size_t n, group** r) { return getgrgid_r(gid, g, b, n, r); },
                         entry);
}

Found GroupByName(const std::string& name, GroupEntry* entry) {
    return LookUp<group>(
        [&name](group* g, char* b, std::size_t n, group** r) { return getgrnam_r(name.c_str(), g, b, n, r); }, entry);
}

Found GshadowByName(const std::string& name, GshadowEntry* entry) {
    return LookUp<sgrp>(
        [&name](sgrp* s, char* b, std::size_t n, sgrp** r) { return getsgnam_r(name.c_str(), s, b, n, r); }, entry);
}

// The name service's lists go through one position for the whole process.
std::mutex& ListLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// Every entry that the name service lists, each copied and passed to check; false when a check
// fails or the list cannot be read to its end. An entry too large for the buffer starts the
// list again with a larger one, so that none is passed over.
template <typename Entry, typename Open, typename Next, typename Close, typename Check>
bool EveryListed(Open open, Next next, Close close, Check check) {
    std::lock_guard<std::mutex> guard(ListLock());
    for (std::size_t size = kFirstBuffer; size <= kLastBuffer; size *= 2) {
        std::vector<char> buffer(size);
        open();
        for (;;) {
            Entry entry{};
            Entry* result = nullptr;
            const int error = next(&entry, buffer.data(), buffer.size(), &result);
            if (error == 0 && result) {
                if (check(Copy(*result))) continue;
                close();
                return false;
            }
            close();
            if (error == ERANGE) break;
            return error == 0 || error == ENOENT;
        }
    }
    return false;
}

template <typename Check>
bool EveryAccount(Check check) {
    return EveryListed<passwd>([] { setpwent(); },
                               [](passwd* p, char* b, std::size_t n, passwd** r) { return getpwent_r(p, b, n, r); },
                               [] { endpwent(); }, check);
}

template <typename Check>
bool EveryGroup(Check check) {
    return EveryListed<group>([] { setgrent(); },
                              [](group* g, char* b, std::size_t n, group** r) { return getgrent_r(g, b, n, r); },
                              [] { endgrent(); }, check);
}

// A password that lets nobody take the group with newgrp or sg: none, locked, or (in the group
// file and the name service's group entry) the mark that the shadow file holds it.
bool NoGroupPassword(const std::string& password, bool shadowMark) {
    return password.empty() || password[0] == '!' || password[0] == '*' || (shadowMark && password == "x");
}

}  // namespace

bool IsTheUsersPrivateGroup(gid_t gid, NotPrivate* why) {
    NotPrivate ignored;
    if (!why) why = &ignored;
    *why = NotPrivate{};
    using What = NotPrivate::What;
    // Records why, from which source (the name service when ""), and answers false.
    const auto notPrivate = [why](What what, const std::string& source, const std::string& group = {},
                                  const std::string& account = {}, unsigned long number = 0) {
        *why = NotPrivate{what, source, group, account, number};
        return false;
    };
    const std::string kNameService;

    const uid_t self = geteuid();
    const auto ours = [self](uid_t uid) { return uid == self || uid == 0; };
    PasswdEntry user;
    if (UserById(self, &user) != Found::Yes || user.name.empty())
        return notPrivate(What::NoAccount, kNameService, {}, {}, self);
    if (user.gid != gid) return notPrivate(What::NotPrimary, kNameService, {}, user.name);

    std::vector<PasswdEntry> passwdFile;
    std::vector<GroupEntry> groupFile;
    std::vector<GshadowEntry> gshadowFile;
    if (!ReadAccountFiles(&passwdFile, &groupFile, &gshadowFile, why)) return false;
    const AccountFilePaths paths = Paths();

    // A name listed with the group is one of ours when it is the user's, or when each account
    // of that name, and at least one, is the user's or root's.
    const auto oneOfOurs = [&](const std::string& name) {
        if (name == user.name) return true;
        bool known = false;
        for (const PasswdEntry& e : passwdFile) {
            if (e.name != name) continue;
            if (!ours(e.uid)) return false;
            known = true;
        }
        PasswdEntry account;
        switch (UserByName(name, &account)) {
        case Found::Yes:
            return ours(account.uid);
        case Found::No:
            return known;
        case Found::Failed:
            break;
        }
        return false;
    };
    // The first name of the list that is not one of ours ("" when all are).
    const auto notOurs = [&](const std::vector<std::string>& names) {
        const auto it = std::find_if_not(names.begin(), names.end(), oneOfOurs);
        return it == names.end() ? std::string() : *it;
    };
    // One source's entry of a group of that number or name: the user's private group alone.
    const auto privateGroup = [&](const GroupEntry& e, const std::string& source) {
        if (e.name != user.name) return notPrivate(What::OtherName, source, e.name);
        if (e.gid != gid) return notPrivate(What::OtherNumber, source, e.name, {}, e.gid);
        if (!NoGroupPassword(e.password, true)) return notPrivate(What::Password, source, e.name);
        if (const std::string other = notOurs(e.members); !other.empty())
            return notPrivate(What::Member, source, e.name, other);
        return true;
    };
    const auto privateGshadow = [&](const GshadowEntry& e, const std::string& source) {
        if (!NoGroupPassword(e.password, false)) return notPrivate(What::Password, source, e.name);
        if (const std::string other = notOurs(e.administrators); !other.empty())
            return notPrivate(What::Administrator, source, e.name, other);
        if (const std::string other = notOurs(e.members); !other.empty())
            return notPrivate(What::Member, source, e.name, other);
        return true;
    };

    // The account files.
    for (const PasswdEntry& e : passwdFile)
        if (e.gid == gid && !ours(e.uid)) return notPrivate(What::PrimaryOfAnother, paths.passwd, {}, e.name);
    for (const GroupEntry& e : groupFile)
        if ((e.gid == gid || e.name == user.name) && !privateGroup(e, paths.group)) return false;
    for (const GshadowEntry& e : gshadowFile)
        if (e.name == user.name && !privateGshadow(e, paths.gshadow)) return false;

    // The name service: the group by its number and by its name, its shadow entry where this
    // process may read it, and every account and group it lists.
    GroupEntry group;
    if (GroupById(gid, &group) != Found::Yes) return notPrivate(What::NoGroup, kNameService, {}, {}, gid);
    if (!privateGroup(group, kNameService)) return false;
    if (GroupByName(user.name, &group) != Found::Yes) return notPrivate(What::NoGroup, kNameService, user.name);
    if (!privateGroup(group, kNameService)) return false;
    GshadowEntry shadow;
    if (GshadowByName(user.name, &shadow) == Found::Yes && !privateGshadow(shadow, kNameService)) return false;
    // A failed check has said why; a list that could not be read to its end has not.
    const bool accounts = EveryAccount([&](const PasswdEntry& a) {
        return a.gid != gid || ours(a.uid) || notPrivate(What::PrimaryOfAnother, kNameService, {}, a.name);
    });
    if (!accounts) {
        if (why->what == What::None) notPrivate(What::Unreadable, kNameService, {}, "accounts");
        return false;
    }
    const bool groups = EveryGroup([&](const GroupEntry& g) {
        return (g.gid != gid && g.name != user.name) || privateGroup(g, kNameService);
    });
    if (!groups && why->what == What::None) notPrivate(What::Unreadable, kNameService, {}, "groups");
    return groups;
}

void SetAccountFilesForTest(const std::string& passwd, const std::string& group, const std::string& gshadow) {
    std::lock_guard<std::mutex> guard(PathsLock());
    const AccountFilePaths system;
    TestPaths().passwd = passwd.empty() ? system.passwd : passwd;
    TestPaths().group = group.empty() ? system.group : group;
    TestPaths().gshadow = gshadow.empty() ? system.gshadow : gshadow;
}

}  // namespace pf::loader
