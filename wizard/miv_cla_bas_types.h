#pragma once
#include <string>
#include <vector>

// The wizard's string list: lines of code page 1252 text, in order. Reports, detail lines and
// note lists are such lists; they become Unicode only when the GUI shows them.
using TMivStrings = std::vector<std::string>;
