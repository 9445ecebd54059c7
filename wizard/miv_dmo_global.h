#pragma once
#include <cstdint>
#include <string>

#include "mivorydll.h"
#include "wizard/miv_cla_bas_types.h"

// What the wizard knows of the system it runs on (the Windows information component of the
// Windows program): the version rules' view of it and the real system's names and folders.
struct TMivWindowsInfo {
    std::uint32_t PlatformId = 0;  // 1 Windows 9x and ME, 2 NT family, 0 unknown
    std::uint32_t MajorVersion = 0;
    std::uint32_t MinorVersion = 0;
    std::uint32_t BuildNumber = 0;
    std::string ServicePack;
    std::uint32_t ServicePackMajor = 0;
    std::uint32_t ServicePackMinor = 0;
    std::string ProductName;  // the running system's full name (code page 1252)
    std::string TempFolder;   // the user's private folder of temporary files; empty when refused

    // Reads the system again.
    void Refresh();
};

// The wizard's program-wide data module: the system information, the loaded engine library with
// its four bound entry points, the flags other parts set and read, and the services the pages
// use. One instance, MivGlobal, made first by the main window and freed last. Main thread only.
class TMivGlobal {
public:
    using StartupEntry = void (*)();
    using ShutdownEntry = void (*)();
    using PingLACEntry = int (*)(_s_Result_PINGLAC*);
    using ConnectEntry = int (*)(_s_Result_CONNECT*, MivoryPhaseCallback, MivoryPhaseCallback, MivoryPhaseCallback,
                                 MivoryPhaseCallback);

    TMivGlobal();
    TMivGlobal(const TMivGlobal&) = delete;
    TMivGlobal& operator=(const TMivGlobal&) = delete;

    TMivWindowsInfo WindowsInfo;
    void* EngineModule = nullptr;  // the loaded engine library; set by the environment check
    ConnectEntry MivoryConnectEntry = nullptr;
    PingLACEntry MivoryPingLACEntry = nullptr;
    StartupEntry MivoryStartupEntry = nullptr;
    ShutdownEntry MivoryShutdownEntry = nullptr;
    bool WanDriverFound = false;    // the boot check found the WAN miniport's driver
    bool DebugOutput = false;       // "+exthelp": debug lines go to the debugger output
    bool NetworkReachable = false;  // the boot check found the PC already reaches a network

    // The wizard's refusal of unsupported Windows versions (miv_cla_bas_winversion).
    bool IsRefusedWindowsVersion() const;
    // Whether reports can be shown as HTML: the form layer has an HTML view (tests can say no).
    bool HasWebBrowser() const;
    // Writes text (code page 1252) to the debugger output when DebugOutput is set.
    void DebugOut(const std::string& text) const;
    // The German text of an engine result code (miv_dmo_global_resulttext).
    std::string ResultText(std::uint32_t code) const;
    // Lines that say more about a failure code than its text (miv_dmo_global_resulttext).
    TMivStrings ResultDetails(std::uint32_t code) const;
    // The detail line that the kernel lacks PPP, when that caused the failure (miv_dmo_global_resulttext).
    std::string MissingKernelPpp(std::uint32_t code) const;
    // Fills lines with the CHAP host names the engine wrote into its temporary file in the
    // temporary folder (one name per line, split at CR, LF or CR LF), then deletes the file. No
    // folder or no file leaves lines empty.
    void LoadChapHosts(TMivStrings* lines) const;
    // Deletes a CHAP host file left from an earlier test; true when none is there afterwards.
    bool RemoveChapHosts() const;

    // Tests decide whether the HTML view is there (1 yes, 0 no, -1 as the system has it).
    static void SetWebBrowserForTest(int available);
};

// The program's global data module while the main window lives; none otherwise.
extern TMivGlobal* MivGlobal;
