#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/ui/bitmap.hpp"

namespace quarn::platform {

// The PNG file of a grey bitmap (8-bit grey, no other chunks than the image's own): none when the bitmap is
// empty, its pixel count does not match its size, or the encoder fails.
std::optional<std::vector<std::uint8_t>> pngData(const ui::Bitmap& bitmap);

// The pixels of a PNG file, converted to 8-bit grey, with a point size equal to its pixel size; none when
// the bytes are not a PNG file the decoder reads.
std::optional<ui::Bitmap> bitmapFromPng(std::span<const std::uint8_t> png);

}  // namespace quarn::platform
