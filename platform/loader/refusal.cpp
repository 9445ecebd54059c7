/*
 * Puts a refusal into words, as an English line and as a German sentence, both built from the same
 * fields. The kind picks the wording, and where a group may write, a second switch over the
 * NotPrivate record supplies the reason in brackets. The refusal's owner and group are numbers
 * that the name service turns into names only while the text is made. Paths, names and details are
 * joined raw, and Printable runs once over the finished text; escaping a part earlier would double
 * its backslashes.
 */
#include "platform/loader/refusal.h"

#include <grp.h>
#include <pwd.h>

#include <string_view>
#include <vector>

#include "platform/text/cp1252.h"

namespace pf::loader {
namespace {

using Kind = Refusal::Kind;
using Object = Refusal::Object;
using What = NotPrivate::What;

// The account's name, or "" when the name service knows none.
std::string UserName(uid_t uid) {
    // The strings of the entry lie in this buffer, so the name is copied into the returned string
    // before the buffer goes. An entry that needs more than 16384 bytes makes the call fail with
    // ERANGE, and the account then counts as unknown.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // For a uid without an account the call may return 0 and leave found null, so both are tested
    // before the name is read.
    return getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found ? found->pw_name : "";
}

// Works as UserName does. The buffer has to hold the group's member list as well, so a group with
// a very long list can come back as "".
std::string GroupName(gid_t gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    return getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found ? found->gr_name : "";
}

// The words in number are used only when there is no name: an unknown uid 1234 becomes "uid 1234"
// with "uid ", and a bare "1234" with "", the form that setfacl takes.
std::string UserNamed(uid_t uid, const std::string& number) {
    const std::string name = UserName(uid);
    return name.empty() ? number + std::to_string(uid) : name;
}

std::string GroupNamed(gid_t gid, const std::string& number) {
    const std::string name = GroupName(gid);
    return name.empty() ? number + std::to_string(gid) : name;
}

// What made the group not the user's private group, from which source.
std::string EnglishNotPrivate(const NotPrivate& n) {
    const std::string source = n.source.empty() ? "the name service" : n.source;
    const std::string group = "the group " + n.group;
    switch (n.what) {
        case What::None: return {};
        case What::NoAccount: return "the name service knows no account of uid " + std::to_string(n.number);
        case What::NotPrimary: return "it is not the primary group of " + n.account;
        case What::Unreadable:
            return n.source.empty() ? "the name service's list of " + n.account + " cannot be read"
                                    : n.source + " cannot be read";
        case What::OddLine: return n.source + " has a line in another form than the system's tools write";
        case What::NoGroup:
            // An empty group name means that the lookup by number found nothing, so the number is
            // shown; otherwise it was the lookup by name.
            return "the name service knows no group " +
                   (n.group.empty() ? "of gid " + std::to_string(n.number) : n.group);
        case What::OtherName: return source + " gives its number to " + group;
        case What::OtherNumber:
            return source + " has another group " + n.group + ", of gid " + std::to_string(n.number);
        case What::Password: return source + " gives " + group + " a password";
        case What::Member: return source + " lists " + n.account + " as a member of " + group;
        case What::Administrator: return source + " lists " + n.account + " as an administrator of " + group;
        case What::PrimaryOfAnother: return source + " gives it to the account " + n.account + " as its primary group";
    }
    // Reached only by a value that is no enumerator. The switch has no default, so a compiler that
    // warns of unhandled enumerators can point to a new one.
    return {};
}

std::string GermanNotPrivate(const NotPrivate& n) {
    // In German the verb must follow the source that opens the clause, so the cases that use this
    // begin with their verb: "laut /etc/group ist ina Mitglied der Gruppe miv".
    const std::string after = n.source.empty() ? "laut Namensdienst " : "laut " + n.source + " ";
    const std::string group = "die Gruppe " + n.group;
    switch (n.what) {
        case What::None: return {};
        case What::NoAccount: return "der Namensdienst kennt kein Konto mit der Nummer " + std::to_string(n.number);
        // "sie" is the group that the sentence in German() has just named, so the clause needs its
        // place in brackets behind that name.
        case What::NotPrimary: return "sie ist nicht die Hauptgruppe von " + n.account;
        case What::Unreadable:
            // Here account holds an English word, which is translated instead of shown; a value
            // other than "groups" reads as the accounts.
            return n.source.empty() ? std::string("die Liste der ") + (n.account == "groups" ? "Gruppen" : "Konten") +
                                          " des Namensdienstes lässt sich nicht lesen"
                                    : n.source + " lässt sich nicht lesen";
        case What::OddLine:
            return n.source + " hat eine Zeile in einer anderen Form, als die Werkzeuge des Systems sie schreiben";
        case What::NoGroup:
            return "der Namensdienst kennt keine Gruppe " +
                   (n.group.empty() ? "mit der Nummer " + std::to_string(n.number) : n.group);
        case What::OtherName: return after + "hat auch " + group + " ihre Nummer";
        case What::OtherNumber:
            return after + "gibt es eine weitere Gruppe " + n.group + ", mit der Nummer " + std::to_string(n.number);
        case What::Password: return after + "hat " + group + " ein Passwort";
        case What::Member: return after + "ist " + n.account + " Mitglied der Gruppe " + n.group;
        case What::Administrator: return after + "ist " + n.account + " Verwalter der Gruppe " + n.group;
        case What::PrimaryOfAnother: return after + "ist sie die Hauptgruppe des Kontos " + n.account;
    }
    return {};
}

// " (why)", or "" when there is no why.
std::string InBrackets(const std::string& why) { return why.empty() ? why : " (" + why + ")"; }

// Gives only the part behind "path: ", not yet escaped, since names and details go into it as they
// are.
std::string WhatIsWrong(const Refusal& r) {
    switch (r.kind) {
        case Kind::None: return {};
        case Kind::NotThere: return "not there";
        case Kind::CannotLookAt: return "cannot be looked at";
        case Kind::NotAFolder: return "not a folder";
        case Kind::NotARegularFile: return "not a regular file";
        case Kind::OtherOwner: return "other users may change it (its owner is " + UserNamed(r.owner, "uid ") + ")";
        case Kind::OthersMayWrite: return "other users may change it";
        case Kind::GroupMayWrite:
            return "other members of its group may change it" + InBrackets(EnglishNotPrivate(r.notPrivate));
        case Kind::AclUserMayWrite:
            return "other users may change it (the ACL lets user " + UserNamed(r.owner, "uid ") + " write)";
        case Kind::AclGroupMayWrite:
            return "other users may change it (the ACL lets group " + GroupNamed(r.group, "gid ") + " write)";
        case Kind::TooManyLinks: return "more links in a row than the kernel follows";
        case Kind::NotExecutable: return "not executable (no x right for this user)";
        case Kind::NoExecMount: return "on a file system mounted noexec";
        case Kind::CannotRead: return "cannot be read";
        case Kind::NotAProgram: return "neither an ELF program nor a script";
        // The detail is the whole reason here, so whoever sets this kind must fill it; NotLoaded
        // and NotStarted have words of their own for an empty one.
        case Kind::BadScriptLine: return r.detail;
        case Kind::TooManyInterpreters: return "more interpreters in a row than the kernel follows";
        case Kind::NotLoaded: return r.detail.empty() ? "cannot be loaded" : "cannot be loaded: " + r.detail;
        case Kind::NotStarted: return r.detail.empty() ? "cannot be started" : r.detail;
    }
    return {};
}

// Joins what is wrong to the advice and brings the punctuation for both sides, so a case appends
// its advice directly. It belongs to the kinds about an owner or a write right, which the user can
// act on.
constexpr char kRule[] = "; ein Programm lädt nur Dateien, die nur Sie oder root ändern können: ";

}  // namespace

std::string Printable(std::string_view text) {
    using pf::cp1252_detail::DecodeUtf8;
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // The loop moves on by length, so length must be at least 1 even for bytes that do not
        // decode.
        const auto [code, length] = DecodeUtf8(text.data(), text.size(), at);
        // A C0 or C1 control character, DEL, or bytes that are no UTF-8: each byte escaped.
        if (code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F) || code == pf::cp1252_detail::kInvalid) {
            // A control character of two bytes gives two escapes: U+0085 is the bytes C2 85 and is
            // shown as "\302\205".
            for (std::size_t i = at; i < at + length; ++i) {
                // A plain char may be negative, and its shifted bits would give wrong digits. The
                // byte splits into 2, 3 and 3 bits: 0x1B gives 0, 3 and 3.
                const unsigned char c = static_cast<unsigned char>(text[i]);
                const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                                      static_cast<char>('0' + (c & 7))};
                shown.append(octal, sizeof octal);
            }
        } else {
            // Doubling keeps a name that really holds the four characters \033 apart from an
            // escaped byte 0x1B.
            if (code == '\\') shown += '\\';
            shown.append(text.substr(at, length));
        }
        at += length;
    }
    return shown;
}

std::string Refusal::English() const {
    if (kind == Kind::None) return {};
    std::string text;
    // With the scripts a and b and the refused path c this gives "a: its interpreter is refused:
    // b: its interpreter is refused: c: " and then the reason.
    for (const std::string& script : scripts) text += script + ": its interpreter is refused: ";
    return Printable(text + path + ": " + WhatIsWrong(*this));
}

std::string Refusal::German(const std::string& asked, Use use) const {
    if (kind == Kind::None) return {};
    std::string text = asked + (use == Use::Load ? " wird nicht geladen: " : " wird nicht gestartet: ");
    // The interpreter that the last script names (itself, or one on its way, is refused).
    if (!scripts.empty()) text += "der Interpreter von " + scripts.back() + " ist nicht zugelassen: ";
    // The file asked for goes without its path a second time.
    const bool itself = path == asked && scripts.empty();
    // NotARegularFile uses this wording even for a link, because its predicate then says that the
    // file is a link.
    const std::string file = itself ? "die Datei" : "die Datei " + path;
    std::string subject = file;
    // The possessive follows the gender of the subject: "seiner" for der Ordner, "ihrer" for die
    // Datei and die Verknüpfung.
    const char* its = object == Object::Folder ? "seiner" : "ihrer";
    // A folder keeps its path even when it is what was asked for, unlike a file or link.
    if (object == Object::Folder) subject = "der Ordner " + path;
    if (object == Object::Link) subject = itself ? "die Verknüpfung" : "die Verknüpfung " + path;
    switch (kind) {
        case Kind::None: break;
        case Kind::NotThere: text += subject + " ist nicht da"; break;
        case Kind::CannotLookAt: text += subject + " lässt sich nicht prüfen"; break;
        case Kind::NotAFolder: text += subject + " ist kein Ordner"; break;
        case Kind::NotARegularFile:
            text += file + (object == Object::Link ? " ist eine Verknüpfung, keine gewöhnliche Datei"
                                                   : " ist keine gewöhnliche Datei");
            break;
        case Kind::OtherOwner:
            // The advice is another clone, not a chmod, since new mode bits would leave the owner
            // as it is.
            text += subject + " gehört dem Benutzer " + UserNamed(owner, "mit der Nummer ") + kRule +
                    "bauen Sie in einem eigenen Klon";
            break;
        case Kind::OthersMayWrite:
            // The command names path, the thing that was refused, which may be a folder above the
            // file asked for.
            text += subject + " darf von allen Benutzern geändert werden" + kRule +
                    "nehmen Sie den anderen das Schreibrecht (chmod o-w " + path + ")";
            break;
        case Kind::GroupMayWrite:
            // The group's name comes from its number here, while the reason in brackets carries
            // the names that the private group check recorded.
            text += subject + " darf auch von anderen Mitgliedern der Gruppe " + GroupNamed(group, "mit der Nummer ") +
                    " geändert werden" + InBrackets(GermanNotPrivate(notPrivate)) + kRule +
                    "nehmen Sie der Gruppe das Schreibrecht (chmod g-w " + path + ")";
            break;
        case Kind::AclUserMayWrite: {
            // The sentence and the command need different fallbacks: an unknown uid 1234 reads
            // "mit der Nummer 1234" in the sentence but "u:1234" for setfacl.
            const std::string user = UserNamed(owner, "mit der Nummer ");
            text += subject + " darf laut " + its + " Zugriffsliste (ACL) auch vom Benutzer " + user +
                    " geändert werden" + kRule +
                    "nehmen Sie ihm das Schreibrecht (setfacl -x u:" + UserNamed(owner, "") + " " + path + ")";
            break;
        }
        case Kind::AclGroupMayWrite: {
            const std::string name = GroupNamed(group, "mit der Nummer ");
            text += subject + " darf laut " + its + " Zugriffsliste (ACL) auch von der Gruppe " + name +
                    " geändert werden" + kRule +
                    "nehmen Sie ihr das Schreibrecht (setfacl -x g:" + GroupNamed(group, "") + " " + path + ")";
            break;
        }
        case Kind::TooManyLinks:
            text += subject + " führt über mehr Verknüpfungen hintereinander, als das System ihnen folgt";
            break;
        case Kind::NotExecutable: text += subject + " darf nicht ausgeführt werden (kein x-Recht)"; break;
        case Kind::NoExecMount: text += subject + " liegt auf einem Dateisystem, das mit noexec eingehängt ist"; break;
        case Kind::CannotRead: text += subject + " lässt sich nicht lesen"; break;
        case Kind::NotAProgram: text += subject + " ist weder ein Programm noch ein Skript"; break;
        case Kind::BadScriptLine:
            text += "die erste Zeile von " + path + " nennt keinen brauchbaren Interpreter (" + detail + ")";
            break;
        case Kind::TooManyInterpreters:
            text += subject + " braucht mehr Interpreter hintereinander, als das System zulässt";
            break;
        // From here on the file had passed the rule, so neither the rule nor any advice is added.
        case Kind::NotLoaded:
            text += subject + " lässt sich nicht laden" + (detail.empty() ? "" : " (" + detail + ")");
            break;
        case Kind::NotStarted:
            text += subject + " lässt sich nicht starten" + (detail.empty() ? "" : " (" + detail + ")");
            break;
    }
    // Covers asked, names and detail in one pass; the umlauts of the fixed words are printable
    // UTF-8 and stay.
    return Printable(text);
}

}  // namespace pf::loader
