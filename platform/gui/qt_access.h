#pragma once
// The Qt side of the form layer: for its own sources and for tests that drive the widgets with
// Qt's test tools. The program's forms do not include it.
#include <QFont>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <string>

#include "platform/gui/controls.h"
#include "platform/gui/picture.h"

namespace pf::gui {

struct Control::Handle {
    QPointer<QWidget> widget;
};

struct Picture::Impl {
    QImage image;
};

inline QWidget* NativeWidget(const Control& control) { return control.Native().widget.data(); }
inline const QImage& NativeImage(const Picture& picture) {
    static const QImage none;
    return picture.Data() ? picture.Data()->image : none;
}

// Code page 1252 and Qt's strings.
QString ToQString(const std::string& cp1252);
std::string FromQString(const QString& text);

// The Qt font for a form's font: the family the form names when the system has it, else the
// closest one it has.
QFont MakeQFont(const Font& font);

}  // namespace pf::gui
