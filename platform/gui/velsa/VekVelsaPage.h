#pragma once
#include <cstdint>
#include <string>

#include "platform/gui/property_page.h"

class CVekVelsaPage;

// The run-time class of a page class: its class name, its base class's run-time class and, for
// a class that can be made by class, the function that makes one. While a module is loaded,
// the run-time classes it registers (CVekClassRegistration) are found by name.
struct CVekRuntimeClass {
    const char* m_lpszClassName;
    const CVekRuntimeClass* m_pBaseClass;
    CVekVelsaPage* (*m_pfnCreateObject)();  // null: the class is not made by class

    // A new page of the class; null when the class is not made by class or the page cannot be
    // made.
    CVekVelsaPage* CreateObject() const;
    // True for the class itself and every class it derives from.
    bool IsDerivedFrom(const CVekRuntimeClass* base) const;
    // The registered run-time class of that name; null when no loaded module has one.
    static const CVekRuntimeClass* FromName(const char* className);
};

// Makes a run-time class known by name for as long as the registration lives (a module keeps
// one as a static object: from its load to its unload).
class CVekClassRegistration {
public:
    explicit CVekClassRegistration(const CVekRuntimeClass* runtimeClass);
    ~CVekClassRegistration();
    CVekClassRegistration(const CVekClassRegistration&) = delete;
    CVekClassRegistration& operator=(const CVekClassRegistration&) = delete;

private:
    const CVekRuntimeClass* m_pClass;
};

// The page base class of the system-information host's library velsacmn. Plug-in modules
// derive their pages from it and hand them to the host through their export GetPage.
class CVekVelsaPage : public pf::gui::PropertyPage {
public:
    static const CVekRuntimeClass classCVekVelsaPage;
    virtual const CVekRuntimeClass* GetRuntimeClass() const;
    bool IsKindOf(const CVekRuntimeClass* runtimeClass) const;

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
