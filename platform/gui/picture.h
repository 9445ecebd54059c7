#pragma once
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/gui_types.h"

// Pictures that the program draws itself (its glyphs, list icons and banners), an image list of
// equal-sized pictures, and the canvas they are drawn on.
namespace pf::gui {

struct PointF {
    double x = 0, y = 0;
};

// Drawing operations on a picture; valid only inside Picture::Paint. Coordinates are pixels,
// (0, 0) at the top left; shapes are antialiased.
class Canvas {
public:
    void Pen(Color color, double width = 1.0);
    void NoPen();
    void Brush(Color color);
    void NoBrush();
    // A brush that runs from one colour to the other along the line (x1, y1) to (x2, y2).
    void GradientBrush(Color from, Color to, double x1, double y1, double x2, double y2);

    void Rect(double x, double y, double w, double h);
    void RoundRect(double x, double y, double w, double h, double radius);
    void Ellipse(double x, double y, double w, double h);
    void Polygon(std::initializer_list<PointF> points);
    void Polyline(std::initializer_list<PointF> points);
    void Line(double x1, double y1, double x2, double y2);
    // An arc of the ellipse in the box, from start degrees (0 at three o'clock, counter-clockwise)
    // over span degrees.
    void Arc(double x, double y, double w, double h, double startDegrees, double spanDegrees);
    // Text (code page 1252) in the box, in the pen's colour.
    void Text(double x, double y, double w, double h, const std::string& text, const Font& font,
              TextAlign align = TextAlign::Center);

    struct Impl;
    explicit Canvas(Impl* impl) : m_impl(impl) {}

private:
    Impl* m_impl;
};

// A picture of a fixed size with an alpha channel, transparent until drawn on. Copies share
// their pixels until one of them is drawn on.
class Picture {
public:
    Picture();
    Picture(int width, int height);
    ~Picture();
    Picture(const Picture&);
    Picture& operator=(const Picture&);

    int Width() const;
    int Height() const;
    bool Empty() const;

    void Paint(const std::function<void(Canvas&)>& draw);
    Color PixelAt(int x, int y) const;
    bool SavePng(const std::string& path) const;

    struct Impl;
    const Impl* Data() const { return m_impl.get(); }

private:
    std::shared_ptr<Impl> m_impl;
};

// Pictures of one size, found by index.
class ImageList {
public:
    ImageList(int width, int height) : m_width(width), m_height(height) {}
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    // Adds a picture (of the list's size) and returns its index.
    int Add(const Picture& picture);
    int Count() const { return static_cast<int>(m_pictures.size()); }
    // The picture at index; an empty one outside the list.
    const Picture& At(int index) const;

private:
    int m_width;
    int m_height;
    std::vector<Picture> m_pictures;
};

}  // namespace pf::gui
