#pragma once
#include <cstdint>
#include <string>

#include "platform/gui/property_page.h"

// The page base class of the system-information host's library velsacmn. Plug-in modules
// derive their pages from it and hand them to the host through their export GetPage.
class CVekVelsaPage : public pf::gui::PropertyPage {
public:
    // The page's dialog template and the string id of its caption (0: the template's).
    CVekVelsaPage(const pf::gui::DialogTemplate& dialog, unsigned captionId);
    ~CVekVelsaPage() override;

    // Copies the path of the host's report file into buffer (size: its capacity, then the
    // length copied) and returns buffer; null when it does not fit.
    virtual const char* GetProfileData(char* buffer, int* size);
    // The kind of page as the host files it.
    virtual int GetPageType();
    // The host asks the page to write what it shows into the report file.
    virtual void CollectProfileData();

    // The host's report file (Velsa.ini); the host sets it before it shows the page.
    std::string m_strProfileFile;
};

// The export of every plug-in module: a new page for the host value, or null. The host owns
// the page and deletes it (after destroying its window).
using VekGetPageFunction = CVekVelsaPage* (*)(std::uint32_t hostValue);
inline constexpr const char* kVekGetPageExport = "GetPage";
