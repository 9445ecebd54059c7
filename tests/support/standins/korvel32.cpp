// Stand-in of korvel32.dll, the install library for Windows 9x: an installed adapter is an entry
// of the registry's HKLM\Enum\Root\Net with its compatible id and one binding, as that system
// keeps them; TCP/IP is there when the kernel has IPv4. Built with KORVEL32_WITHOUT_INSTALL it
// lacks its two install entries (install_adapter, install_tcp32), as an older or damaged copy
// may.
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/registry/registry_store.h"
#include "tests/support/standins/record.h"

namespace {

constexpr const char* kRecord = "KORVEL_RECORD";

std::string Text(std::string data) {
    if (const auto nul = data.find('\0'); nul != std::string::npos) data.resize(nul);
    return data;
}

}  // namespace

extern "C" {

#ifndef KORVEL32_WITHOUT_INSTALL
int install_adapter(void* desktopWindow, const char* hardwareId) {
    RecordLine(kRecord, "korvel32 install_adapter %s %s", desktopWindow ? "window" : "(none)",
               hardwareId ? hardwareId : "(null)");
    using namespace pf::registry;
    if (!hardwareId) return 0;
    Key net;
    if (Key::RootKey(Root::LocalMachine).Create("Enum\\Root\\Net", &net) != Status::Ok) return 0;
    char name[16];
    std::snprintf(name, sizeof name, "%04u", net.SubkeyCount());
    Key entry, bindings;
    if (net.Create(name, &entry) != Status::Ok || entry.SetValue("CompatibleIDs", kTypeString, hardwareId) != Status::Ok ||
        entry.Create("bindings", &bindings) != Status::Ok || bindings.SetValue("MSTCP\\0000", kTypeString, "") != Status::Ok)
        return 0;
    return 1;
}
#endif

int remove_adapter(const char* hardwareId) {
    RecordLine(kRecord, "korvel32 remove_adapter %s", hardwareId ? hardwareId : "(null)");
    using namespace pf::registry;
    if (!hardwareId) return 0;
    Key net;
    if (Key::RootKey(Root::LocalMachine).Open("Enum\\Root\\Net", &net) != Status::Ok) return 0;
    std::string name;
    for (std::uint32_t i = 0; net.EnumSubkey(i, &name) == Status::Ok;) {
        Key entry;
        std::string id;
        if (net.Open(name, &entry) == Status::Ok && entry.QueryValue("CompatibleIDs", nullptr, &id) == Status::Ok &&
            strcasecmp(Text(id).c_str(), hardwareId) == 0) {
            if (net.DeleteTree(name) == Status::Ok) continue;  // the next entry has this index now
        }
        ++i;
    }
    return 1;
}

int is_any_tcp() {
    RecordLine(kRecord, "korvel32 is_any_tcp");
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

#ifndef KORVEL32_WITHOUT_INSTALL
int install_tcp32(int zero) {
    RecordLine(kRecord, "korvel32 install_tcp32 %d", zero);
    return 1;
}
#endif

}  // extern "C"
