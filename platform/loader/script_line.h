#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// The "#!" line of a script as the kernel reads it to find the script's interpreter: only the
// first bytes of the file, the interpreter's name up to the first blank (space or tab) or NUL, and
// the rest of the line, without the blanks around it, as its one argument. A name that the end of
// those bytes may cut off is no name.
namespace pf::loader {

// How much of a file the kernel reads for it.
inline constexpr std::size_t kScriptHeadSize = 256;

// True when head (a file's first bytes) starts with "#!".
bool IsScriptHead(std::string_view head);

// The interpreter and its argument ("" when there is none) of a script whose file starts with
// head; false when the line names none or the name may be cut off, and then what is wrong.
bool ParseScriptLine(std::string_view head, std::string* interpreter, std::string* argument,
                     const char** wrong = nullptr);

}  // namespace pf::loader
