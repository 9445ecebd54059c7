#pragma once
#include <cstdint>
#include <string>

#include "platform/gui/property_page.h"
#include "platform/gui/velsa/VekVelsaPage.h"

// Ids of the summary page's resources.
enum : int {
    IDS_SUMMARY_TITLE = 102,
    IDD_SUMMARY = 103,
    IDC_SUMMARY_TEXT = 1001,
    IDC_SUMMARY_COPY = 1004,
};

// The summary page's string of that id (code page 1252); "" for an id the table lacks.
std::string SummaryString(unsigned id);
// The dialog template 103.
const pf::gui::DialogTemplate& SummaryTemplate();

// The property page "Überblick (alles)" of summary: the host's report file, read-only, and a
// button that copies all of it to the clipboard.
class CSummaryPage : public CVekVelsaPage {
public:
    explicit CSummaryPage(std::uint32_t hostValue);
    ~CSummaryPage() override;

    // "CSummaryPage"; the page is made only by GetPage, never by class.
    static const CVekRuntimeClass classCSummaryPage;
    const CVekRuntimeClass* GetRuntimeClass() const override;

    int GetPageType() override;
    void CollectProfileData() override;
    bool OnSetActive() override;
    void OnCopy();

protected:
    bool OnInitDialog() override;
    bool OnNotify(int id, pf::gui::DialogNotification code, pf::gui::TreeItem item) override;

private:
    std::uint32_t m_dwHostParam;
    std::string m_strTitle;
};
