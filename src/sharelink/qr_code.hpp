#pragma once

#include <optional>
#include <string_view>

#include "platform/ui/image.hpp"

namespace quarn {

// The white margin around a QR code, in modules.
inline constexpr int kQRQuietZoneModules = 4;
// The largest bitmap side makeQRCode draws, in pixels.
inline constexpr double kQRMaxPixels = 8192;

// A size × size point image of the QR code of `text`'s UTF-8 bytes (error correction level M, the smallest
// version that holds them): the module matrix with a white quiet zone of kQRQuietZoneModules modules,
// scaled by nearest neighbour to size × size pixels, black on white. None for an empty text, a text too
// long for any code, or a size that is not a finite number above 0 (or beyond kQRMaxPixels). The same text
// and size always give the same pixels. Pure; any thread.
std::optional<platform::ui::Image> makeQRCode(std::string_view text, double size);

}  // namespace quarn
