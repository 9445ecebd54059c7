#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// The account files (/etc/passwd, /etc/group, /etc/gshadow) as the rule of trusted files reads
// them: only in the form that the system's own tools write. The C library takes other forms as
// well, and reads some of them otherwise than a split at the colons would: it skips blanks
// before a line, a name or a member, takes a number with a sign or blanks before it (so that
// "-18446744073709551615" is the gid 1), and gives a line whose name starts with "+" or "-" the
// gid 0 when its gid is empty. So a text with any line in another form is refused as a whole:
// the rule never decides on a reading that the system does not share.
//
// A line is an entry unless it is empty or starts with "#" (a comment, for the C library too).
// An entry has exactly its fields; a name is not empty, has no blank, control character or comma
// and does not start with "+" or "-"; a number is plain decimal without leading zeros, below
// 4294967295; a list is names parted by single commas; only the gecos, home and shell fields of
// /etc/passwd may hold blanks.
namespace pf::loader {

struct PasswdEntry {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

struct GroupEntry {
    std::string name;
    std::string password;
    gid_t gid = 0;
    std::vector<std::string> members;
};

struct GshadowEntry {
    std::string name;
    std::string password;
    std::vector<std::string> administrators;
    std::vector<std::string> members;
};

// The entries of the text; false (and no entries) when a line is in another form.
bool ParsePasswdFile(std::string_view text, std::vector<PasswdEntry>* entries);
bool ParseGroupFile(std::string_view text, std::vector<GroupEntry>* entries);
bool ParseGshadowFile(std::string_view text, std::vector<GshadowEntry>* entries);

}  // namespace pf::loader
