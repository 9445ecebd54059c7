/*
 * Shows a saved HTML report in a modal window and writes the text protocol to disk on request.
 * Saving tries the program's folder first and the user's documents folder second. SaveIn makes
 * each attempt from the shared MivResultTree and hands back errno, which GermanReason turns into
 * words for the message box. Paths stay UTF-8 for file work and are converted to code page 1252
 * just for display.
 */
#include "wizard/miv_frm_dis_browser.h"

#include <cerrno>

#include "platform/gui/application.h"
#include "platform/services/service_manager.h"
#include "platform/shell/special_folders.h"
#include "platform/text/cp1252.h"
#include "wizard/miv_cla_bas_reportfile.h"
#include "wizard/miv_dmo_resulttree.h"

using namespace pf::cp1252_literals;
using pf::gui::Application;
using pf::gui::Layout;
using pf::gui::LayoutAlign;

TMivFrmDisBrowser* MivFrmDisBrowser = nullptr;

namespace {

// The window's caption, which the boxes of the save take as well: the wizard's own name.
constexpr char kCaption[] = "VEK DSL Verbindungstest";

// Why a folder took no file, in the words of a German user.
std::string GermanReason(int error) {
    // Errors that mean the same to the user share one text. Other errors keep their number: EIO, 5
    // on Linux, becomes "Systemfehler 5". The result has no full stop because it is placed in
    // brackets inside a longer sentence.
    switch (error) {
        case EACCES:
        case EPERM: return "keine Schreibberechtigung";
        case EROFS: return "der Datenträger ist schreibgeschützt"_cp;
        case ENOSPC:
        case EDQUOT: return "kein Speicherplatz mehr frei";
        case ENOENT:
        case ENOTDIR: return "den Ordner gibt es nicht";
        case EISDIR: return "an Stelle der Datei steht ein Ordner";
        default: return "Systemfehler " + std::to_string(error);
    }
}

// Saves the text protocol into the folder; false with errno's reason.
bool SaveIn(const std::string& folder, std::string* path, int* error) {
    std::string ignored;
    Application::SetCursor(pf::gui::Cursor::Hourglass);
    // MivResultTree must already exist here. errno is read straight after this call and before the
    // cursor is reset, because a later call may overwrite it.
    const bool saved = SaveTextReport(*MivResultTree, folder, path, &ignored);
    *error = saved ? 0 : errno;
    Application::SetCursor(pf::gui::Cursor::Default);
    return saved;
}

}  // namespace

// Members are built in the order the header declares them, so each panel must stay declared before
// the controls that take it as parent.
TMivFrmDisBrowser::TMivFrmDisBrowser()
    : pf::gui::Form(Kind::Window),
      pnl_Browser(*this, Layout::Vertical, {1}),
      Browser(pnl_Browser, {1}),
      pnl_Buttons(*this, Layout::Horizontal, {}, true),
      btn_OK(pnl_Buttons, "&OK"),
      btn_SavePlain(pnl_Buttons, "&Speichern") {
    SetFont(pf::gui::Font{"MS Sans Serif", 11, false});
    SetClientSize(870, 650);
    CentreOnScreen();
    pnl_Buttons.SetFixedHeight(37);
    pnl_Buttons.SetMargins(8, 6, 8, 6);
    pnl_Buttons.SetSpacing(8);
    pnl_Buttons.AddStretch();
    for (pf::gui::Button* button : {&btn_OK, &btn_SavePlain}) button->SetMinimumSize(75, 25);
    btn_OK.OnClick([this] { btn_OKClick(); });
    btn_OK.SetCancel(true);
    btn_SavePlain.OnClick([this] { btn_SavePlainClick(); });

    SetName("MivFrmDisBrowser");
    pnl_Browser.SetName("pnl_Browser");
    Browser.SetName("Browser");
    pnl_Buttons.SetName("pnl_Buttons");
    btn_OK.SetName("btn_OK");
    btn_SavePlain.SetName("btn_SavePlain");
}

void TMivFrmDisBrowser::ShowHtmlReport(const std::u16string& path) {
    SetCaption(kCaption);
    Browser.Navigate(path);
    // The report under the keys: they scroll it.
    Browser.SetFocus();
    ShowModal();
}

void TMivFrmDisBrowser::btn_OKClick() { Close(); }

// Every path ends in one message box. Trailing slashes are cut from the folder first, so
// "/opt/vek/" becomes "/opt/vek" while a bare "/" stays; the comparison with the documents folder
// below relies on this form.
void TMivFrmDisBrowser::btn_SavePlainClick() {
    // Beside the program, as the user expects to find it.
    std::string folder = pf::ProgramDirectory();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::string path;
    int programError = 0;
    if (SaveIn(folder, &path, &programError)) {
        pf::gui::MessageBox(pf::gui::DialogKind::Information, kCaption,
                            "Protokoll gespeichert unter \n\n" + pf::Cp1252FromUtf8(path));
        return;
    }
    // An installed program's folder is no place of the user's: the protocol goes to the user's
    // documents folder (or home) instead, and the box says where it is and why.
    const std::string inProgram =
        "im Programmordner " + pf::Cp1252FromUtf8(folder) + " (" + GermanReason(programError) + ")";
    std::string documents, home;
    const bool haveDocuments = pf::shell::GetFolderPath(pf::shell::kFolderPersonal, &documents) == pf::shell::kFolderOk;
    pf::shell::GetFolderPath(pf::shell::kFolderProfile, &home);
    // The profile folder serves this wording alone: if both lookups give "/home/user", the box
    // speaks of the personal folder, otherwise of the documents folder.
    const std::string where = documents == home ? "Ihrem persönlichen Ordner"_cp : "Ihrem Ordner für Dokumente"_cp;
    if (!haveDocuments) {
        pf::gui::MessageBox(pf::gui::DialogKind::Error, kCaption,
                            "Das Protokoll konnte nicht gespeichert werden: nicht " + inProgram +
                                ", und einen Ordner für Ihre Dokumente gibt es nicht."_cp);
        return;
    }
    int documentsError = 0;
    // When both folders are the same, a second attempt would fail the same way, so it is skipped.
    // documentsError is then still 0 and takes over programError; otherwise the box would give
    // "Systemfehler 0" as the reason.
    if (documents == folder || !SaveIn(documents, &path, &documentsError)) {
        if (documents == folder) documentsError = programError;
        pf::gui::MessageBox(pf::gui::DialogKind::Error, kCaption,
                            "Das Protokoll konnte nicht gespeichert werden: weder " + inProgram + " noch in " + where +
                                " " + pf::Cp1252FromUtf8(documents) + " (" + GermanReason(documentsError) + ").");
        return;
    }
    pf::gui::MessageBox(pf::gui::DialogKind::Information, kCaption,
                        "Protokoll gespeichert unter \n\n" + pf::Cp1252FromUtf8(path) + "\n\nDas Protokoll konnte nicht " +
                            inProgram + " gespeichert werden. Es liegt deshalb in " + where + ".");
}
