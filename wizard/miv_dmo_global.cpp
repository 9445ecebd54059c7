/*
 * Keeps the program-wide state and passes questions on to the platform layer and to the free
 * functions for Windows versions and result texts. The constructor reads the system into
 * WindowsInfo, whose TempFolder then decides whether the CHAP host file is looked for at all.
 * LoadChapHosts deletes that file after reading it, so the caller must keep the lines.
 */
#include "wizard/miv_dmo_global.h"

#include "platform/debug/debug_output.h"
#include "platform/files/private_folder.h"
#include "platform/system/os_version.h"
#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_const.h"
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
    // Set after the branch, because the reset for an unknown version clears these two fields as
    // well.
    ProductName = pf::Cp1252FromUtf8(pf::SystemProductName());
    std::string folder;
    TempFolder = pf::PrivateFolderPath(&folder) ? folder : std::string();
}

TMivGlobal::TMivGlobal() { WindowsInfo.Refresh(); }

// The leading :: picks the free function of the same name; without it the member would call itself
// without end. The same holds for the three result text members below.
bool TMivGlobal::IsRefusedWindowsVersion() const { return ::IsRefusedWindowsVersion(); }

bool TMivGlobal::HasWebBrowser() const { return g_webBrowserForTest != 0; }

void TMivGlobal::DebugOut(const std::string& text) const {
    if (DebugOutput) pf::DebugOutput(text.data(), text.size());
}

std::string TMivGlobal::ResultText(std::uint32_t code) const { return ::ResultText(code); }
TMivStrings TMivGlobal::ResultDetails(std::uint32_t code) const { return ::ResultDetails(code); }

std::string TMivGlobal::MissingKernelPpp(std::uint32_t code) const { return ::MissingKernelPpp(code); }

void TMivGlobal::LoadChapHosts(TMivStrings* lines) const {
    if (!lines) return;
    lines->clear();
    // The file lies in the private folder of temporary files, which the engine writes it into.
    if (WindowsInfo.TempFolder.empty()) return;
    std::string content;
    if (!pf::ReadPrivateFile(FILE_CHAPHOSTS, &content)) return;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find_first_of("\r\n", start);
        if (end == std::string::npos) end = content.size();
        lines->push_back(content.substr(start, end - start));
        // CR LF counts as one break: in "a\r\nb" end moves from 1 to 2 and the next line starts at
        // 3. Two breaks in a row give an empty line, while a break at the very end adds none.
        if (end < content.size() && content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n') ++end;
        start = end + 1;
    }
    pf::RemovePrivateFile(FILE_CHAPHOSTS);
}

bool TMivGlobal::RemoveChapHosts() const {
    if (WindowsInfo.TempFolder.empty()) return true;
    return pf::RemovePrivateFile(FILE_CHAPHOSTS);
}

void TMivGlobal::SetWebBrowserForTest(int available) { g_webBrowserForTest = available; }
