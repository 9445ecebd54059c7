// Stand-in of korvel2k.dll, the install library for Windows 2000 and later. Installing a network
// adapter makes a virtual adapter of the kernel (a veth pair, or a dummy adapter when the INF
// file says "Kind = dummy") named after the hardware id, whose alias is the hardware id; it works
// in the network namespace of the calling thread. Protocols are the kernel's address families.
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <string>

#include "platform/net/links.h"
#include "tests/support/standins/record.h"

namespace {

constexpr const char* kRecord = "KORVEL_RECORD";

bool WantsDummy(const char* infPath, bool* readable) {
    std::ifstream inf(infPath);
    *readable = static_cast<bool>(inf);
    std::string line;
    while (std::getline(inf, line)) {
        std::string compact;
        for (char c : line)
            if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(static_cast<char>(std::tolower(c)));
        if (compact == "kind=dummy") return true;
    }
    return false;
}

int Family(const char* protocolId) {
    if (!protocolId) return -1;
    if (strcasecmp(protocolId, "MS_TCPIP") == 0) return AF_INET;
    if (strcasecmp(protocolId, "MS_TCPIP6") == 0) return AF_INET6;
    if (strcasecmp(protocolId, "MS_PPPOE") == 0) return AF_PPPOX;
    return -1;
}

bool FamilyPresent(int family) {
    if (family < 0) return false;
    const int fd = socket(family, family == AF_PPPOX ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace

extern "C" {

int installWin2kAdapter(const char* unused1, const char* infPath, const char* hardwareId, const char* unused2) {
    RecordLine(kRecord, "korvel2k installWin2kAdapter [%s] %s %s [%s]", unused1 ? unused1 : "(null)",
               infPath ? infPath : "(null)", hardwareId ? hardwareId : "(null)", unused2 ? unused2 : "(null)");
    if (!infPath || !hardwareId || !*hardwareId) return 0;
    bool readable = false;
    const bool dummy = WantsDummy(infPath, &readable);
    if (!readable) return 0;
    if (!pf::net::LinksWithAlias(hardwareId).empty()) return 1;  // installed already
    return pf::net::AddVirtualLink(pf::net::LinkNameForId(hardwareId), hardwareId,
                                   dummy ? pf::net::VirtualLinkKind::Dummy : pf::net::VirtualLinkKind::Veth)
               ? 1
               : 0;
}

int removeWin2kAdapter(const char* hardwareId) {
    RecordLine(kRecord, "korvel2k removeWin2kAdapter %s", hardwareId ? hardwareId : "(null)");
    if (!hardwareId || !*hardwareId) return 0;
    const auto links = pf::net::LinksWithAlias(hardwareId);
    if (links.empty()) return 0;
    int result = 1;
    for (const auto& name : links)
        if (!pf::net::RemoveLink(name) && !pf::net::LinksWithAlias(hardwareId).empty()) result = 0;
    return result;
}

int isWin2kAdapterInstalled(const char* hardwareId) {
    RecordLine(kRecord, "korvel2k isWin2kAdapterInstalled %s", hardwareId ? hardwareId : "(null)");
    if (!hardwareId || !*hardwareId) return 0;
    return pf::net::LinksWithAlias(hardwareId).empty() ? 0 : 1;
}

int installWin2kProtocol(const char* unused, const char* infPath, const char* protocolId) {
    RecordLine(kRecord, "korvel2k installWin2kProtocol [%s] %s %s", unused ? unused : "(null)",
               infPath ? infPath : "(null)", protocolId ? protocolId : "(null)");
    // The kernel's protocols cannot be installed from here: present is installed.
    return FamilyPresent(Family(protocolId)) ? 1 : 0;
}

int isWin2kProtocolInstalled(const char* protocolId) {
    RecordLine(kRecord, "korvel2k isWin2kProtocolInstalled %s", protocolId ? protocolId : "(null)");
    return FamilyPresent(Family(protocolId)) ? 1 : 0;
}

}  // extern "C"
