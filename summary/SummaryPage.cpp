/*
 * Shows the host's report file in a read-only edit control and copies all of it on request. The
 * constructor settles the title and the property-page flags before there is a window. Each
 * activation then reads the file afresh, has it cut into pieces and inserts these one after
 * another at the caret. Clicks arrive through OnNotify, which takes the copy button for itself and
 * leaves everything else to the base class.
 */
#include "summary/SummaryPage.h"

#include <string>

#include "platform/text/cp1252.h"
#include "summary/SummaryText.h"

using namespace pf::cp1252_literals;

namespace {
const CVekClassRegistration kSummaryPageClass(&CSummaryPage::classCSummaryPage);
}  // namespace

const CVekRuntimeClass CSummaryPage::classCSummaryPage = {"CSummaryPage", &CVekVelsaPage::classCVekVelsaPage, nullptr};

const CVekRuntimeClass* CSummaryPage::GetRuntimeClass() const { return &classCSummaryPage; }

std::string SummaryString(unsigned id) { return id == IDS_SUMMARY_TITLE ? "Überblick (alles)"_cp : ""; }

const pf::gui::DialogTemplate& SummaryTemplate() {
    // A named text: clang 14 crashes on a compile-time text inside the lambda.
    static const char* const kCaption = "Überblick"_cp;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid however long a page uses it.
    static const pf::gui::DialogTemplate dialog = [] {
        pf::gui::DialogTemplate d;
        d.cx = 311;
        d.cy = 210;
        d.caption = kCaption;
        d.fontName = "MS Shell Dlg";
        d.pointSize = 8;
        d.items = {
            {IDC_SUMMARY_TEXT, pf::gui::DialogItemKind::MultiLineEdit, 7, 7, 287, 176, ""},
            {IDC_SUMMARY_COPY, pf::gui::DialogItemKind::PushButton, 243, 184, 50, 14, "Kopie"},
        };
        return d;
    }();
    return dialog;
}


CSummaryPage::CSummaryPage(std::uint32_t hostValue) : CVekVelsaPage(SummaryTemplate(), 0), m_dwHostParam(hostValue) {
    m_strTitle = SummaryString(IDS_SUMMARY_TITLE);
    m_pspFlags &= ~pf::gui::kPspHasHelp;
    m_pspFlags |= pf::gui::kPspUseTitle;
    m_pspTitle = m_strTitle.c_str();
}

CSummaryPage::~CSummaryPage() { DestroyWindow(); }

int CSummaryPage::GetPageType() { return 5; }

void CSummaryPage::CollectProfileData() {}

bool CSummaryPage::OnInitDialog() {
    CVekVelsaPage::OnInitDialog();
    return true;
}

bool CSummaryPage::OnNotify(int id, pf::gui::DialogNotification code, pf::gui::TreeItem item) {
    if (id == IDC_SUMMARY_COPY && code == pf::gui::DialogNotification::Clicked) {
        OnCopy();
        return true;
    }
    return CVekVelsaPage::OnNotify(id, code, item);
}

bool CSummaryPage::OnSetActive() {
    auto* edit = Item<pf::gui::EditControl>(IDC_SUMMARY_TEXT);
    if (edit) {
        edit->SetReadOnly(true);
        // Replaces the text of an earlier activation; without this the report would be added to
        // the old one.
        edit->SetText(" ");
        std::string bytes;
        if (!ReadReportFile(m_strProfileFile, &bytes)) {
            // Whatever the file is called.
            edit->ReplaceSel("Could not open Velsa.ini.");
        } else {
            // Each piece goes in at the caret; a line's LF becomes CR LF.
            for (const std::string& piece : ReportPieces(bytes)) {
                edit->ReplaceSel(piece);
                // back() needs a piece that is not empty, and ReportPieces makes none. A piece of
                // 255 characters without an LF skips this step, so the next one continues the same
                // line.
                if (piece.back() == '\n') {
                    int start = 0, end = 0;
                    // The caret now stands behind the LF. If the insertion ended at 4, the range 3
                    // to 4 is selected, which is the LF alone, and CR LF takes its place.
                    edit->GetSel(&start, &end);
                    edit->SetSel(end - 1, end);
                    edit->ScrollCaret();
                    edit->ReplaceSel("\r\n");
                }
            }
        }
    }
    return CVekVelsaPage::OnSetActive();
}

void CSummaryPage::OnCopy() {
    auto* edit = Item<pf::gui::EditControl>(IDC_SUMMARY_TEXT);
    if (!edit) return;
    // The range 0 to -1 selects the whole text, because Copy takes only what is selected.
    edit->SetSel(0, -1);
    edit->ScrollCaret();
    edit->Copy();
}
