// summary: the summary page as a plug-in of the system-information host.
#include <cstdint>

#include "summary/SummaryPage.h"

// The host asks for the page with its host value; it owns the page from then on.
extern "C" __attribute__((visibility("default"))) CVekVelsaPage* GetPage(std::uint32_t hostValue) {
    try {
        return new CSummaryPage(hostValue);
    } catch (...) {
        return nullptr;
    }
}
