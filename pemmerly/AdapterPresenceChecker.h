#pragma once

// Whether a network adapter is installed on Windows 9x: an entry of HKLM\Enum\Root\Net whose
// "CompatibleIDs" names it and whose "bindings" holds at least one value. The operations stay in
// their order; only the first is used.
class AdapterPresenceChecker {
public:
    virtual int isInstalled(const char* compatibleId);
    virtual int isPnp8387Installed();
    virtual int isPnp8386Installed();
    virtual ~AdapterPresenceChecker() = default;
};

// The checker for an operating-system code (one exists for the codes 0, 1 and 5); null otherwise.
AdapterPresenceChecker* makeAdapterPresenceChecker(int osCode);
