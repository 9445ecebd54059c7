#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/loader/private_group.h"

// Why the rule of trusted files (trusted_library.h) refused a file, or why a file that passed
// could not be loaded or started: what was refused (the file itself, a folder on its way or a
// link on its way) and what is wrong with it. The English line for a log and the German sentence
// for the user are both made from it, so that the two always say the same. Both show a path or
// name as it is but for what a terminal would take as a command: a byte below 0x20, 0x7F, a C1
// control character (U+0080 to U+009F) and a byte that is not part of valid UTF-8 are shown as
// a backslash and three octal digits ("\033"), and a backslash as two; printable UTF-8 (such as
// a folder named "Übung") stays as it is.
namespace pf::loader {

struct Refusal {
    enum class Kind {
        None,
        NotThere,             // nothing at the path (or a folder on it is missing)
        CannotLookAt,         // the system does not let this user look at it
        NotAFolder,           // a file where the path goes on as if through a folder
        NotARegularFile,      // a link, device or folder where a file must be
        OtherOwner,           // it belongs to another user (owner)
        OthersMayWrite,       // every user may write it
        GroupMayWrite,        // a group that is not the user's private group may write it (group,
                              // and what made it not private: notPrivate)
        AclUserMayWrite,      // its ACL lets another user write it (owner: that user)
        AclGroupMayWrite,     // its ACL lets a group other than the user's private group write it (group)
        TooManyLinks,         // more links in a row than the kernel follows
        NotExecutable,        // the user has no right to run it (no x bit for them)
        NoExecMount,          // it lies on a file system mounted noexec
        CannotRead,           // a script that the user may not read
        NotAProgram,          // neither an ELF program nor a script
        BadScriptLine,        // its "#!" line names no interpreter that can be used (detail)
        TooManyInterpreters,  // more interpreters in a row than the kernel follows
        NotLoaded,            // it passed, but the loader refused it (detail: dlerror())
        NotStarted,           // it passed, but could not be started (detail: what failed)
    };
    enum class Object { File, Folder, Link };
    enum class Use { Load, Start };  // what the file was asked for

    Kind kind = Kind::None;
    Object object = Object::File;
    std::string path;  // the file, folder or link (as reached, its links resolved)
    uid_t owner = 0;   // OtherOwner, AclUserMayWrite
    gid_t group = 0;   // GroupMayWrite, AclGroupMayWrite
    NotPrivate notPrivate;  // GroupMayWrite
    std::string detail;
    // A refused interpreter: the scripts that lead to it, the one that was started first.
    std::vector<std::string> scripts;

    explicit operator bool() const { return kind != Kind::None; }

    // "path: what is wrong", after "script: its interpreter is refused: " for each script that
    // leads to it; for instance "/srv/bin/qevpktde: other members of its group may change it
    // (/etc/group lists ina as a member of the group miv)".
    std::string English() const;

    // One German sentence (UTF-8, no final full stop) that names the file asked for, what is
    // wrong and, where the rule refused it, what to do; for instance "/home/miv/dsl/bin/mivorydll.so
    // wird nicht geladen: der Ordner /home/miv gehört dem Benutzer miv; ein Programm lädt nur
    // Dateien, die nur Sie oder root ändern können: bauen Sie in einem eigenen Klon".
    std::string German(const std::string& asked, Use use = Use::Load) const;
};

// The text as a refusal shows it: with what a terminal would take as a command escaped (above).
std::string Printable(std::string_view text);

}  // namespace pf::loader
