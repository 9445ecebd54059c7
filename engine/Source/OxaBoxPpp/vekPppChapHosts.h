#pragma once
// The CHAP host file: the name of every CHAP authenticator that challenged this side, one line
// per name (a name already in the file is not written again), in the user's private folder.
// The wizard reads and deletes it.

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr const char* kPppChapHostsFileName = "vektmp_ChapHosts.txt";
// The most characters of a name that a line keeps.
inline constexpr std::size_t kPppChapHostNameMax = 79;

// The line for a Challenge's Name field: up to its first zero byte, control characters left out,
// at most 79 characters, then CR LF.
std::string PppChapHostLine(const std::uint8_t* name, std::uint32_t length);

// The most bytes the file grows to: names beyond it are left out.
inline constexpr std::size_t kPppChapHostsFileMax = 16384;

// Appends the line to the file (created 0600 when missing) unless the name is there already or
// the file is full; false when the name is not in the file afterwards.
bool PppAppendChapHost(const std::uint8_t* name, std::uint32_t length);
