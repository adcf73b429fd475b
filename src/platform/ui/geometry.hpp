#pragma once

#include <limits>

namespace quarn::platform::ui {

// Points in the window system's coordinates: the origin is the bottom-left corner, y grows upwards.
struct Point {
    double x = 0;
    double y = 0;

    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;

    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }

    bool operator==(const Rect&) const = default;
};

// A proposed length without a bound ("as much as the content wants").
inline constexpr double unbounded = std::numeric_limits<double>::infinity();

}  // namespace quarn::platform::ui
