#pragma once
// The CHAP host file: the name of every CHAP authenticator that challenged this side, one line
// per Challenge (repeats included), in the user's private folder. The wizard reads and deletes
// it.

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr const char* kPppChapHostsFileName = "vektmp_ChapHosts.txt";
// The most characters of a name that a line keeps.
inline constexpr std::size_t kPppChapHostNameMax = 79;

// The line for a Challenge's Name field: up to its first zero byte, control characters left out,
// at most 79 characters, then CR LF.
std::string PppChapHostLine(const std::uint8_t* name, std::uint32_t length);

// Appends the line to the file (created 0600 when missing); false when the private folder or
// the file cannot be used.
bool PppAppendChapHost(const std::uint8_t* name, std::uint32_t length);
