// velsahost: the system-information host, stood in for. It loads page plug-ins, asks each for
// its page through GetPage and shows the pages in a property sheet; each page writes into and
// reads from the host's report file.
//
//   velsahost [--profile FILE] [--host-param N] [--page-class NAME] [--activate TITLE|INDEX]
//             [--collect] [--screenshot PNG] [--quit] [PLUGIN...]
//
// Without plug-ins it loads zurconn.vpg and summary.vpg (the host's modules) from beside
// itself. The report file is Velsa.ini in the current folder unless --profile names another.
// --page-class adds, behind the plug-ins' pages, a page made through the run-time class of
// that name that a loaded plug-in registered. --activate, --collect and --screenshot run in
// the order given, once the sheet is shown; --collect asks every page to write its data into
// the report file. With --quit the host ends after them.
#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/dynlib/dynamic_library.h"
#include "platform/gui/application.h"
#include "platform/gui/property_page.h"
#include "platform/gui/qt_access.h"
#include "platform/gui/velsa/VekVelsaPage.h"
#include "platform/ipc/process.h"
#include "platform/text/cp1252.h"

namespace {

struct Action {
    enum Kind { Activate, Collect, Screenshot } kind;
    std::string argument;
};

struct Options {
    std::string profile = "Velsa.ini";
    std::uint32_t hostParam = 0;
    std::vector<Action> actions;
    bool quit = false;
    std::vector<std::string> plugins;
    std::vector<std::string> pageClasses;
};

std::string Absolute(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    char* cwd = getcwd(nullptr, 0);
    std::string result = cwd ? std::string(cwd) + "/" + path : path;
    std::free(cwd);
    return result;
}

bool Parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--profile") {
            if (!value(&options->profile)) return false;
        } else if (a == "--host-param") {
            if (!value(&v)) return false;
            options->hostParam = static_cast<std::uint32_t>(std::strtoul(v.c_str(), nullptr, 0));
        } else if (a == "--page-class") {
            if (!value(&v)) return false;
            options->pageClasses.push_back(v);
        } else if (a == "--activate") {
            if (!value(&v)) return false;
            options->actions.push_back({Action::Activate, v});
        } else if (a == "--collect") {
            options->actions.push_back({Action::Collect, ""});
        } else if (a == "--screenshot") {
            if (!value(&v)) return false;
            options->actions.push_back({Action::Screenshot, v});
        } else if (a == "--quit") {
            options->quit = true;
        } else if (!a.empty() && a.front() == '-') {
            return false;
        } else {
            options->plugins.push_back(a);
        }
    }
    return true;
}

// The property sheet: one tab per page; a page's window is made when its tab is first shown,
// and every activation calls its OnSetActive.
class Sheet {
public:
    explicit Sheet(std::vector<CVekVelsaPage*> pages) : m_pages(std::move(pages)) {
        m_window.setWindowTitle(QStringLiteral("Systeminformationen"));
        auto* layout = new QVBoxLayout(&m_window);
        m_tabs = new QTabWidget;
        layout->addWidget(m_tabs);
        for (CVekVelsaPage* page : m_pages) {
            auto* holder = new QWidget;
            auto* inner = new QVBoxLayout(holder);
            inner->setContentsMargins(4, 4, 4, 4);
            const pf::gui::DialogTemplate& dialog = page->Template();
            holder->setMinimumSize(pf::gui::DialogUnitsToPixelsX(dialog, dialog.cx) + 8,
                                   pf::gui::DialogUnitsToPixelsY(dialog, dialog.cy) + 8);
            m_tabs->addTab(holder, pf::gui::ToQString(page->SheetTitle()));
        }
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        auto* collect = new QPushButton(QStringLiteral("Bericht schreiben"));
        auto* close = new QPushButton(QStringLiteral("Schließen"));
        buttons->addWidget(collect);
        buttons->addWidget(close);
        layout->addLayout(buttons);
        QObject::connect(collect, &QPushButton::clicked, [this] { Collect(); });
        QObject::connect(close, &QPushButton::clicked, [this] { m_window.close(); });
        QObject::connect(m_tabs, &QTabWidget::currentChanged, [this](int index) { Activate(index); });
    }

    ~Sheet() {
        // The pages' windows go before the sheet's widgets, then the pages themselves.
        for (CVekVelsaPage* page : m_pages) {
            page->DestroyWindow();
            delete page;
        }
    }

    void Show() {
        m_window.show();
        Activate(m_tabs->currentIndex());
    }

    bool ActivateByName(const std::string& name) {
        int index = -1;
        for (int i = 0; i < m_tabs->count(); ++i)
            if (pf::gui::FromQString(m_tabs->tabText(i)) == pf::Cp1252FromUtf8(name)) index = i;
        if (index < 0) {
            char* end = nullptr;
            const long n = std::strtol(name.c_str(), &end, 10);
            if (end && *end == '\0' && n >= 0 && n < m_tabs->count()) index = static_cast<int>(n);
        }
        if (index < 0) return false;
        if (index == m_tabs->currentIndex())
            Activate(index);
        else
            m_tabs->setCurrentIndex(index);
        return true;
    }

    void Collect() {
        for (CVekVelsaPage* page : m_pages) pf::gui::Application::Guarded([page] { page->CollectProfileData(); });
    }

    bool Screenshot(const std::string& path) {
        pf::gui::FlushPendingDrawing();
        return m_window.grab().save(QString::fromLocal8Bit(path.c_str()), "PNG");
    }

    QWidget& Window() { return m_window; }

private:
    void Activate(int index) {
        if (index < 0 || index >= static_cast<int>(m_pages.size())) return;
        if (m_active >= 0 && m_active != index) m_pages[static_cast<std::size_t>(m_active)]->OnKillActive();
        m_active = index;
        CVekVelsaPage* page = m_pages[static_cast<std::size_t>(index)];
        pf::gui::Application::Guarded([&] {
            if (!page->HasWindow()) {
                QWidget* holder = m_tabs->widget(index);
                page->CreatePage(holder);
                if (page->Window()) holder->layout()->addWidget(page->Window());
            }
            page->OnSetActive();
        });
    }

    QWidget m_window;
    QTabWidget* m_tabs;
    std::vector<CVekVelsaPage*> m_pages;
    int m_active = -1;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: velsahost [--profile FILE] [--host-param N] [--page-class NAME] [--activate TITLE|INDEX] "
                     "[--collect] [--screenshot PNG] [--quit] [PLUGIN...]\n");
        return 2;
    }
    pf::gui::Application::Initialize(argc, argv);
    if (options.plugins.empty()) {
        std::string self = pf::ipc::SelfExecutablePath();
        const std::string folder = self.substr(0, self.find_last_of('/') + 1);
        options.plugins = {folder + "zurconn.vpg", folder + "summary.vpg"};
    }
    const std::string profile = Absolute(options.profile);
    std::vector<CVekVelsaPage*> pages;
    for (const std::string& plugin : options.plugins) {
        std::string error;
        // Plug-ins stay loaded for the life of the host: their threads may outlive their pages.
        void* library = pf::LoadLibraryAt(Absolute(plugin), &error);
        if (!library) {
            std::fprintf(stderr, "velsahost: %s: %s\n", plugin.c_str(), error.c_str());
            continue;
        }
        auto getPage = reinterpret_cast<VekGetPageFunction>(pf::LibrarySymbol(library, kVekGetPageExport));
        if (!getPage) {
            std::fprintf(stderr, "velsahost: %s: no GetPage\n", plugin.c_str());
            continue;
        }
        CVekVelsaPage* page = getPage(options.hostParam);
        if (!page) {
            std::fprintf(stderr, "velsahost: %s: GetPage gave no page\n", plugin.c_str());
            continue;
        }
        page->m_strProfileFile = profile;
        pages.push_back(page);
    }
    int status = 0;
    for (const std::string& name : options.pageClasses) {
        const CVekRuntimeClass* runtimeClass = CVekRuntimeClass::FromName(name.c_str());
        CVekVelsaPage* page = runtimeClass ? runtimeClass->CreateObject() : nullptr;
        if (!page) {
            std::fprintf(stderr, "velsahost: no page made by class %s\n", name.c_str());
            status = 1;
            continue;
        }
        page->m_strProfileFile = profile;
        pages.push_back(page);
    }
    if (pages.empty()) {
        std::fprintf(stderr, "velsahost: no page to show\n");
        return 1;
    }
    {
        Sheet sheet(std::move(pages));
        sheet.Show();
        QCoreApplication::processEvents();
        for (const Action& action : options.actions) {
            switch (action.kind) {
                case Action::Activate:
                    if (!sheet.ActivateByName(action.argument)) {
                        std::fprintf(stderr, "velsahost: no page %s\n", action.argument.c_str());
                        status = 1;
                    }
                    break;
                case Action::Collect: sheet.Collect(); break;
                case Action::Screenshot:
                    if (!sheet.Screenshot(action.argument)) {
                        std::fprintf(stderr, "velsahost: cannot save %s\n", action.argument.c_str());
                        status = 1;
                    }
                    break;
            }
            QCoreApplication::processEvents();
        }
        if (!options.quit) {
            QApplication::setQuitOnLastWindowClosed(true);
            status = QApplication::exec();
        }
    }
    return status;
}
