#include "platform/gui/application.h"

#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QWindow>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/gui/form.h"
#include "platform/gui/qt_access.h"
#include "platform/text/cp1252.h"

namespace pf::gui {
namespace {


// Exceptions that slip past a handler's own guard are shown here: nothing may leave an event
// handler into the toolkit.
class GuiApplication final : public QApplication {
public:
    GuiApplication(int& argc, char** argv) : QApplication(argc, argv) {}

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& error) {
            Application::ShowException(error);
        } catch (...) {
            Application::ShowException(Exception("Unbekannter Fehler"));
        }
        return false;
    }
};

std::string g_title;
bool g_hourglass = false;
MessageBoxObserver g_observer;
std::vector<std::string> g_arguments;

// The watch for the end of the session (Application::WatchSessionEnd).
class SessionWatch {
public:
    static SessionWatch& Instance() {
        static SessionWatch watch;
        return watch;
    }

    void Set(std::function<void(SessionEnd)> handler) {
        if (!handler) {
            Stop();
            return;
        }
        m_handler = std::move(handler);
        if (m_watching) return;
        if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        m_watching = true;
        m_ended = false;
        m_displayReported = false;
        // The display's connection, when the program shows its windows on an X server.
        m_xcb = nullptr;
        if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
            m_xcb = x11->connection();
        m_notifier = new QSocketNotifier(m_pipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] { ReadSignals(); });
        s_signalPipe.store(m_pipe[1]);
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            struct sigaction action {};
            action.sa_handler = kSignals[i] == SIGPIPE ? &OnBrokenPipe : &OnSignal;
            sigemptyset(&action.sa_mask);
            // The program's own waits go on where the signal found them; the end comes through
            // the event loop.
            action.sa_flags = SA_RESTART;
            sigaction(kSignals[i], &action, &m_previous[i]);
        }
        m_previousHandler.store(qInstallMessageHandler(&OnToolkitMessage));
    }

    bool Ended() const { return m_ended; }

private:
    // SIGPIPE as well: the display's connection writes without holding it back, and a write
    // into the connection of a server that has just ended would end the program on the spot,
    // before the toolkit finds the connection broken. Caught (not ignored, which the programs
    // it starts would inherit), the write fails and the loss is found as ever.
    static constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGPIPE};

    void Stop() {
        m_handler = nullptr;
        m_ended = false;
        if (!m_watching) return;
        m_watching = false;
        for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &m_previous[i], nullptr);
        s_signalPipe.store(-1);
        // A message of another thread may still be on its way through the handler: the
        // previous one stays at hand for it.
        qInstallMessageHandler(m_previousHandler.load());
        // The watch may be stopped from its own notifier's call.
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
        for (int& fd : m_pipe) {
            close(fd);
            fd = -1;
        }
    }

    // Only what may run in a signal handler: the number goes down the pipe to the main thread.
    static void OnSignal(int signal) {
        const int saved = errno;
        const int fd = s_signalPipe.load();
        const unsigned char number = static_cast<unsigned char>(signal);
        if (fd >= 0) (void)!write(fd, &number, 1);
        errno = saved;
    }

    static void OnBrokenPipe(int) {}

    void ReadSignals() {
        unsigned char numbers[16];
        for (;;) {
            const ssize_t n = read(m_pipe[0], numbers, sizeof numbers);
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) {
                SessionEnd end = SessionEnd::Terminated;
                if (numbers[i] == SIGHUP) end = SessionEnd::HungUp;
                if (numbers[i] == SIGINT) end = SessionEnd::Interrupted;
                Report(end);
                // The handler may have stopped the watch (and closed the pipe).
                if (!m_watching) return;
            }
        }
    }

    void Report(SessionEnd end) {
        m_ended = true;
        // A copy: the handler may set another one, or none.
        const std::function<void(SessionEnd)> handler = m_handler;
        if (handler) Application::Guarded([&] { handler(end); });
    }

    // The toolkit says that it ends the program when it finds the display's connection broken,
    // on the main thread, before it ends it: the program's handler ends it in its place.
    static void OnToolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        SessionWatch& w = Instance();
        const bool serious = type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg;
        // The watch's state is the main thread's.
        if (serious && std::this_thread::get_id() == w.m_mainThread && w.m_watching && w.m_xcb &&
            xcb_connection_has_error(w.m_xcb) != 0 && !w.m_displayReported) {
            w.m_displayReported = true;
            w.Report(SessionEnd::DisplayLost);
            std::fflush(nullptr);
            _exit(1);
        }
        if (const QtMessageHandler previous = w.m_previousHandler.load())
            previous(type, context, text);
        else
            std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
    }

    static inline std::atomic<int> s_signalPipe{-1};
    std::function<void(SessionEnd)> m_handler;
    bool m_watching = false;
    bool m_ended = false;
    bool m_displayReported = false;
    int m_pipe[2] = {-1, -1};
    QSocketNotifier* m_notifier = nullptr;
    struct sigaction m_previous[std::size(kSignals)] {};
    std::atomic<QtMessageHandler> m_previousHandler{nullptr};
    xcb_connection_t* m_xcb = nullptr;
    // Made on the main thread (the watch is the main thread's), and never changed: other
    // threads read it to learn that a message is none of theirs.
    const std::thread::id m_mainThread = std::this_thread::get_id();
};

void ShowBox(DialogKind kind, const std::string& caption, const std::string& text) {
    // Nobody is there to answer a box any more.
    if (SessionWatch::Instance().Ended()) return;
    if (g_observer) {
        g_observer(kind, caption, text);
        return;
    }
    QMessageBox box;
    switch (kind) {
        case DialogKind::Error: box.setIcon(QMessageBox::Critical); break;
        case DialogKind::Warning: box.setIcon(QMessageBox::Warning); break;
        case DialogKind::Information: box.setIcon(QMessageBox::Information); break;
        case DialogKind::Plain: box.setIcon(QMessageBox::NoIcon); break;
    }
    box.setWindowTitle(ToQString(caption));
    box.setTextFormat(Qt::PlainText);
    box.setText(ToQString(text));
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

// What the toolkit says while its application object is made, held back: when it cannot start
// (it found no display to open, and aborts), the program's own line replaces all of it.
class HeldMessages {
public:
    explicit HeldMessages(const std::string& cannotStart) {
        s_cannotStart = cannotStart + "\n";
        s_held.clear();
        m_previous = qInstallMessageHandler(&Hold);
    }
    ~HeldMessages() {
        qInstallMessageHandler(m_previous);
        for (const Held& m : s_held) {
            const QMessageLogContext context(m.file.c_str(), m.line, m.function.c_str(), m.category.c_str());
            if (m_previous)
                m_previous(m.type, context, m.text);
            else
                std::fprintf(stderr, "%s\n", qPrintable(m.text));
        }
        s_held.clear();
    }
    HeldMessages(const HeldMessages&) = delete;
    HeldMessages& operator=(const HeldMessages&) = delete;

private:
    struct Held {
        QtMsgType type;
        std::string file, function, category;
        int line;
        QString text;
    };

    static void Hold(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type == QtFatalMsg) {
            // Nothing else of the program has started yet: it ends here, without a core dump.
            (void)!write(STDERR_FILENO, s_cannotStart.data(), s_cannotStart.size());
            _exit(1);
        }
        const std::lock_guard<std::mutex> guard(s_lock);
        s_held.push_back({type, context.file ? context.file : "", context.function ? context.function : "",
                          context.category ? context.category : "", context.line, text});
    }

    static inline std::mutex s_lock;
    static inline std::string s_cannotStart;
    static inline std::vector<Held> s_held;
    QtMessageHandler m_previous = nullptr;
};

void ShowWithKeyboard(Form& mainForm) {
    mainForm.Show();
    // A desktop's window manager gives a new window the keyboard; without one nobody does: its
    // accelerators (Alt+B) would do nothing, and other keys reach it only under the pointer.
    mainForm.BringToFront();
}

// How long ShowMainForm waits at most for the window system to show the main form.
constexpr int kExposeWaitMs = 1000;

// Ends the loop once the window is on the screen and drawn (its expose event, which draws it,
// runs to its end before the loop returns), or when it is hidden again.
class FirstExpose final : public QObject {
public:
    FirstExpose(QWindow* window, QEventLoop& loop) : m_window(window), m_loop(loop) { window->installEventFilter(this); }
    ~FirstExpose() override {
        if (m_window) m_window->removeEventFilter(this);
    }
    FirstExpose(const FirstExpose&) = delete;
    FirstExpose& operator=(const FirstExpose&) = delete;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if ((event->type() == QEvent::Expose && m_window->isExposed()) || event->type() == QEvent::Hide) m_loop.quit();
        return false;
    }

private:
    QPointer<QWindow> m_window;
    QEventLoop& m_loop;
};

std::string SystemErrorText(int code) {
    char buffer[256];
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return Cp1252FromUtf8(text ? text : "");
}

}  // namespace

void Application::Initialize(int& argc, char** argv, const std::string& cannotStart) {
    if (QCoreApplication::instance()) return;
    // The toolkit's own texts (the context menus of text boxes, standard buttons) in German.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Made once and kept for the life of the process, as the application object of a program.
    GuiApplication* app = nullptr;
    if (cannotStart.empty()) {
        app = new GuiApplication(argc, argv);
    } else {
        const HeldMessages held(cannotStart);
        app = new GuiApplication(argc, argv);
    }
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(style);
    auto* translator = new QTranslator(app);
    if (translator->load(QLocale(QLocale::German), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    g_arguments.clear();
    for (int i = 1; i < argc; ++i) g_arguments.emplace_back(argv[i]);
}

bool Application::Initialized() { return QCoreApplication::instance() != nullptr; }

void Application::SetTitle(const std::string& title) { g_title = title; }

std::string Application::Title() { return g_title; }

std::vector<std::string> Application::Arguments() { return g_arguments; }

void Application::SetArgumentsForTest(std::vector<std::string> arguments) { g_arguments = std::move(arguments); }

int Application::Run(Form& mainForm) {
    // A main form that shows already stays where the user may have moved it meanwhile.
    if (!mainForm.Showing()) ShowWithKeyboard(mainForm);
    return QApplication::exec();
}

void Application::ShowMainForm(Form& mainForm) {
    ShowWithKeyboard(mainForm);
    QWidget* widget = NativeWidget(mainForm);
    QWindow* window = widget ? widget->windowHandle() : nullptr;
    if (!window || !widget->isVisible()) return;
    // The window system maps the window and asks for its contents a moment after the show; the
    // form draws itself when it is asked.
    if (!window->isExposed()) {
        QEventLoop loop;
        const FirstExpose watch(window, loop);
        QTimer::singleShot(kExposeWaitMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    ProcessMessages();
}

void Application::ProcessMessages() {
    if (!QCoreApplication::instance() || QThread::currentThread() != QCoreApplication::instance()->thread()) return;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void Application::SetCursor(Cursor cursor) {
    if (cursor == Cursor::Hourglass && !g_hourglass) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        g_hourglass = true;
    } else if (cursor == Cursor::Default && g_hourglass) {
        QApplication::restoreOverrideCursor();
        g_hourglass = false;
    }
}

Cursor Application::CurrentCursor() { return g_hourglass ? Cursor::Hourglass : Cursor::Default; }

void Application::ShowException(const std::exception& error) {
    ShowBox(DialogKind::Error, g_title, error.what());
}

void Application::Guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        ShowException(error);
    } catch (...) {
        ShowException(Exception("Unbekannter Fehler"));
    }
}

void Application::WatchSessionEnd(std::function<void(SessionEnd end)> handler) {
    SessionWatch::Instance().Set(std::move(handler));
}

bool Application::SessionEnded() { return SessionWatch::Instance().Ended(); }

void Application::CloseModalWindows() {
    // The top one first; one that refuses to close stops it, the ones below it wait for it.
    for (QWidget* modal = QApplication::activeModalWidget(); modal; modal = QApplication::activeModalWidget()) {
        modal->close();
        if (QApplication::activeModalWidget() == modal) return;
    }
}

void Application::QuickExit(int status) {
    std::fflush(nullptr);
    std::quick_exit(status);
}

void MessageBox(DialogKind kind, const std::string& text) {
    switch (kind) {
        case DialogKind::Error: ShowBox(kind, "Fehler", text); break;
        case DialogKind::Warning: ShowBox(kind, "Warnung", text); break;
        case DialogKind::Information: ShowBox(kind, "Information", text); break;
        case DialogKind::Plain: ShowBox(kind, g_title, text); break;
    }
}

void MessageBox(DialogKind kind, const std::string& caption, const std::string& text) { ShowBox(kind, caption, text); }

void SetMessageBoxObserverForTest(MessageBoxObserver observer) { g_observer = std::move(observer); }

EOSError::EOSError(int code)
    : Exception("Systemfehler. Code: " + std::to_string(code) + ".\n\n" + SystemErrorText(code)), m_code(code) {}

EFCreateError::EFCreateError(const std::string& fileName, const std::string& reason)
    : Exception("Datei \"" + fileName + "\" kann nicht erstellt werden. " + reason) {}

QString ToQString(const std::string& cp1252) { return QString::fromStdU16String(Cp1252ToUtf16(cp1252)); }

std::string FromQString(const QString& text) { return Cp1252FromUtf16(text.toStdU16String()); }

}  // namespace pf::gui
