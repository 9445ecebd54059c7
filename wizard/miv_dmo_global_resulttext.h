#pragma once
#include <cstdint>
#include <string>

#include "wizard/miv_cla_bas_types.h"

// The German text (code page 1252) of an engine result code, as the Local page, the connect page
// and the reports show it. A code the table lacks gives "Unbekannter Fehler = 0x%.8lX (%ld)"
// with the code in hexadecimal and as a signed number. Never fails.
std::string ResultText(std::uint32_t code);

// Lines (code page 1252) that say more about a failure than its text, from what the system
// knows of it: for a failed dial pppd's last message, for a missing or failed dial-up client
// what is missing (pppd, the group dip, the kernel's PPP support, the peers file). Empty when
// there is nothing to add.
TMivStrings ResultDetails(std::uint32_t code);

// The line of ResultDetails that says the kernel has no PPP support, when that is why the
// failure happened; empty otherwise. Without it this PC speaks PPP on no line at all.
std::string MissingKernelPpp(std::uint32_t code);
