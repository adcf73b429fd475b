/*
 * Draws a text as a square black and white QR bitmap. The encoder delivers a matrix of modules, a
 * lookup table maps pixels to modules including the quiet zone, and a double loop fills the bitmap
 * from both.
 */
#include "sharelink/qr_code.hpp"

#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace quarn {

namespace {

struct QRcodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};
using QRcodePtr = std::unique_ptr<QRcode, QRcodeFree>;

constexpr std::uint8_t kQRBlack = 0;
constexpr std::uint8_t kQRWhite = 255;

}  // namespace

std::optional<platform::ui::Image> makeQRCode(std::string_view text, double size) {
    // The upper bound also limits memory, as the bitmap grows with the square of the size.
    if (text.empty() || !std::isfinite(size) || size <= 0 || size > kQRMaxPixels) {
        return std::nullopt;
    }
    // Version 0 lets the encoder pick the smallest version that holds the bytes; it fails (ERANGE) when
    // none does.
    const QRcodePtr code(QRcode_encodeData(
        static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
    if (!code || code->width <= 0) {
        return std::nullopt;
    }

    const auto modules = static_cast<std::size_t>(code->width);
    const std::size_t total = modules + 2 * kQRQuietZoneModules;
    // Rounded to whole pixels, at least one: a size of 0.3 would otherwise round to 0.
    const auto pixels = static_cast<std::size_t>(std::max<long long>(1, std::llround(size)));

    // The module under each pixel column (and row): nearest neighbour from the matrix with its quiet zone.
    std::vector<long long> moduleAt(pixels);
    for (std::size_t p = 0; p < pixels; ++p) {
        // With 21 modules the total is 29; at 58 pixels, pixel 7 gives 3 - 4 = -1, still margin,
        // and pixel 8 gives 4 - 4 = 0, the first module.
        moduleAt[p] = static_cast<long long>(p * total / pixels) - kQRQuietZoneModules;
    }
    const auto dark = [&](long long x, long long y) {
        if (x < 0 || y < 0 || x >= static_cast<long long>(modules) || y >= static_cast<long long>(modules)) {
            return false;
        }
        // Just the lowest bit tells dark from light; the encoder keeps other flags in the higher
        // bits.
        return (code->data[static_cast<std::size_t>(y) * modules + static_cast<std::size_t>(x)] & 1) != 0;
    };

    auto bitmap = std::make_shared<platform::ui::Bitmap>();
    bitmap->width = pixels;
    bitmap->height = pixels;
    bitmap->pointSize = platform::ui::Size{size, size};
    bitmap->pixels.resize(pixels * pixels);
    for (std::size_t y = 0; y < pixels; ++y) {
        for (std::size_t x = 0; x < pixels; ++x) {
            bitmap->pixels[y * pixels + x] = dark(moduleAt[x], moduleAt[y]) ? kQRBlack : kQRWhite;
        }
    }
    return platform::ui::Image::ofBitmap(std::move(bitmap));
}

}  // namespace quarn
