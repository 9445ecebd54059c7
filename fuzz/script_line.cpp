// The "#!" line of a script as the trusted start reads it to check the script's interpreter: any
// bytes as a file's head. A line that is taken names an interpreter without blanks, NULs or line
// ends, an argument without NULs, line ends or blanks before it, both within what the kernel
// reads, and a line written anew from them reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/loader/script_line.h"

namespace {

bool Holds(const std::string& text, std::string_view characters) {
    return text.find_first_of(characters) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view head(reinterpret_cast<const char*>(data), size);
    std::string interpreter, argument;
    const char* wrong = nullptr;
    if (!pf::loader::ParseScriptLine(head, &interpreter, &argument, &wrong)) {
        if (!wrong || !interpreter.empty() || !argument.empty()) __builtin_trap();
        return 0;
    }
    if (!pf::loader::IsScriptHead(head)) __builtin_trap();
    if (interpreter.empty() || Holds(interpreter, std::string_view(" \t\n\0", 4))) __builtin_trap();
    if (Holds(argument, std::string_view("\n\0", 2))) __builtin_trap();
    if (!argument.empty() && (argument.front() == ' ' || argument.front() == '\t')) __builtin_trap();
    if (2 + interpreter.size() + (argument.empty() ? 0 : 1 + argument.size()) >= pf::loader::kScriptHeadSize)
        __builtin_trap();
    // A NUL ends an argument where a line end would take the blanks before it away.
    const std::string again = "#!" + interpreter + (argument.empty() ? "\n" : " " + argument + std::string(1, '\0'));
    std::string interpreterAgain, argumentAgain;
    if (!pf::loader::ParseScriptLine(again, &interpreterAgain, &argumentAgain) || interpreterAgain != interpreter ||
        argumentAgain != argument)
        __builtin_trap();
    return 0;
}
