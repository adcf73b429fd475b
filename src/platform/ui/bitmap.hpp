#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ui/geometry.hpp"

namespace quarn::platform::ui {

// An 8-bit grey bitmap (0 black, 255 white), rows top to bottom, with the nominal size in points at which it
// is drawn. Immutable once made; images share it.
struct Bitmap {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height values
    Size pointSize;

    std::uint8_t at(std::size_t x, std::size_t y) const { return pixels[y * width + x]; }
    bool operator==(const Bitmap&) const = default;
};

}  // namespace quarn::platform::ui
