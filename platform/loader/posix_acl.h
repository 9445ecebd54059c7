#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

// A file's POSIX access ACL as the kernel keeps it in the attribute "system.posix_acl_access":
// a 32-bit version (2), then entries of a 16-bit tag, 16-bit rights and a 32-bit uid or gid, all
// little-endian. Where a file has one, the group bits of its mode are the ACL's mask, and a named
// user's or group's rights are its entry's rights within the mask: so a file whose mode lets its
// group write may let named users and groups write as well.
namespace pf::loader {

struct AclEntry {
    enum Tag : std::uint16_t {
        UserObject = 0x01,   // the owner
        User = 0x02,         // a named user (id)
        GroupObject = 0x04,  // the owning group
        Group = 0x08,        // a named group (id)
        Mask = 0x10,
        Other = 0x20,
    };
    static constexpr std::uint16_t kRead = 4, kWrite = 2, kExecute = 1;

    std::uint16_t tag = 0;
    std::uint16_t rights = 0;
    std::uint32_t id = 0;  // User and Group only
};

// The entries of the attribute's value; false when it is not one that the kernel would keep: a
// length that is not the header and whole entries, another version, an unknown tag or rights,
// not exactly one owner, owning group and other entry, more than one mask, or named entries
// without a mask.
bool ParsePosixAcl(std::string_view value, std::vector<AclEntry>* entries);

// The first named user other than the user and root, or named group other than the given one,
// whose entry lets it write within the mask; null when there is none.
const AclEntry* OtherWriter(const std::vector<AclEntry>& entries, uid_t user, gid_t group);

enum class AclRead { None, Read, Failed };

// The access ACL of the file open at fd (an O_PATH descriptor too): None when it has none or its
// file system keeps none, Failed when it cannot be read or is not one that the kernel would keep.
AclRead ReadAccessAcl(int fd, std::vector<AclEntry>* entries);

}  // namespace pf::loader
