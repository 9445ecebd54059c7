/*
 * Paints the wizard's pictures in code, so that no image files are needed. Each picture is made at
 * a fixed size and filled by a painter passed to Paint, with coordinates written for just that
 * size. The constructor builds the adapter pictures of img_Lists from NetworkCard, while the other
 * members build a new picture or list at each call. Within a painter the order of calls matters:
 * later shapes cover earlier ones, and pen and brush stay set until changed. In both lists a
 * picture's position is its meaning, so the order of the Add calls must be kept.
 */
#include "wizard/miv_dmo_images.h"

#include <array>

using pf::gui::Canvas;
using pf::gui::Color;
using pf::gui::Font;
using pf::gui::ImageList;
using pf::gui::Picture;

// The constructor does not set this pointer; whoever makes the object must do so.
TMivImages* MivImages = nullptr;

namespace {

constexpr Color kGrey{150, 150, 150};
constexpr Color kDarkGrey{90, 90, 90};
constexpr Color kYellow{240, 200, 40};
constexpr Color kRed{210, 40, 40};
constexpr Color kGreen{40, 160, 60};
constexpr Color kBlue{40, 100, 190};
constexpr Color kOrange{235, 140, 30};
constexpr Color kPurple{128, 60, 150};
constexpr Color kWhite{255, 255, 255};
constexpr Color kGold{205, 170, 60};

// Six tenths of each colour part, used for outlines; the alpha stays as it is. The product is an
// int, so it cannot overflow a byte before the division: kRed's 210, 40, 40 become 126, 24, 24.
Color Darker(Color c) {
    return Color{static_cast<std::uint8_t>(c.r * 6 / 10), static_cast<std::uint8_t>(c.g * 6 / 10),
                 static_cast<std::uint8_t>(c.b * 6 / 10), c.a};
}

// The badges in the lower right corner of a list picture.
enum class Badge { None, Check, Cross, Dash, Question, Arrow };

// Draws a filled disc with a white rim and a white mark inside. The size scales the whole badge,
// its rim excepted.
void DrawBadge(Canvas& c, Badge badge, double x, double y, double size) {
    if (badge == Badge::None) return;
    // Question has no test of its own and gets the orange at the end of the chain.
    const Color fill = badge == Badge::Check    ? kGreen
                       : badge == Badge::Cross  ? kRed
                       : badge == Badge::Dash   ? kGrey
                       : badge == Badge::Arrow  ? kBlue
                                                : kOrange;
    c.Pen(kWhite, 1.0);
    c.Brush(fill);
    c.Ellipse(x, y, size, size);
    c.Pen(kWhite, size / 5.0);
    c.NoBrush();
    // The mark's box lies 28 percent inside the disc. NetworkCard's call with 8, 7.5 and size 8
    // gives l 10.24, r 13.76, t 9.74 and b 13.26, around the middle at 12, 11.5.
    const double l = x + size * 0.28, r = x + size * 0.72, t = y + size * 0.28, b = y + size * 0.72;
    const double mx = x + size / 2, my = y + size / 2;
    switch (badge) {
        case Badge::Check: c.Polyline({{l, my}, {mx - size * 0.05, b - size * 0.05}, {r, t}}); break;
        case Badge::Cross:
            c.Line(l, t, r, b);
            c.Line(l, b, r, t);
            break;
        case Badge::Dash: c.Line(l, my, r, my); break;
        case Badge::Arrow: c.Polyline({{l, my}, {r, my}, {mx + size * 0.05, t}}); break;
        case Badge::Question:
            c.Arc(l, t - size * 0.05, r - l, size * 0.4, 180, -230);
            c.Line(mx, my + size * 0.05, mx, my + size * 0.12);
            // A stroke just 0.1 long makes the dot of the question mark; the pen's width gives it
            // its size.
            c.Line(mx, b, mx, b + 0.1);
            break;
        case Badge::None: break;
    }
}

// A network card: the board in the given colour with its contacts and a chip, and a badge.
Picture NetworkCard(Color board, Badge badge) {
    Picture p(16, 16);
    // The painter holds references to the parameters, so it relies on Paint running it before this
    // function returns.
    p.Paint([&](Canvas& c) {
        c.Pen(Darker(board), 1.0);
        c.Brush(board);
        c.RoundRect(0.5, 2.5, 15, 9, 1.5);
        c.NoPen();
        c.Brush(kGold);
        // Five contacts at x 3, 5, 7, 9 and 11. They start at 11.5, the lower edge of the board
        // (2.5 + 9).
        for (int i = 0; i < 5; ++i) c.Rect(3 + i * 2, 11.5, 1.2, 2.5);
        c.Brush(Color{40, 40, 40});
        c.Rect(3, 4.5, 5, 4);
        c.Brush(Color{230, 230, 230});
        c.Rect(10, 4, 3.5, 2);
        // Comes last so that it lies over the board and the contacts. It ends at 16 and 15.5, just
        // inside the picture.
        DrawBadge(c, badge, 8, 7.5, 8);
    });
    return p;
}

// A round sign with a white mark: the final page's severity pictures.
Picture Sign(Color fill, Badge mark) {
    // Has its own marks instead of calling DrawBadge, because here the disc fills nearly the whole
    // picture.
    Picture p(16, 16);
    p.Paint([&](Canvas& c) {
        c.Pen(Darker(fill), 1.0);
        c.Brush(fill);
        c.Ellipse(1, 1, 14, 14);
        c.Pen(kWhite, 2.2);
        c.NoBrush();
        switch (mark) {
            case Badge::Check: c.Polyline({{4.5, 8.2}, {7, 10.8}, {11.5, 5.2}}); break;
            case Badge::Cross:
                c.Line(5, 5, 11, 11);
                c.Line(5, 11, 11, 5);
                break;
            case Badge::Question:
                // Replaces the 2.2 pen set above with a thinner one for this mark; the dash does
                // the same.
                c.Pen(kWhite, 1.8);
                c.Arc(5.2, 3.6, 5.6, 5.0, 160, -250);
                c.Line(8, 8.6, 8, 9.6);
                c.Line(8, 11.8, 8, 12.0);
                break;
            case Badge::Dash:
                c.Pen(kWhite, 1.6);
                c.Line(5, 8, 11, 8);
                break;
            // None and Arrow have no mark here and leave a plain disc.
            default: break;
        }
    });
    return p;
}

// The left arrow is the right one mirrored by x = 16 - x, so 14.5 becomes 1.5 and 2 becomes 14. A
// change to one shape has to be made to the other too. A disabled arrow is grey.
Picture Arrow(bool right, bool enabled) {
    Picture p(16, 16);
    const Color fill = enabled ? kGreen : Color{170, 170, 170};
    p.Paint([&](Canvas& c) {
        c.Pen(Darker(fill), 1.0);
        c.Brush(fill);
        if (right)
            c.Polygon({{2, 5.5}, {8, 5.5}, {8, 2}, {14.5, 8}, {8, 14}, {8, 10.5}, {2, 10.5}});
        else
            c.Polygon({{14, 5.5}, {8, 5.5}, {8, 2}, {1.5, 8}, {8, 14}, {8, 10.5}, {14, 10.5}});
    });
    return p;
}

}  // namespace

TMivImages::TMivImages() : img_Lists(16, 16) {
    // Only the indexes 5, 6, 9, 12 and 13 are shown by the program; the others keep their places.
    const std::array<Picture, kListCount> pictures = {
        NetworkCard(kGrey, Badge::None),        // 0
        NetworkCard(kBlue, Badge::None),        // 1
        NetworkCard(kGreen, Badge::None),       // 2
        NetworkCard(kGrey, Badge::Question),    // 3
        NetworkCard(kBlue, Badge::Arrow),       // 4
        NetworkCard(kYellow, Badge::None),      // 5 active, not tested yet
        NetworkCard(kGrey, Badge::Cross),       // 6 the ping failed
        NetworkCard(kYellow, Badge::Question),  // 7
        NetworkCard(kPurple, Badge::None),      // 8
        NetworkCard(kRed, Badge::None),         // 9 deactivated
        NetworkCard(kRed, Badge::Cross),        // 10
        NetworkCard(kGreen, Badge::Question),   // 11
        NetworkCard(kGrey, Badge::Dash),        // 12 not examined
        NetworkCard(kGreen, Badge::Check),      // 13 the DSL adapter
    };
    // The position in the array becomes the index in the list, so a picture put in between would
    // shift those after it. The list's 16 by 16 is the size NetworkCard paints.
    for (const Picture& picture : pictures) img_Lists.Add(picture);
}

// The waves, the monitor, its stand and its foot share the middle at x 86, half of the width of
// 172.
Picture TMivImages::SheetStart() {
    Picture p(172, 241);
    p.Paint([](Canvas& c) {
        c.NoPen();
        c.GradientBrush(Color{18, 52, 110}, Color{86, 150, 214}, 0, 0, 0, 241);
        c.Rect(0, 0, 172, 241);
        // The line from the house to the network: waves above a monitor.
        c.NoBrush();
        // Four arcs around the point 86, 96 with radius 22, 38, 54 and 70. They fade outwards,
        // with alpha 220, 175, 130 and 85.
        for (int i = 0; i < 4; ++i) {
            c.Pen(Color{255, 255, 255, static_cast<std::uint8_t>(220 - i * 45)}, 3.0);
            const double r = 22.0 + i * 16.0;
            c.Arc(86 - r, 96 - r, 2 * r, 2 * r, 40, 100);
        }
        c.Pen(Color{20, 30, 50}, 1.5);
        c.Brush(Color{230, 236, 245});
        c.RoundRect(40, 118, 92, 66, 5);
        c.GradientBrush(Color{40, 110, 200}, Color{120, 190, 240}, 0, 124, 0, 176);
        c.Rect(47, 124, 78, 52);
        c.Brush(Color{200, 208, 220});
        c.Polygon({{76, 184}, {96, 184}, {100, 198}, {72, 198}});
        c.RoundRect(58, 198, 56, 8, 3);
        c.Pen(kWhite, 1.0);
        // Uses the same rectangle as the screen painted above, so the two must be moved together.
        c.Text(47, 124, 78, 52, "DSL", Font{"Tahoma", 22, true});
        c.Text(0, 214, 172, 20, "Verbindungstest", Font{"Tahoma", 13, true});
    });
    return p;
}

Picture TMivImages::BannerLogo() {
    Picture p(40, 40);
    p.Paint([](Canvas& c) {
        c.Pen(Color{18, 52, 110}, 1.0);
        // The two blues of SheetStart, here running from corner to corner.
        c.GradientBrush(Color{86, 150, 214}, Color{18, 52, 110}, 0, 0, 40, 40);
        c.RoundRect(1, 1, 38, 38, 8);
        c.Pen(kWhite, 1.0);
        c.Text(1, 1, 38, 38, "V", Font{"Tahoma", 26, true});
    });
    return p;
}

Picture TMivImages::InfoPicture() {
    Picture p(64, 61);
    p.Paint([](Canvas& c) {
        c.NoPen();
        // The shadow: the disc's own size, moved by 3 both ways and nearly transparent. It is
        // painted first so that the disc covers all but its edge.
        c.Brush(Color{0, 0, 0, 40});
        c.Ellipse(6, 5, 56, 54);
        c.Pen(Color{20, 60, 130}, 1.5);
        c.GradientBrush(Color{110, 170, 235}, Color{25, 80, 170}, 0, 2, 0, 58);
        c.Ellipse(3, 2, 56, 54);
        c.NoPen();
        c.Brush(kWhite);
        c.Ellipse(27, 12, 8, 8);
        c.RoundRect(27, 24, 8, 24, 2);
    });
    return p;
}

// Painted from back to front: board, sheet, clip, then the lines.
Picture TMivImages::FinalPicture() {
    Picture p(64, 61);
    p.Paint([](Canvas& c) {
        // A clipboard with ticked lines.
        c.Pen(Color{110, 80, 40}, 1.5);
        c.Brush(Color{190, 145, 80});
        c.RoundRect(8, 6, 46, 53, 4);
        c.Pen(Color{150, 150, 150}, 1.0);
        c.Brush(kWhite);
        c.Rect(13, 12, 36, 43);
        c.Pen(Color{80, 80, 80}, 1.0);
        c.Brush(Color{170, 170, 180});
        c.RoundRect(22, 2, 18, 9, 3);
        for (int i = 0; i < 4; ++i) {
            // Rows at y 20, 29, 38 and 47. The last tick reaches down to 49.5, still on the sheet,
            // which ends at 55.
            const double y = 20 + i * 9;
            c.Pen(kGreen, 2.2);
            c.NoBrush();
            c.Polyline({{16, y}, {18.5, y + 2.5}, {22.5, y - 2.5}});
            c.Pen(Color{120, 120, 120}, 1.5);
            c.Line(26, y, 45, y);
        }
    });
    return p;
}

// Makes a new list at each call. Callers pick by the numbers noted beside the rows, and the list's
// size matches what Sign paints.
ImageList TMivImages::SeverityList() {
    ImageList list(16, 16);
    list.Add(Sign(kRed, Badge::Cross));              // 0 failed
    list.Add(Sign(kOrange, Badge::Question));        // 1 not determinable
    list.Add(Sign(Color{185, 185, 185}, Badge::Dash));  // 2 not run
    list.Add(Sign(kGreen, Badge::Check));            // 3 successful
    return list;
}

Picture TMivImages::GlyphExit() {
    Picture p(16, 16);
    p.Paint([](Canvas& c) {
        // A door and an arrow out of it.
        c.Pen(Color{90, 60, 30}, 1.0);
        c.Brush(Color{170, 120, 60});
        c.Rect(2, 1.5, 8, 13);
        c.NoPen();
        c.Brush(kGold);
        c.Ellipse(7.5, 7.5, 1.6, 1.6);
        c.Pen(Darker(kRed), 1.0);
        c.Brush(kRed);
        // Painted last, as it starts at x 8 and crosses the door's edge at x 10.
        c.Polygon({{8, 6.5}, {11.5, 6.5}, {11.5, 4}, {15.5, 8}, {11.5, 12}, {11.5, 9.5}, {8, 9.5}});
    });
    return p;
}

Picture TMivImages::GlyphProtocol() {
    Picture p(16, 16);
    p.Paint([](Canvas& c) {
        c.Pen(kDarkGrey, 1.0);
        c.Brush(kWhite);
        c.Polygon({{3, 1}, {10.5, 1}, {13.5, 4}, {13.5, 15}, {3, 15}});
        c.Brush(Color{220, 220, 220});
        // The fold fills the corner that the sheet's outline cuts off between 10.5, 1 and 13.5, 4.
        c.Polygon({{10.5, 1}, {10.5, 4}, {13.5, 4}});
        c.Pen(kBlue, 1.0);
        // Text lines at y 6.5, 8.7, 10.9 and 13.1, above the sheet's lower edge at 15.
        for (int i = 0; i < 4; ++i) c.Line(5, 6.5 + i * 2.2, 11.5, 6.5 + i * 2.2);
    });
    return p;
}

Picture TMivImages::GlyphPrev(bool enabled) { return Arrow(false, enabled); }

Picture TMivImages::GlyphNext(bool enabled) { return Arrow(true, enabled); }

Picture TMivImages::GlyphRepeat() {
    Picture p(16, 16);
    p.Paint([](Canvas& c) {
        c.Pen(kBlue, 2.2);
        // The ring is an open stroke of 280 degrees and must not be filled; the brush set
        // afterwards is for the arrowhead alone.
        c.NoBrush();
        c.Arc(2.5, 2.5, 11, 11, 110, 280);
        c.Pen(Darker(kBlue), 1.0);
        c.Brush(kBlue);
        // The arrowhead sits at the top of the ring, whose box starts at y 2.5, and points to the
        // right.
        c.Polygon({{6.2, 0.8}, {10, 3.2}, {6.2, 6.2}});
    });
    return p;
}
