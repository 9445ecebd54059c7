#pragma once
#include <cstdint>
#include <string>

// Plain values of the form layer: colours, fonts, placement in a container. Texts that the form
// layer takes and gives are code page 1252, as the program keeps them.
namespace pf::gui {

struct Color {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    constexpr bool operator==(const Color&) const = default;
};

namespace colors {
inline constexpr Color Black{0, 0, 0};
inline constexpr Color White{255, 255, 255};
inline constexpr Color Navy{0, 0, 128};
inline constexpr Color Maroon{128, 0, 0};
inline constexpr Color Gray{128, 128, 128};
inline constexpr Color Silver{192, 192, 192};
inline constexpr Color Red{255, 0, 0};
inline constexpr Color Transparent{0, 0, 0, 0};
}  // namespace colors

// A font as a form names it: a family as the Windows forms knew it ("Tahoma", "Verdana",
// "MS Sans Serif", "Courier New"), its character height in pixels, bold or not. The family is
// taken when the system has it, else the closest family it has (fonts.cpp).
struct Font {
    std::string name = "Tahoma";
    int pixels = 11;
    bool bold = false;
};

// Where a control sits in the layout of its container: its share of the spare room (stretch)
// and, when it does not fill its cell across, which side it keeps to.
enum class LayoutAlign { Fill, Left, Center, Right, Top, Bottom };
struct Place {
    int stretch = 0;
    LayoutAlign align = LayoutAlign::Fill;
};

// Lines of text keep to the left, the middle or the right; TopLeft keeps several lines at the top.
enum class TextAlign { Left, Center, Right, TopLeft };

enum class Cursor { Default, Hourglass };

}  // namespace pf::gui
