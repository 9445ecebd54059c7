// A file's POSIX access ACL as the rule of trusted files reads it from the kernel: any bytes as
// the attribute's value. A value that is taken is the header and whole entries with one owner,
// owning group and other entry, a mask where there are named entries, and written anew from
// its entries it is the same bytes; the writer it finds may write within the mask and is
// neither the user, root nor the group given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loader/posix_acl.h"

namespace {

void Little(std::string* out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) *out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using pf::loader::AclEntry;
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    std::vector<AclEntry> entries;
    if (!pf::loader::ParsePosixAcl(value, &entries)) {
        if (!entries.empty()) __builtin_trap();
        return 0;
    }
    if (size != 4 + 8 * entries.size()) __builtin_trap();
    int owners = 0, groups = 0, others = 0, masks = 0, named = 0;
    std::uint16_t mask = 7;
    std::string again;
    Little(&again, 2, 4);
    for (const AclEntry& e : entries) {
        owners += e.tag == AclEntry::UserObject;
        groups += e.tag == AclEntry::GroupObject;
        others += e.tag == AclEntry::Other;
        masks += e.tag == AclEntry::Mask;
        named += e.tag == AclEntry::User || e.tag == AclEntry::Group;
        if (e.tag == AclEntry::Mask) mask = e.rights;
        if (e.rights > 7) __builtin_trap();
        Little(&again, e.tag, 2);
        Little(&again, e.rights, 2);
        Little(&again, e.id, 4);
    }
    if (owners != 1 || groups != 1 || others != 1 || masks > 1 || (named > 0 && masks != 1)) __builtin_trap();
    if (again != value) __builtin_trap();
    // The user and group taken from the input's end, so that they meet its entries too.
    const std::uint32_t user = entries.back().id, group = entries.front().id;
    const AclEntry* writer = pf::loader::OtherWriter(entries, user, group);
    if (writer) {
        if ((writer->rights & mask & AclEntry::kWrite) == 0) __builtin_trap();
        if (writer->tag == AclEntry::User && (writer->id == user || writer->id == 0)) __builtin_trap();
        if (writer->tag == AclEntry::Group && writer->id == group) __builtin_trap();
        if (writer->tag != AclEntry::User && writer->tag != AclEntry::Group) __builtin_trap();
    }
    return 0;
}
