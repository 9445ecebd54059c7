#include "wizard/miv_dmo_global.h"

#include "platform/debug/debug_output.h"
#include "platform/files/private_folder.h"
#include "platform/system/os_version.h"
#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_winversion.h"
#include "wizard/miv_dmo_global_resulttext.h"

TMivGlobal* MivGlobal = nullptr;

namespace {
int g_webBrowserForTest = -1;
}

void TMivWindowsInfo::Refresh() {
    const pf::OsPersonality os = pf::CurrentOsPersonality();
    if (os.versionKnown) {
        PlatformId = os.platformId;
        MajorVersion = os.majorVersion;
        MinorVersion = os.minorVersion;
        BuildNumber = os.buildNumber;
        ServicePack = pf::Cp1252FromUtf8(os.servicePack);
        ServicePackMajor = os.servicePackMajor;
        ServicePackMinor = os.servicePackMinor;
    } else {
        *this = TMivWindowsInfo{};
    }
    ProductName = pf::Cp1252FromUtf8(pf::SystemProductName());
    std::string folder;
    TempFolder = pf::PrivateFolderPath(&folder) ? folder : std::string();
}

TMivGlobal::TMivGlobal() { WindowsInfo.Refresh(); }

bool TMivGlobal::IsRefusedWindowsVersion() const { return ::IsRefusedWindowsVersion(); }

bool TMivGlobal::HasWebBrowser() const { return g_webBrowserForTest != 0; }

void TMivGlobal::DebugOut(const std::string& text) const {
    if (DebugOutput) pf::DebugOutput(text.data(), text.size());
}

std::string TMivGlobal::ResultText(std::uint32_t code) const { return ::ResultText(code); }

void TMivGlobal::SetWebBrowserForTest(int available) { g_webBrowserForTest = available; }
