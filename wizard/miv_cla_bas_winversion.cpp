#include "wizard/miv_cla_bas_winversion.h"

bool IsRefusedWindowsVersion(const pf::OsPersonality& system) {
    // The extended version record is asked first and the plain one after it; both carry the
    // numbers and the service-pack text, so either answer serves, and with neither the version
    // counts as supported.
    if (!system.versionKnown) return false;
    if (system.majorVersion != 4) return false;
    if (system.minorVersion == 0) return true;
    if (system.minorVersion == 10) return system.servicePack.size() < 2 || system.servicePack[1] != 'A';
    return false;
}

bool IsRefusedWindowsVersion() { return IsRefusedWindowsVersion(pf::CurrentOsPersonality()); }
