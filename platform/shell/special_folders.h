#pragma once
#include <cstdint>
#include <string>

// The shell's common folders, by their Windows folder ids. On this system:
//   common program files (0x2B)     $VEK_COMMON_FILES, default /usr/local/lib
//   common application data (0x23)  $VEK_COMMON_APPDATA, default /var/lib
//   the user's documents (0x05)     what `xdg-user-dir DOCUMENTS` names (found in $PATH), when
//                                   that is a folder; else the user's home
//   the user's home (0x28)          $HOME when that is a folder; else the home that the user
//                                   database gives
// With the create flag (0x8000 in the id) a missing folder is made (one level, 0755); the user's
// folders are never made.
namespace pf::shell {

inline constexpr int kFolderProgramFilesCommon = 0x2B;
inline constexpr int kFolderCommonAppData = 0x23;
inline constexpr int kFolderPersonal = 0x05;
inline constexpr int kFolderProfile = 0x28;
inline constexpr int kFolderFlagCreate = 0x8000;

inline constexpr std::uint32_t kFolderOk = 0;
inline constexpr std::uint32_t kFolderUnexpected = 0x8000FFFFu;  // E_UNEXPECTED
inline constexpr std::uint32_t kFolderNotFound = 0x80070002u;    // no such folder
inline constexpr std::uint32_t kFolderInvalidArgument = 0x80070057u;

// Writes the folder's path (no final separator) to *path; a result of the shell's kind.
std::uint32_t GetFolderPath(int folderAndFlags, std::string* path);

}  // namespace pf::shell
