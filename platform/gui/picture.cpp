/*
 * Draws vector shapes and text into in-memory images through Qt and keeps such images in an
 * indexed list. Picture::Paint opens a painter on the image, wraps it in a Canvas and hands that
 * to the caller's function. Pen, brush and font are state of that painter, so they hold for later
 * shapes of the same Paint call and start afresh in the next. Copied pictures share one image
 * until Paint gives the one being drawn its own.
 */
#include "platform/gui/picture.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include "platform/gui/qt_access.h"

namespace pf::gui {

// Borrowed from Paint, which owns the painter on its stack.
struct Canvas::Impl {
    QPainter* painter;
};

namespace {

QColor ToQColor(Color c) { return QColor(c.r, c.g, c.b, c.a); }

QPolygonF ToPolygon(std::initializer_list<PointF> points) {
    QPolygonF polygon;
    for (const PointF& p : points) polygon << QPointF(p.x, p.y);
    return polygon;
}

}  // namespace

void Canvas::Pen(Color color, double width) {
    QPen pen(ToQColor(color));
    pen.setWidthF(width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    m_impl->painter->setPen(pen);
}

void Canvas::NoPen() { m_impl->painter->setPen(Qt::NoPen); }

void Canvas::Brush(Color color) { m_impl->painter->setBrush(ToQColor(color)); }

void Canvas::NoBrush() { m_impl->painter->setBrush(Qt::NoBrush); }

// The line is in picture coordinates, not relative to the shape filled later. Beyond its ends the
// end colours continue.
void Canvas::GradientBrush(Color from, Color to, double x1, double y1, double x2, double y2) {
    QLinearGradient gradient(x1, y1, x2, y2);
    gradient.setColorAt(0, ToQColor(from));
    gradient.setColorAt(1, ToQColor(to));
    m_impl->painter->setBrush(gradient);
}

void Canvas::Rect(double x, double y, double w, double h) { m_impl->painter->drawRect(QRectF(x, y, w, h)); }

void Canvas::RoundRect(double x, double y, double w, double h, double radius) {
    m_impl->painter->drawRoundedRect(QRectF(x, y, w, h), radius, radius);
}

void Canvas::Ellipse(double x, double y, double w, double h) { m_impl->painter->drawEllipse(QRectF(x, y, w, h)); }

// Closes the outline and fills it with the brush; Polyline does neither.
void Canvas::Polygon(std::initializer_list<PointF> points) { m_impl->painter->drawPolygon(ToPolygon(points)); }

void Canvas::Polyline(std::initializer_list<PointF> points) { m_impl->painter->drawPolyline(ToPolygon(points)); }

void Canvas::Line(double x1, double y1, double x2, double y2) {
    m_impl->painter->drawLine(QPointF(x1, y1), QPointF(x2, y2));
}

// Qt takes angles in sixteenths of a degree: 90 degrees become 1440. The cast drops any finer
// fraction.
void Canvas::Arc(double x, double y, double w, double h, double startDegrees, double spanDegrees) {
    m_impl->painter->drawArc(QRectF(x, y, w, h), static_cast<int>(startDegrees * 16), static_cast<int>(spanDegrees * 16));
}

void Canvas::Text(double x, double y, double w, double h, const std::string& text, const Font& font, TextAlign align) {
    m_impl->painter->setFont(MakeQFont(font));
    // Only TopLeft leaves the vertical middle; Center is what remains after the left and right
    // cases.
    int flags = align == TextAlign::TopLeft ? Qt::AlignTop : Qt::AlignVCenter;
    flags |= align == TextAlign::Left || align == TextAlign::TopLeft ? Qt::AlignLeft
             : align == TextAlign::Right                             ? Qt::AlignRight
                                                                     : Qt::AlignHCenter;
    m_impl->painter->drawText(QRectF(x, y, w, h), flags, ToQString(text));
}

Picture::Picture() = default;

Picture::Picture(int width, int height) : m_impl(std::make_shared<Impl>()) {
    m_impl->image = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it is cleared first. A size of zero or less gives a
    // null image, which Empty reports.
    m_impl->image.fill(Qt::transparent);
}

Picture::~Picture() = default;
Picture::Picture(const Picture&) = default;
Picture& Picture::operator=(const Picture&) = default;

int Picture::Width() const { return m_impl ? m_impl->image.width() : 0; }

int Picture::Height() const { return m_impl ? m_impl->image.height() : 0; }

bool Picture::Empty() const { return !m_impl || m_impl->image.isNull(); }

void Picture::Paint(const std::function<void(Canvas&)>& draw) {
    if (Empty() || !draw) return;
    // Must come before the painter opens on the image. If b is a copy of a, the count is 2;
    // painting b moves it to its own Impl and a keeps the old pixels.
    if (m_impl.use_count() > 1) m_impl = std::make_shared<Impl>(*m_impl);
    QPainter painter(&m_impl->image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Canvas, impl and painter end with this call, so draw must not keep the canvas.
    Canvas::Impl impl{&painter};
    Canvas canvas(&impl);
    draw(canvas);
}

Color Picture::PixelAt(int x, int y) const {
    // An outside point gives the same value as a fully transparent black pixel.
    if (Empty() || x < 0 || y < 0 || x >= Width() || y >= Height()) return colors::Transparent;
    const QColor c = m_impl->image.pixelColor(x, y);
    return Color{static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
                 static_cast<std::uint8_t>(c.blue()), static_cast<std::uint8_t>(c.alpha())};
}

// The path is read in the local 8-bit encoding; an empty picture or a failed write gives false.
bool Picture::SavePng(const std::string& path) const {
    return !Empty() && m_impl->image.save(QString::fromLocal8Bit(path.c_str()), "PNG");
}

int ImageList::Add(const Picture& picture) {
    m_pictures.push_back(picture);
    return Count() - 1;
}

// The reference may dangle after the next Add, which can move the stored pictures.
const Picture& ImageList::At(int index) const {
    static const Picture none;
    return index >= 0 && index < Count() ? m_pictures[static_cast<std::size_t>(index)] : none;
}

}  // namespace pf::gui
