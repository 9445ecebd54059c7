#include "platform/gui/velsa/VekVelsaPage.h"

#include <cstring>

CVekVelsaPage::CVekVelsaPage(const pf::gui::DialogTemplate& dialog, unsigned /*captionId*/)
    : pf::gui::PropertyPage(dialog) {}

CVekVelsaPage::~CVekVelsaPage() = default;

const char* CVekVelsaPage::GetProfileData(char* buffer, int* size) {
    if (!buffer || !size || *size <= 0) return nullptr;
    if (m_strProfileFile.size() + 1 > static_cast<std::size_t>(*size)) return nullptr;
    std::memcpy(buffer, m_strProfileFile.c_str(), m_strProfileFile.size() + 1);
    *size = static_cast<int>(m_strProfileFile.size());
    return buffer;
}

int CVekVelsaPage::GetPageType() { return 0; }

void CVekVelsaPage::CollectProfileData() {}
