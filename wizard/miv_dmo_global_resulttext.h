#pragma once
#include <cstdint>
#include <string>

// The German text (code page 1252) of an engine result code, as the Local page, the connect page
// and the reports show it. A code the table lacks gives "Unbekannter Fehler = 0x%.8lX (%ld)"
// with the code in hexadecimal and as a signed number. Never fails.
std::string ResultText(std::uint32_t code);
