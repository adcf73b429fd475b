#pragma once

#include <cstdint>
#include <string>

namespace quarn::platform::ui {

enum class FontWeight : std::uint8_t { regular, medium, semibold, bold };

// The system font at a size and weight.
struct Font {
    double size = 13;
    FontWeight weight = FontWeight::regular;

    static Font system(double size, FontWeight weight = FontWeight::regular) { return Font{size, weight}; }
    bool operator==(const Font&) const = default;
};

// An sRGB colour, components from 0 to 1.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double opacity = 1;

    static Color white() { return Color{1, 1, 1, 1}; }
    static Color black() { return Color{0, 0, 0, 1}; }
    static Color clear() { return Color{0, 0, 0, 0}; }
    bool operator==(const Color&) const = default;
};

// What a shape or text is filled with: a colour, a semantic style of the system ("primary", "secondary")
// or a translucent material ("ultraThinMaterial").
struct Paint {
    enum class Kind : std::uint8_t { color, semantic, material };

    Kind kind = Kind::color;
    Color color;
    std::string name;

    static Paint of(Color color) { return Paint{Kind::color, color, {}}; }
    static Paint semantic(std::string name) { return Paint{Kind::semantic, {}, std::move(name)}; }
    static Paint material(std::string name) { return Paint{Kind::material, {}, std::move(name)}; }
    static Paint primary() { return semantic("primary"); }
    static Paint secondary() { return semantic("secondary"); }
    static Paint ultraThinMaterial() { return material("ultraThinMaterial"); }
    bool operator==(const Paint&) const = default;
};

// A clipping or background shape.
struct Shape {
    enum class Kind : std::uint8_t { rectangle, roundedRectangle, capsule, circle };

    Kind kind = Kind::rectangle;
    double cornerRadius = 0;
    // Continuous corner curvature rather than circular arcs.
    bool continuous = false;

    static Shape roundedRectangle(double cornerRadius, bool continuous = true) {
        return Shape{Kind::roundedRectangle, cornerRadius, continuous};
    }
    bool operator==(const Shape&) const = default;
};

struct EdgeInsets {
    double top = 0;
    double leading = 0;
    double bottom = 0;
    double trailing = 0;

    EdgeInsets& operator+=(const EdgeInsets& other) {
        top += other.top;
        leading += other.leading;
        bottom += other.bottom;
        trailing += other.trailing;
        return *this;
    }
    bool operator==(const EdgeInsets&) const = default;
};

// The edges a padding applies to.
enum class Edge : std::uint8_t {
    top = 1,
    leading = 2,
    bottom = 4,
    trailing = 8,
    horizontal = leading | trailing,
    vertical = top | bottom,
    all = horizontal | vertical,
};

enum class Alignment : std::uint8_t {
    center,
    leading,
    trailing,
    top,
    bottom,
    topLeading,
    topTrailing,
    bottomLeading,
    bottomTrailing,
};

enum class TextAlignment : std::uint8_t { leading, center, trailing };

// Shortest form that reads back as the same value ("0.435", "12").
std::string shortestNumberText(double value);

std::string describe(const Font& font);
std::string describe(const Color& color);
std::string describe(const Paint& paint);
std::string describe(const Shape& shape);
std::string describe(Alignment alignment);
std::string describe(TextAlignment alignment);

}  // namespace quarn::platform::ui
