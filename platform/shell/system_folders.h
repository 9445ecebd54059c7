#pragma once
#include <string>

// The Windows folder and its system folder, where an installer for Windows 9x puts driver files
// (the system folder) and INF files (the "inf" folder below the Windows folder). On this system
// they are folders of the installation:
//   Windows folder  $MIV_WINDOWS_DIR, default /var/lib/mivory/windows
//   system folder   $MIV_SYSTEM_DIR, default <Windows folder>/system
// Only absolute values count; the paths have no final separator. The folders are not made.
namespace pf::shell {

std::string WindowsDirectory();
std::string SystemDirectory();

}  // namespace pf::shell
