// Version records of driver files: the ELF reader of .modinfo and the version text take any
// bytes; every offset stays inside the image.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/system/file_version_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string version;
    if (pf::ModinfoVersion(data, size, &version) && version.size() > size) __builtin_trap();
    pf::FixedFileVersion v;
    pf::ParseVersionText(version, &v);
    pf::ParseVersionText(std::string_view(reinterpret_cast<const char*>(data), size), &v);
    return 0;
}
