#pragma once
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/gui/gui_types.h"

// The application object of the form layer: the message loop, the program's title, the mouse
// cursor, German message dialogs and the display of exceptions that reach the top. Main thread
// only.
namespace pf::gui {

class Form;

// How the session that the program runs in ended under it.
enum class SessionEnd {
    DisplayLost,  // the connection to the display broke
    Terminated,   // SIGTERM: the session or the system ends, or someone ends the program
    HungUp,       // SIGHUP: the terminal or the session it was started from went away
    Interrupted,  // SIGINT: Ctrl+C in the terminal it was started from
};

class Application {
public:
    // Starts the GUI once per process, with German texts for what the toolkit itself shows.
    // argv must live as long as the process (as main's does). When the toolkit cannot start
    // (no display it can open, after all) and cannotStart is given, the process writes that line
    // (UTF-8) to its standard error and ends with status 1, in place of the toolkit's own lines
    // and its abort; what the toolkit says while it starts is passed on once it has started.
    static void Initialize(int& argc, char** argv, const std::string& cannotStart = {});
    static bool Initialized();

    // The program's title (code page 1252); the caption of plain message boxes and of the
    // exception display.
    static void SetTitle(const std::string& title);
    static std::string Title();

    // The program's arguments after its name, as the command line gave them.
    static std::vector<std::string> Arguments();
    // Tests give the program other arguments.
    static void SetArgumentsForTest(std::vector<std::string> arguments);

    // Shows the main form (unless it shows already), gives it the keyboard and runs the message
    // loop until it is closed; then 0.
    static int Run(Form& mainForm);
    // Shows the main form and gives it the keyboard, as Run does, and returns once the window
    // system has put it on the screen and it is drawn (after a moment at most, should the
    // window system not show it: a desktop may keep a new window hidden). The program may then
    // work on this thread before its message loop runs: the window stays on the screen as drawn,
    // and it is drawn again wherever the program pumps its events.
    static void ShowMainForm(Form& mainForm);
    // Handles the events that wait (input, painting, posted messages), then returns.
    static void ProcessMessages();

    static void SetCursor(Cursor cursor);
    static Cursor CurrentCursor();

    // The standard display of an exception that reached the top: a message box with its text.
    static void ShowException(const std::exception& error);
    // Runs a handler of the program; an exception it throws is shown, not passed on.
    static void Guarded(const std::function<void()>& handler);

    // Watches for the end of the session the program runs in, while the handler is set (an
    // empty function stops watching and gives the signals their former handling back): the
    // display's connection breaking (its X server ended: a logout, a lost session) and
    // SIGTERM, SIGHUP and SIGINT. The handler runs on the main thread while events are handled
    // (in the message loop and wherever the program pumps them, also inside a wait of the
    // engine's), once for each signal and once for the display. Meanwhile a write into a broken
    // pipe (the display's connection among them) fails instead of ending the program on the
    // spot: SIGPIPE is caught. From the first end on, no message box is shown any more: nobody
    // is there to answer it. A lost display leaves the toolkit nothing to go on with: the
    // handler must end the process then (QuickExit); should it return, the process ends there
    // with status 1, as the toolkit would end it, but without the toolkit's lines and without
    // running static destructors under running threads.
    static void WatchSessionEnd(std::function<void(SessionEnd end)> handler);
    // The session has ended under the program (see WatchSessionEnd).
    static bool SessionEnded();

    // Closes every modal window (message boxes too): each one's loop returns to its caller.
    static void CloseModalWindows();

    // Ends the process at once with the status: what is registered with at_quick_exit runs
    // (the tidy of the user's shared folders), static destructors do not, nor waits for the
    // program's threads. Buffered standard output is written first.
    [[noreturn]] static void QuickExit(int status);
};

enum class DialogKind { Error, Warning, Information, Plain };

// A modal message box with one "OK" button. Its caption: "Fehler", "Warnung", "Information",
// or for a plain box the program's title.
void MessageBox(DialogKind kind, const std::string& text);
// The same box with a caption of the caller's.
void MessageBox(DialogKind kind, const std::string& caption, const std::string& text);

// Tests take the message boxes instead of having them shown (and waited for); an empty
// function shows them again.
using MessageBoxObserver = std::function<void(DialogKind kind, const std::string& caption, const std::string& text)>;
void SetMessageBoxObserverForTest(MessageBoxObserver observer);

// Tests lay every form out in one font family of the system in place of the ones the forms
// name; an empty name goes back to the usual choice.
void SetFontFamilyForTest(const std::string& family);
// The font families the system has.
std::vector<std::string> SystemFontFamilies();

// The class library's exceptions that the program raises (texts in code page 1252).
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};
// The operating system's error for a failure code (errno).
class EOSError : public Exception {
public:
    explicit EOSError(int code);
    int Code() const { return m_code; }

private:
    int m_code;
};
// A file that could not be created; reason says why.
class EFCreateError : public Exception {
public:
    EFCreateError(const std::string& fileName, const std::string& reason);
};

}  // namespace pf::gui
