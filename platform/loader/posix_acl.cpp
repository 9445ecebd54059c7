#include "platform/loader/posix_acl.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string>

namespace pf::loader {
namespace {

constexpr std::uint32_t kVersion = 2;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntrySize = 8;
// The largest value of an attribute that the kernel keeps.
constexpr std::size_t kLargestValue = 65536;
constexpr char kAttribute[] = "system.posix_acl_access";

std::uint32_t Little(std::string_view bytes, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = size; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The attribute's size for fd, through the descriptor or, where the kernel does not take an
// O_PATH descriptor for it, through its name in /proc (which leads to the same open file).
ssize_t GetAttribute(int fd, char* buffer, std::size_t size) {
    ssize_t n = fgetxattr(fd, kAttribute, buffer, size);
    if (n < 0 && errno == EBADF)
        n = getxattr(("/proc/self/fd/" + std::to_string(fd)).c_str(), kAttribute, buffer, size);
    return n;
}

}  // namespace

bool ParsePosixAcl(std::string_view value, std::vector<AclEntry>* entries) {
    entries->clear();
    if (value.size() < kHeaderSize || (value.size() - kHeaderSize) % kEntrySize != 0 ||
        Little(value, 0, 4) != kVersion)
        return false;
    int owners = 0, groups = 0, others = 0, masks = 0, named = 0;
    for (std::size_t at = kHeaderSize; at < value.size(); at += kEntrySize) {
        AclEntry e;
        e.tag = static_cast<std::uint16_t>(Little(value, at, 2));
        e.rights = static_cast<std::uint16_t>(Little(value, at + 2, 2));
        e.id = Little(value, at + 4, 4);
        if (e.rights > (AclEntry::kRead | AclEntry::kWrite | AclEntry::kExecute)) return entries->clear(), false;
        switch (e.tag) {
            case AclEntry::UserObject: ++owners; break;
            case AclEntry::GroupObject: ++groups; break;
            case AclEntry::Other: ++others; break;
            case AclEntry::Mask: ++masks; break;
            case AclEntry::User:
            case AclEntry::Group: ++named; break;
            default: return entries->clear(), false;
        }
        entries->push_back(e);
    }
    if (owners != 1 || groups != 1 || others != 1 || masks > 1 || (named > 0 && masks == 0))
        return entries->clear(), false;
    return true;
}

const AclEntry* OtherWriter(const std::vector<AclEntry>& entries, uid_t user, gid_t group) {
    std::uint16_t mask = AclEntry::kRead | AclEntry::kWrite | AclEntry::kExecute;
    for (const AclEntry& e : entries)
        if (e.tag == AclEntry::Mask) mask = e.rights;
    for (const AclEntry& e : entries) {
        if ((e.rights & mask & AclEntry::kWrite) == 0) continue;
        if (e.tag == AclEntry::User && e.id != user && e.id != 0) return &e;
        if (e.tag == AclEntry::Group && e.id != group) return &e;
    }
    return nullptr;
}

AclRead ReadAccessAcl(int fd, std::vector<AclEntry>* entries) {
    entries->clear();
    // Most ACLs fit here; a larger one is asked for its size.
    std::string value(kHeaderSize + 16 * kEntrySize, '\0');
    // An ACL that its owner changes between the two questions is asked for again, a few times.
    for (int tries = 0; tries < 4; ++tries) {
        const ssize_t n = GetAttribute(fd, value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<std::size_t>(n));
            return ParsePosixAcl(value, entries) ? AclRead::Read : AclRead::Failed;
        }
        // No ACL, or a file system that keeps none (ENOTSUP is EOPNOTSUPP here).
        if (errno == ENODATA || errno == EOPNOTSUPP) return AclRead::None;
        if (errno != ERANGE) return AclRead::Failed;
        const ssize_t size = GetAttribute(fd, nullptr, 0);
        if (size < 0) return errno == ENODATA ? AclRead::None : AclRead::Failed;
        if (static_cast<std::size_t>(size) > kLargestValue) return AclRead::Failed;
        value.assign(static_cast<std::size_t>(size) + kEntrySize, '\0');
    }
    return AclRead::Failed;
}

}  // namespace pf::loader
