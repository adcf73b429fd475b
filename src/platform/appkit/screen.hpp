#pragma once

#include "platform/ui/geometry.hpp"

namespace quarn::platform {

// The display that windows are placed on. Headless: one main screen of fixed size, whose visible part
// leaves out a 25-point menu bar at the top.
struct Screen {
    ui::Rect frame;
    ui::Rect visibleFrame;

    static Screen main() { return Screen{ui::Rect{{0, 0}, {1920, 1080}}, ui::Rect{{0, 0}, {1920, 1055}}}; }

    bool operator==(const Screen&) const = default;
};

}  // namespace quarn::platform
