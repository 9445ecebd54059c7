#pragma once

#include "platform/system/os_version.h"

// The rule that turns the wizard away from the Windows versions it does not support: version 4.0
// (Windows 95 and Windows NT 4.0), and version 4.10 whose service-pack text does not have "A" as
// its second character (Windows 98 First Edition). A system whose version cannot be asked counts
// as supported. The program's entry point and its global data module both ask it.
bool IsRefusedWindowsVersion(const pf::OsPersonality& system);
// The same for the system the program runs on.
bool IsRefusedWindowsVersion();
