#include "conninfo/ConChecks.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "conninfo/ConPage.h"
#include "conninfo/ConResources.h"
#include "conninfo/ConSummaryKeys.h"
#include "conninfo/Zur/Source/Core/Win32/zurUtilsWin32.h"
#include "platform/dynlib/dynamic_library.h"
#include "platform/files/profile_file.h"
#include "platform/ipc/shared_objects.h"
#include "platform/loader/trusted_library.h"
#include "platform/system/os_version.h"

namespace {

constexpr const char* kSection = "CONNECTIVITY SUMMARY";

// The firewall finder's entry: the VEK folder, 0, the flags word; true when it could look.
using VEKCheckForFirewallsFunction = int (*)(const char* folder, int reserved, std::uint32_t* flags);

}  // namespace

bool IsWinXPOrLater() {
    // The personality is the process's; asking it again costs nothing.
    const pf::OsPersonality v = pf::CurrentOsPersonality();
    return v.platformId == pf::kPlatformWindowsNT && (v.majorVersion > 5 || (v.majorVersion == 5 && v.minorVersion >= 1));
}

std::string ConMutexName(const char* name) { return IsWinXPOrLater() ? std::string("Global\\") + name : std::string(name); }

bool ProbeMutex(const char* name, int* opened) {
    // A presence name stands for the mutex: it exists while its holder lives. Names are the
    // user's own, so a mutex of another user is never seen (the Windows "access denied" case).
    if (pf::ipc::Presence::Probe(name)) {
        if (opened) *opened = 1;
        return true;
    }
    if (opened) *opened = 0;
    return false;
}

bool IsVekOnline(int* opened) { return ProbeMutex(ConMutexName("_VEK_OnlineMutex").c_str(), opened); }

bool IsPymRunning(int* opened) { return ProbeMutex(ConMutexName("_Pym_AppMutex").c_str(), opened); }

bool IsVekClientRunning(int* opened, int* variant) {
    int opened0 = 0, opened1 = 0;
    const bool first = ProbeMutex(ConMutexName("_VEK_AppMutex").c_str(), &opened0);
    const bool second = ProbeMutex(ConMutexName("_VEKT_AppMutex").c_str(), &opened1);
    if (first) {
        if (opened) *opened = opened0;
        if (variant) *variant = 0;
        return true;
    }
    if (second) {
        if (opened) *opened = opened1;
        if (variant) *variant = 1;
        return true;
    }
    if (opened) *opened = 0;
    if (variant) *variant = 0;
    return false;
}

void LaunchDialer() {
    char path[ZUR_MAX_PATH] = {};
    if (ZURFailed(ZURGetDialerPath(path)) || !path[0]) return;
    // Started on its own, without arguments; the outcome is not looked at. Like the daemon, only
    // a program that nobody but root and the user can change.
    pf::loader::StartTrustedProgram(path, {});
}

void CConPage::FindFirewalls() {
    char folder[ZUR_MAX_PATH] = {};
    if (ZURFailed(MakeStaticDataPath(folder, nullptr, 1)) || !folder[0]) return;
    // The VEK folder above the service's own.
    if (char* cut = std::strrchr(folder, '/')) *cut = '\0';
    const std::string library = std::string(folder) + "/VEKFirewallMgr.dll";
    void* module = pf::LoadTrustedLibraryAt(library);
    if (!module) return;
    auto check = reinterpret_cast<VEKCheckForFirewallsFunction>(pf::LibrarySymbol(module, "VEKCheckForFirewalls"));
    if (!check) {
        pf::FreeLibrary(module);
        return;
    }
    const std::string title = ConString(IDS_FIREWALL_TITLE);
    std::uint32_t flags = 0;
    std::string text;
    if (!check(folder, 0, &flags)) {
        text = ConString(IDS_FIREWALL_INI_MISSING);
    } else if (flags == 0) {
        text = ConString(IDS_NO_FIREWALL);
    } else {
        static const struct {
            std::uint32_t bit;
            unsigned string;
        } kFirewalls[] = {{0x02, IDS_FIREWALL_MCAFEE},    {0x04, IDS_FIREWALL_NORTON},   {0x08, IDS_FIREWALL_ZONEALARM},
                          {0x10, IDS_FIREWALL_PCCILLIN}, {0x20, IDS_FIREWALL_BLACKICE}, {0x01, IDS_FIREWALL_OTHER}};
        std::string list;
        int n = 0;
        for (const auto& firewall : kFirewalls) {
            if ((flags & firewall.bit) == 0) continue;
            ++n;
            const std::string name = ConString(firewall.string);
            list += name;
            char key[64];
            std::snprintf(key, sizeof key, "%s%d=%s%d", "FIREWALL", n, "FIREWALL", n);
            // The value keeps its line feed, as the summary has always shown it.
            pf::WriteProfileString(m_strProfileFile, kSection, key, name.c_str());
        }
        char message[1024];
        std::snprintf(message, sizeof message, ConString(IDS_FIREWALLS_FOUND).c_str(), n, list.c_str());
        text = message;
    }
    if (!m_bQuiet) pf::gui::ShowPageMessage({nullptr, text, title, pf::gui::MessageButtons::Ok, pf::gui::MessageIcon::None});
    pf::FreeLibrary(module);
}

void CConPage::ClearConnectivitySummary() {
    if (m_osvi.platformId != pf::kPlatformWindowsNT) RemoveSummaryKeysOneByOne(m_strProfileFile);
    pf::WriteProfileString(m_strProfileFile, kSection, nullptr, nullptr);
}
