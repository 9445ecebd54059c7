// Fonts: the families the Windows forms name are rarely on a Linux system; each is replaced by
// the closest family the system has (metric-compatible ones first), so that the forms keep
// their proportions.
#include <QFontDatabase>
#include <QStringList>

#include <map>
#include <string>
#include <vector>

#include "platform/gui/application.h"
#include "platform/gui/qt_access.h"

namespace pf::gui {
namespace {

// While this is not empty it overrides every name. Family tests it before its cache and never
// caches it, so clearing it brings the real choices back.
std::string g_familyForTest;

// Families to try, best first. The name must match a key exactly, case included; any other name
// gives the empty list. Both results are statics, so the reference stays valid.
const std::vector<std::string>& Candidates(const std::string& name) {
    static const std::map<std::string, std::vector<std::string>> table = {
        {"Tahoma", {"Tahoma", "DejaVu Sans", "Liberation Sans", "Noto Sans"}},
        {"Verdana", {"Verdana", "DejaVu Sans", "Liberation Sans", "Noto Sans"}},
        {"MS Sans Serif", {"Microsoft Sans Serif", "Liberation Sans", "DejaVu Sans", "Noto Sans"}},
        {"Arial", {"Arial", "Liberation Sans", "DejaVu Sans", "Noto Sans"}},
        {"Courier New", {"Courier New", "Liberation Mono", "DejaVu Sans Mono", "Noto Mono"}},
    };
    static const std::vector<std::string> none;
    const auto it = table.find(name);
    return it == table.end() ? none : it->second;
}

// Takes the first candidate the system has. For "Tahoma" with only Liberation Sans and Noto Sans
// present, the first two candidates fail and "Liberation Sans" wins. Without a hit the name itself
// is kept and Qt does the matching.
QString Family(const std::string& name) {
    if (!g_familyForTest.empty()) return QString::fromStdString(g_familyForTest);
    static std::map<std::string, QString> chosen;
    const auto known = chosen.find(name);
    if (known != chosen.end()) return known->second;
    QString family = QString::fromStdString(name);
    for (const std::string& candidate : Candidates(name)) {
        if (QFontDatabase::hasFamily(QString::fromStdString(candidate))) {
            family = QString::fromStdString(candidate);
            break;
        }
    }
    // Failed searches are remembered too, so a family that appears later is not noticed for a name
    // already asked.
    chosen.emplace(name, family);
    return family;
}

}  // namespace

QFont MakeQFont(const Font& font) {
    QFont qfont(Family(font.name));
    // Qt accepts only pixel sizes above zero; others become 11, the default in Font.
    qfont.setPixelSize(font.pixels > 0 ? font.pixels : 11);
    qfont.setBold(font.bold);
    if (font.name == "Courier New") qfont.setStyleHint(QFont::Monospace);
    return qfont;
}

// Affects only fonts made afterwards.
void SetFontFamilyForTest(const std::string& family) { g_familyForTest = family; }

std::vector<std::string> SystemFontFamilies() {
    std::vector<std::string> families;
    for (const QString& family : QFontDatabase::families()) families.push_back(family.toStdString());
    return families;
}

}  // namespace pf::gui
