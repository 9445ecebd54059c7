/*
 * Keeps a process-wide table of run-time classes, so that a page can be looked up by class name
 * and made without its type being known. Registrations add and remove entries under the table's
 * lock, and FromName searches it under the same lock. Kinship tests use no table: they follow the
 * base pointers from class to class. The page base class supplies defaults that derived pages
 * override.
 */
#include "platform/gui/velsa/VekVelsaPage.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The registered run-time classes, the latest last; a name is looked up from the latest back.
struct ClassTable {
    std::mutex lock;
    std::vector<const CVekRuntimeClass*> classes;
};

ClassTable& Classes() {
    // Never destroyed: modules may unregister while the process ends.
    static ClassTable* table = new ClassTable;
    return *table;
}

const CVekClassRegistration kBaseRegistration(&CVekVelsaPage::classCVekVelsaPage);

}  // namespace

// The null base ends the walk in IsDerivedFrom, and the null function makes CreateObject return
// null for this class.
const CVekRuntimeClass CVekVelsaPage::classCVekVelsaPage = {"CVekVelsaPage", nullptr, nullptr};

CVekVelsaPage* CVekRuntimeClass::CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }

bool CVekRuntimeClass::IsDerivedFrom(const CVekRuntimeClass* base) const {
    for (const CVekRuntimeClass* c = this; c; c = c->m_pBaseClass)
        if (c == base) return true;
    return false;
}

const CVekRuntimeClass* CVekRuntimeClass::FromName(const char* className) {
    if (!className) return nullptr;
    ClassTable& table = Classes();
    std::lock_guard<std::mutex> hold(table.lock);
    // Searching backwards lets the latest of several classes with the same name win; the earlier
    // one is found again once the later is unregistered.
    for (auto it = table.classes.rbegin(); it != table.classes.rend(); ++it)
        if (std::strcmp((*it)->m_lpszClassName, className) == 0) return *it;
    return nullptr;
}

CVekClassRegistration::CVekClassRegistration(const CVekRuntimeClass* runtimeClass) : m_pClass(runtimeClass) {
    if (!m_pClass) return;
    ClassTable& table = Classes();
    std::lock_guard<std::mutex> hold(table.lock);
    table.classes.push_back(m_pClass);
}

CVekClassRegistration::~CVekClassRegistration() {
    if (!m_pClass) return;
    ClassTable& table = Classes();
    std::lock_guard<std::mutex> hold(table.lock);
    auto& classes = table.classes;
    // Removes one entry, the latest with this pointer. A reverse iterator's base() lies one
    // element further on, hence the step: for index 2 of 3, it.base() is the end and
    // std::next(it).base() is index 2.
    if (const auto it = std::find(classes.rbegin(), classes.rend(), m_pClass); it != classes.rend())
        classes.erase(std::next(it).base());
}

const CVekRuntimeClass* CVekVelsaPage::GetRuntimeClass() const { return &classCVekVelsaPage; }

bool CVekVelsaPage::IsKindOf(const CVekRuntimeClass* runtimeClass) const {
    // The virtual call starts the walk at the class an override reports.
    return GetRuntimeClass()->IsDerivedFrom(runtimeClass);
}

CVekVelsaPage::CVekVelsaPage(const pf::gui::DialogTemplate& dialog, unsigned /*captionId*/)
    : pf::gui::PropertyPage(dialog) {}

CVekVelsaPage::~CVekVelsaPage() = default;

const char* CVekVelsaPage::GetProfileData(char* buffer, int* size) {
    if (!buffer || !size || *size <= 0) return nullptr;
    // Needs room for the terminating zero: a path of 14 characters takes a capacity of 15, and
    // size then becomes 14. When it does not fit, buffer and size stay untouched.
    if (m_strProfileFile.size() + 1 > static_cast<std::size_t>(*size)) return nullptr;
    std::memcpy(buffer, m_strProfileFile.c_str(), m_strProfileFile.size() + 1);
    *size = static_cast<int>(m_strProfileFile.size());
    return buffer;
}

int CVekVelsaPage::GetPageType() { return 0; }

void CVekVelsaPage::CollectProfileData() {}
