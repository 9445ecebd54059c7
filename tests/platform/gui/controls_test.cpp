// The form layer's controls as the forms use them: texts in code page 1252 in and out, outside
// text shown as text, buttons by keyboard, list selection, memos, modal windows, message boxes
// and the exception display.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <fstream>
#include <string>
#include <vector>

#include "platform/gui/application.h"
#include "platform/gui/form.h"
#include "platform/gui/qt_access.h"
#include "tests/support/gui_app.h"
#include "tests/support/own_x_server.h"
#include "tests/support/temp_folders.h"

namespace {

using mivtest::OwnXServer;
using pf::gui::Application;
using pf::gui::Layout;

// What the form layer told the observer about one message box, kept so that a test can check it
// after the call has returned.
struct SeenBox {
    pf::gui::DialogKind kind;
    std::string caption;
    std::string text;
};

class BoxObserver {
public:
    // The observer captures this object, so it must stay where it is for as long as it is
    // installed. Tests that use it start no timer to press OK: they count on the call returning by
    // itself.
    BoxObserver() {
        pf::gui::SetMessageBoxObserverForTest([this](pf::gui::DialogKind kind, const std::string& caption,
                                                     const std::string& text) { boxes.push_back({kind, caption, text}); });
    }
    // Takes the observer out again; otherwise a message box in a later test would push into a
    // vector that no longer exists.
    ~BoxObserver() { pf::gui::SetMessageBoxObserverForTest({}); }
    std::vector<SeenBox> boxes;
};

// The form most of these tests share: a row with a label and two buttons, then a memo and a list
// placed directly on the form. It has a fixed size, and a switch that lets a test refuse the
// close.
class Window : public pf::gui::Form {
public:
    Window()
        : Form(Kind::Window),
          row(*this, Layout::Horizontal),
          label(row, ""),
          first(row, "&Beenden"),
          second(row, "Weiter"),
          memo(*this),
          list(*this) {
        SetClientSize(400, 300);
        SetFixedBorderWithoutButtons();
    }
    bool allowClose = true;
    // Counts every time the form asks, whether the close is then refused or allowed.
    int closeQueries = 0;
    // Members are constructed in the order they are declared. The row has to stay ahead of the
    // label and the buttons, because they take it as their parent.
    pf::gui::Panel row;
    pf::gui::Label label;
    // The ampersand in its caption "&Beenden" makes B the accelerator, so Alt+B presses this
    // button.
    pf::gui::Button first;
    pf::gui::Button second;
    pf::gui::Memo memo;
    pf::gui::ListView list;

protected:
    bool CloseQuery() override {
        ++closeQueries;
        return allowClose;
    }
};

// Shows the form and waits until its window is active, because Qt matches accelerators only in the
// active window. A failed ASSERT returns from this helper alone; the calling test goes on with the
// failure recorded.
void ShowActive(pf::gui::Form& form) {
    form.Show();
    QWidget* w = pf::gui::NativeWidget(form);
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w));
}

TEST(GuiControls, TextsGoInAndOutAsCodePage1252AndOutsideTextIsNeverMarkup) {
    mivtest::EnsureGuiApplication();
    Window window;
    // The literal is split after \xFC because a hex escape takes every hex digit that follows it,
    // and the b and e of "bersicht" are hex digits.
    window.label.SetText("Schnell\xFC" "bersicht <b>fett</b> &amp;");
    EXPECT_EQ(window.label.Text(), "Schnell\xFC" "bersicht <b>fett</b> &amp;");
    auto* label = static_cast<QLabel*>(pf::gui::NativeWidget(window.label));
    // Qt's default format for a label guesses whether a text is markup and would show "fett" in
    // bold. With plain text the tags and the five characters of "&amp;" appear as they are.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), QString::fromUtf8("Schnellübersicht <b>fett</b> &amp;"));
    window.SetCaption("Zur\xFC" "ck");
    EXPECT_EQ(pf::gui::NativeWidget(window)->windowTitle(), QString::fromUtf8("Zurück"));
    EXPECT_EQ(window.Caption(), "Zur\xFC" "ck");
}

TEST(GuiControls, MemoKeepsItsLinesButShowsEachOnOneLine) {
    mivtest::EnsureGuiApplication();
    Window window;
    window.memo.Add("erste");
    // A single entry that contains a line break, as text from outside might. If it were shown as
    // it is, its second half would look like a memo line of its own.
    window.memo.Add("PoP evil\r\nFehler : gef\xE4lscht");
    window.memo.Add("");
    EXPECT_EQ(window.memo.Count(), 3);
    EXPECT_EQ(window.memo.Line(1), "PoP evil\r\nFehler : gef\xE4lscht");
    auto* edit = static_cast<QPlainTextEdit*>(pf::gui::NativeWidget(window.memo));
    // Three entries give three blocks. The line break inside the second entry would make a fourth
    // if it reached the document; CR and LF are each shown as a question mark instead, while
    // Line(1) still returns the original bytes.
    EXPECT_EQ(edit->document()->blockCount(), 3);
    EXPECT_EQ(edit->document()->findBlockByNumber(1).text(), QString::fromUtf8("PoP evil??Fehler : gefälscht"));
    window.memo.Clear();
    EXPECT_EQ(window.memo.Count(), 0);
    // The text is checked here and not the block count, because an empty Qt document still has one
    // block.
    EXPECT_TRUE(edit->toPlainText().isEmpty());
}

TEST(GuiControls, AcceleratorAndEnterPressButtonsAndDisabledOnesStayQuiet) {
    mivtest::EnsureGuiApplication();
    Window window;
    int first = 0, second = 0;
    window.first.OnClick([&] { ++first; });
    window.second.OnClick([&] { ++second; });
    ShowActive(window);

    // An accelerator presses the button as a click does, which ends a moment later.
    QTest::keyClick(pf::gui::NativeWidget(window), Qt::Key_B, Qt::AltModifier);
    // Waiting runs the event loop, which the delayed end of the click needs. A direct check here
    // would still find 0.
    EXPECT_TRUE(QTest::qWaitFor([&] { return first == 1; }, 10000));
    window.second.SetFocus();
    ASSERT_TRUE(window.second.Focused());
    // Return and the keypad's Enter are different key codes in Qt, so both are tried; each has to
    // press the focused button once, which makes 2.
    QTest::keyClick(pf::gui::NativeWidget(window.second), Qt::Key_Return);
    QTest::keyClick(pf::gui::NativeWidget(window.second), Qt::Key_Enter);
    EXPECT_EQ(second, 2);

    window.first.SetEnabled(false);
    EXPECT_FALSE(window.first.Enabled());
    EXPECT_FALSE(window.first.CanFocus());
    QTest::keyClick(pf::gui::NativeWidget(window), Qt::Key_B, Qt::AltModifier);
    // An accelerator's press shows at once (the button is down until its click ends).
    EXPECT_FALSE(static_cast<QPushButton*>(pf::gui::NativeWidget(window.first))->isDown());
    // A click made by the program is held to the same rule as one by the user: on a disabled
    // button it does nothing, so the count stays at the 1 from the accelerator.
    window.first.Click();
    EXPECT_EQ(first, 1);
    // A hidden button ignores Click as a disabled one does, so the count stays at 2.
    window.second.SetVisible(false);
    window.second.Click();
    EXPECT_EQ(second, 2);
}

TEST(GuiControls, ListReportsDeselectThenSelect) {
    mivtest::EnsureGuiApplication();
    Window window;
    int a = 1, b = 2;
    // The last argument is a pointer that the list hands back through Data; the test only compares
    // the address.
    window.list.AddItem("eins", 0, &a);
    window.list.AddItem("zwei", 0, &b);
    std::vector<std::pair<int, bool>> events;
    window.list.OnSelectItem([&](int item, bool selected) { events.emplace_back(item, selected); });
    window.list.SetSelected(0);
    window.list.SetSelected(1);
    window.list.SetSelected(-1);
    // Selecting 0 gives (0, true). Going on to 1 first reports (0, false) and then (1, true).
    // Selecting -1, which means no item, gives (1, false). A handler can therefore put away the
    // old item before it sees the new one.
    const std::vector<std::pair<int, bool>> expected = {{0, true}, {0, false}, {1, true}, {1, false}};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(window.list.Data(1), &b);
    EXPECT_EQ(window.list.Caption(0), "eins");
    window.list.SetImageIndex(1, 3);
    EXPECT_EQ(window.list.ImageIndex(1), 3);
    window.list.Clear();
    EXPECT_EQ(window.list.Count(), 0);
    EXPECT_EQ(window.list.Selected(), -1);
}

TEST(GuiControls, AWindowClosesOnlyWhenItAgreesAndAModalOneReturnsWhenClosed) {
    mivtest::EnsureGuiApplication();
    Window window;
    ShowActive(window);
    // The refused close leaves the window showing but still counts as a query, so the two calls of
    // Close add up to 2.
    window.allowClose = false;
    window.Close();
    EXPECT_TRUE(window.Showing());
    window.allowClose = true;
    window.Close();
    EXPECT_FALSE(window.Showing());
    EXPECT_EQ(window.closeQueries, 2);

    Window modal;
    bool wasShowing = false;
    // ShowModal returns only once the window is closed, so whatever is to happen meanwhile must be
    // queued first. The timer fires inside the modal loop, where the button's handler closes the
    // window.
    QTimer::singleShot(0, [&] {
        wasShowing = modal.Showing();
        modal.first.OnClick([&] { modal.Close(); });
        modal.first.Click();
    });
    modal.ShowModal();
    EXPECT_TRUE(wasShowing);
    EXPECT_FALSE(modal.Showing());
}

// The window system minimising and restoring a window is no show or hide of the form: a modal
// window stays modal, and the form's show event runs only for the program's own show.
class CountingShows : public Window {
public:
    int shows = 0;

protected:
    // Runs for the show that ShowModal makes. A restore that came through here as well would raise
    // the count to 2.
    void FormShow() override { ++shows; }
};

TEST(GuiControls, MinimisingAndRestoringIsNoShowOrHideOfTheForm) {
    mivtest::EnsureGuiApplication();
    CountingShows modal;
    bool stillModal = false;
    // Starts at -1 so that a timer that never ran cannot be mistaken for a count of shows.
    int showsAfterRestore = -1;
    QTimer::singleShot(0, [&] {
        QWidget* w = pf::gui::NativeWidget(modal);
        // The state is set on the Qt widget, past the form, as a window system would do it. The
        // events this causes are processed before the results are read.
        w->setWindowState(Qt::WindowMinimized);
        w->setWindowState(Qt::WindowNoState);
        QApplication::processEvents();
        stillModal = QApplication::activeModalWidget() == w || w->isModal();
        showsAfterRestore = modal.shows;
        // The close is queued and not called here, so it needs a modal loop that is still running.
        // Had the restore ended that loop, ShowModal would return with no close query made, and
        // the count below would be 0 instead of 1.
        QTimer::singleShot(0, [&] { modal.Close(); });
    });
    modal.ShowModal();
    EXPECT_TRUE(stillModal);
    EXPECT_EQ(showsAfterRestore, 1) << "restoring ran the form's show event again";
    EXPECT_EQ(modal.closeQueries, 1) << "the modal loop ended before the window was closed";
}

TEST(GuiControls, WindowKeepsTheSizeItAsksForWithoutTitleBarButtons) {
    mivtest::EnsureGuiApplication();
    Window window;
    window.Show();
    QWidget* w = pf::gui::NativeWidget(window);
    EXPECT_EQ(w->size(), QSize(400, 300));
    // Equal minimum and maximum sizes are how Qt expresses a window that cannot be resized.
    EXPECT_EQ(w->minimumSize(), w->maximumSize());
    const Qt::WindowFlags flags = w->windowFlags();
    // This flag switches off Qt's default title-bar hints, so a button is there only if its own
    // flag is set. The min-max flag combines two bits, and the check below needs both to be clear.
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
    EXPECT_FALSE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinMaxButtonsHint);
}

TEST(GuiControls, MessageBoxesHaveGermanCaptionsAndOneOkButton) {
    mivtest::EnsureGuiApplication();
    Application::SetTitle("VEK VUD Avev Tool v2");
    QString title, button;
    int buttons = 0;
    // The message box blocks until it is answered, so this is queued first and runs in the box's
    // own loop. It copies what the test needs before it presses the button, as the box is closed
    // when MessageBox returns.
    QTimer::singleShot(0, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) {
                title = box->windowTitle();
                buttons = static_cast<int>(box->buttons().size());
                if (buttons > 0) button = box->buttons().front()->text();
                box->buttons().front()->click();
            }
        }
    });
    pf::gui::MessageBox(pf::gui::DialogKind::Error, "Die Betriebssysteme werden nicht unterst\xFCtzt");
    EXPECT_EQ(title, QString::fromUtf8("Fehler"));
    EXPECT_EQ(buttons, 1);
    EXPECT_EQ(button, QStringLiteral("OK"));

    // Installed only now, because the box above had to be a real one with a title and a button to
    // look at.
    BoxObserver observer;
    pf::gui::MessageBox(pf::gui::DialogKind::Information, "gespeichert");
    pf::gui::MessageBox(pf::gui::DialogKind::Plain, "bald");
    ASSERT_EQ(observer.boxes.size(), 2u);
    EXPECT_EQ(observer.boxes[0].caption, "Information");
    // A plain box has no caption for its kind and takes the application's title, set at the start
    // of the test.
    EXPECT_EQ(observer.boxes[1].caption, "VEK VUD Avev Tool v2");
}

TEST(GuiControls, AnExceptionOfAHandlerIsShownAndTheProgramGoesOn) {
    mivtest::EnsureGuiApplication();
    Application::SetTitle("VEK VUD Avev Tool v2");
    BoxObserver observer;
    Window window;
    int after = 0;
    window.first.OnClick([] { throw pf::gui::EFCreateError("/nirgends/VEKDSLTool_Result.txt", "Keine Berechtigung"); });
    window.second.OnClick([&] { ++after; });
    // The handler's exception must not come out of Click. If it did, the test would end here and
    // the second button would never be pressed.
    window.first.Click();
    window.second.Click();
    ASSERT_EQ(observer.boxes.size(), 1u);
    EXPECT_EQ(observer.boxes[0].kind, pf::gui::DialogKind::Error);
    // The box is of kind Error but carries the application's title, unlike a direct MessageBox of
    // that kind, which is captioned "Fehler".
    EXPECT_EQ(observer.boxes[0].caption, "VEK VUD Avev Tool v2");
    EXPECT_EQ(observer.boxes[0].text,
              "Datei \"/nirgends/VEKDSLTool_Result.txt\" kann nicht erstellt werden. Keine Berechtigung");
    EXPECT_EQ(after, 1);
    // Only this part of the text is compared, so the message may hold more around it.
    EXPECT_NE(std::string(pf::gui::EOSError(2).what()).find("Systemfehler. Code: 2."), std::string::npos);
}

TEST(GuiControls, CursorIsAStateNotAStack) {
    mivtest::EnsureGuiApplication();
    Application::SetCursor(pf::gui::Cursor::Hourglass);
    // Qt keeps override cursors on a stack, where two sets need two restores. Here the hourglass
    // is set twice and a single Default must leave no override cursor behind.
    Application::SetCursor(pf::gui::Cursor::Hourglass);
    EXPECT_EQ(Application::CurrentCursor(), pf::gui::Cursor::Hourglass);
    Application::SetCursor(pf::gui::Cursor::Default);
    EXPECT_EQ(Application::CurrentCursor(), pf::gui::Cursor::Default);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

class Browser : public pf::gui::Form {
public:
    Browser() : Form(Kind::Window), view(*this, {1}) {}
    pf::gui::HtmlView view;
};

std::string WriteFile(const std::string& path, const std::string& bytes) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the caller can open it. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(GuiControls, HtmlViewReadsCodePage1252AndFollowsNothingOutside) {
    mivtest::EnsureGuiApplication();
    mivtest::TempFolders folders("miv-gui-html", {}, false);
    const std::string secret = WriteFile(folders.Root() + "/secret.txt", "geheim");
    // The page names no character set, so the view itself has to read the bytes as code page 1252.
    // Byte 0x80 is the euro sign there but a control character in Latin-1. The secret file is
    // referred to as a style sheet and as an image, and its content must not turn up in the text.
    const std::string page = WriteFile(
        folders.Root() + "/report.html",
        "<html><head><link rel=stylesheet href=\"file://" + secret + "\"></head><body><H3>Schnell\xFC" "bersicht</H3>"
        "<img src=\"file://" + secret + "\"><script>document.write('skript')</script>"
        "<a href=\"https://example.invalid/\">Verweis</a> Gr\xF6\xDF" "e \x80</body></html>");
    Browser browser;
    browser.view.Navigate(pf::gui::FileNameToWide(page));
    const std::string text = browser.view.PlainText();
    EXPECT_NE(text.find("Schnell\xFC" "bersicht"), std::string::npos) << text;
    EXPECT_NE(text.find("Gr\xF6\xDF" "e \x80"), std::string::npos) << text;
    EXPECT_EQ(text.find("geheim"), std::string::npos);

    browser.view.Navigate(pf::gui::FileNameToWide(folders.Root() + "/fehlt.html"));
    // A missing file gives a page that says so, not an empty view or the page shown before.
    EXPECT_NE(browser.view.PlainText().find("Die Seite kann nicht angezeigt werden"), std::string::npos);
}

TEST(GuiControls, FileNamesGoToWideAndBack) {
    mivtest::EnsureGuiApplication();
    // File names are UTF-8, unlike the texts of the controls. The two bytes C3 BC are one
    // character, U+00FC, and so become a single unit in the wide name.
    const std::string path = "/tmp/mivory-\xC3\xBC/vektmp_HTMLResults.html";  // UTF-8 as the file system has it
    EXPECT_EQ(pf::gui::FileNameFromWide(pf::gui::FileNameToWide(path)), path);
    EXPECT_EQ(pf::gui::FileNameToWide(path), std::u16string(u"/tmp/mivory-\u00FC/vektmp_HTMLResults.html"));
}

TEST(GuiControls, PicturesAreDrawnAndSaved) {
    mivtest::EnsureGuiApplication();
    pf::gui::Picture picture(16, 16);
    // A new picture starts fully transparent: its alpha is 0 until something is painted.
    EXPECT_EQ(picture.PixelAt(8, 8).a, 0);
    // Copied before the painting, so that pixels shared between the two would show up in the copy.
    pf::gui::Picture copy = picture;
    picture.Paint([](pf::gui::Canvas& c) {
        c.NoPen();
        c.Brush(pf::gui::Color{10, 200, 30});
        c.Rect(0, 0, 16, 16);
    });
    EXPECT_EQ(picture.PixelAt(8, 8), (pf::gui::Color{10, 200, 30}));
    EXPECT_EQ(copy.PixelAt(8, 8).a, 0) << "a copy keeps its own pixels";
    mivtest::TempFolders folders("miv-gui-png", {}, false);
    ASSERT_TRUE(picture.SavePng(folders.Root() + "/p.png"));
    // Loaded with Qt's own reader, which shows that the file is an image others can open and that
    // it has kept its size.
    QImage loaded(QString::fromStdString(folders.Root() + "/p.png"));
    EXPECT_EQ(loaded.size(), QSize(16, 16));
    EXPECT_FALSE(pf::gui::Picture().SavePng(folders.Root() + "/none.png"));
}

TEST(GuiControls, FormsFontsBecomeFamiliesTheSystemHas) {
    mivtest::EnsureGuiApplication();
    const std::vector<std::string> families = pf::gui::SystemFontFamilies();
    ASSERT_FALSE(families.empty());
    for (const char* name : {"Tahoma", "Verdana", "MS Sans Serif", "Courier New"}) {
        // The size is in pixels, not points, as the check of pixelSize shows.
        const QFont font = pf::gui::MakeQFont(pf::gui::Font{name, 11, true});
        EXPECT_EQ(font.pixelSize(), 11);
        EXPECT_TRUE(font.bold());
        // The system may lack the fonts that the forms name. Whatever family is chosen instead has
        // to be one from the system's list.
        EXPECT_NE(std::find(families.begin(), families.end(), font.family().toStdString()), families.end())
            << name << " became " << font.family().toStdString();
    }
    pf::gui::SetFontFamilyForTest(families.front());
    EXPECT_EQ(pf::gui::MakeQFont(pf::gui::Font{"Tahoma", 11, false}).family().toStdString(), families.front());
    // The setting is not tied to this test, so it is changed again here and the family chosen
    // above does not carry over to later tests.
    pf::gui::SetFontFamilyForTest("");
}

}  // namespace

namespace {

// Runs argv with stdout to a pipe; the child's output, or "" when it could not run.
std::string RunAndRead(std::vector<std::string> args, const std::vector<std::string>& env) {
    int out[2];
    // With close-on-exec the program does not inherit the pipe's own descriptors; the copy that
    // dup2 puts on stdout does stay open across exec.
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        // putenv keeps the pointer and does not copy the string. That works here because env lives
        // until the exec, and the change touches only the child's environment.
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when exec fails. _exit leaves out the exit handlers and the buffered output
        // that the child inherited from the test program.
        _exit(127);
    }
    // The parent has to close its copy of the write end, or the read loop below would never see
    // the end of the output.
    close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    // Collects the child so that it does not stay a zombie. The exit status is not passed on;
    // callers judge by the text.
    waitpid(pid, &status, 0);
    return text;
}

// What the form program (tests/support/x11_form) says with the argument (none: "") on an X
// server of its own. Other programs of the machine start X servers of their own: a display that
// one of them took over in the meantime is left for a new server on another number, until the
// answer begins with its first word.
std::string X11FormSays(const std::string& argument, const std::string& firstWord) {
    std::string said;
    // rfind from position 0 only tests whether the answer begins with the word. The empty string
    // does not, so the program runs at least once, and after five attempts the last answer is
    // returned for the test to show.
    for (int attempt = 0; attempt < 5 && said.rfind(firstWord, 0) != 0; ++attempt) {
        // Declared inside the loop, so each attempt has a server of its own that is gone before
        // the next one starts.
        OwnXServer server;
        if (server.Display().empty()) return "Xvfb did not start";
        std::vector<std::string> args = {std::string(MIV_BINARY_DIR) + "/bin/mivtest_x11_form"};
        if (!argument.empty()) args.push_back(argument);
        // xcb is Qt's X11 platform; naming it keeps the program from using whichever platform the
        // test process itself was given.
        said = RunAndRead(args, {"DISPLAY=" + server.Display(), "QT_QPA_PLATFORM=xcb"});
    }
    return said;
}

}  // namespace

// The X11 tests need Xvfb, which CI installs.
#define MIV_NEEDS_XVFB()                                                                            \
    do {                                                                                            \
        if (access(OwnXServer::kXvfb, X_OK) != 0) {                                                 \
            if (std::getenv("CI")) FAIL() << "Xvfb is missing (scripts/install-deps installs it)"; \
            GTEST_SKIP() << "Xvfb is not installed";                                                \
        }                                                                                           \
    } while (0)

// Without a window manager nobody gives a new window the keyboard: the program's main window
// takes it itself as it appears, so that its keys (Alt+B, Enter) reach it wherever the pointer is.
TEST(GuiControls, TheMainWindowTakesTheKeyboardWithoutAWindowManager) {
    // A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand
    // in, which has to be the test itself.
    MIV_NEEDS_XVFB();
    EXPECT_EQ(X11FormSays("run", "focus"), "focus yes\n");
}

// A program that shows its main window and then works on its thread for a while (the wizard
// runs its start checks so) has the window on the screen, drawn, for that while.
TEST(GuiControls, TheMainWindowIsDrawnWhenItsShowReturns) {
    MIV_NEEDS_XVFB();
    EXPECT_EQ(X11FormSays("drawn", "drawn"), "drawn yes\n");
}

// What an X11 window manager reads of a window without title-bar buttons: the Motif hints name
// only moving and minimising and no button, and the size is fixed. (Qt by itself leaves every
// function to the window manager, which then shows maximise and close buttons.)
TEST(GuiControls, AWindowManagerIsOfferedNoTitleBarButton) {
    MIV_NEEDS_XVFB();
    const std::string said = X11FormSays("", "motif");
    std::istringstream lines(said);
    std::string kind;
    unsigned flags = 0, functions = 0, decorations = 0, minW = 0, minH = 0, maxW = 0, maxH = 0;
    // The hint values come in hexadecimal. std::hex stays in force on the stream until std::dec is
    // set for the sizes line.
    lines >> kind >> std::hex >> flags >> functions >> decorations;
    ASSERT_EQ(kind, "motif") << said;
    constexpr unsigned kFunctions = 1, kDecorations = 2;                      // hint flags
    constexpr unsigned kAll = 1, kResize = 2, kMove = 4, kMinimize = 8, kMaximize = 16, kClose = 32;
    constexpr unsigned kDecorMenu = 16, kDecorMinimize = 32, kDecorMaximize = 64;
    // The flags tell which fields of the hints are valid, so both bits must be set (1 | 2 = 3); a
    // window manager ignores a field whose bit is missing.
    EXPECT_EQ(flags & (kFunctions | kDecorations), kFunctions | kDecorations) << said;
    // The bit for all functions must be clear too, because with it set the remaining bits name
    // what is taken away. Moving and minimising alone give 4 + 8 = 12, printed as c.
    EXPECT_EQ(functions & (kAll | kResize | kMaximize | kClose), 0u) << said;
    EXPECT_EQ(functions & kMove, kMove) << said;
    EXPECT_EQ(functions & kMinimize, kMinimize) << said;
    EXPECT_EQ(decorations & (kAll | kDecorMenu | kDecorMinimize | kDecorMaximize), 0u) << said;
    lines >> kind >> std::dec >> minW >> minH >> maxW >> maxH;
    ASSERT_EQ(kind, "sizes") << said;
    EXPECT_EQ(minW, maxW);
    EXPECT_EQ(minH, maxH);
    // The equal sizes above would also hold if every value were 0; this check rules that out.
    EXPECT_EQ(minW, 300u);
}
