/*
 * Converts between grey bitmaps and PNG bytes in memory through libpng's simplified API. Both
 * directions keep their libpng state in a guard object, so each early return releases it, and
 * report failure as an empty optional.
 */
#include "platform/appkit/png_codec.hpp"

#include <png.h>

#include <cstring>
#include <limits>

namespace quarn::platform {

namespace {

// Frees what a simplified-API image holds, however the coding ended.
struct PngImage {
    png_image image{};

    // libpng checks the version on each call, and the zeroed state lets the destructor run even if
    // no coding began.
    PngImage() {
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
    }
    ~PngImage() { png_image_free(&image); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;
};

}  // namespace

std::optional<std::vector<std::uint8_t>> pngData(const ui::Bitmap& bitmap) {
    // The row stride is passed as a signed 32-bit number, so a wider bitmap could not be
    // described.
    constexpr auto kMaxSide = static_cast<std::size_t>(std::numeric_limits<png_int_32>::max());
    if (bitmap.width == 0 || bitmap.height == 0 || bitmap.width > kMaxSide || bitmap.height > kMaxSide ||
        bitmap.pixels.size() != bitmap.width * bitmap.height) {
        return std::nullopt;
    }
    PngImage png;
    png.image.width = static_cast<png_uint_32>(bitmap.width);
    png.image.height = static_cast<png_uint_32>(bitmap.height);
    png.image.format = PNG_FORMAT_GRAY;
    const auto stride = static_cast<png_int_32>(bitmap.width);

    png_alloc_size_t size = 0;
    // With no buffer, this call only reports the size needed; the second one writes the file.
    if (!png_image_write_to_memory(&png.image, nullptr, &size, 0, bitmap.pixels.data(), stride, nullptr) ||
        size == 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&png.image, out.data(), &size, 0, bitmap.pixels.data(), stride, nullptr)) {
        return std::nullopt;
    }
    // The second call sets the size to the bytes really written.
    out.resize(size);
    return out;
}

std::optional<ui::Bitmap> bitmapFromPng(std::span<const std::uint8_t> bytes) {
    PngImage png;
    if (!png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size())) {
        return std::nullopt;
    }
    // Must come after the header is read, which fills in the file's own format, and before the
    // size is computed: in grey, 10 by 4 pixels take 40 bytes.
    png.image.format = PNG_FORMAT_GRAY;
    ui::Bitmap bitmap;
    bitmap.width = png.image.width;
    bitmap.height = png.image.height;
    bitmap.pixels.resize(PNG_IMAGE_SIZE(png.image));
    // A stride of 0 means rows without padding, which matches the buffer's size.
    if (!png_image_finish_read(&png.image, nullptr, bitmap.pixels.data(), 0, nullptr)) {
        return std::nullopt;
    }
    bitmap.pointSize = ui::Size{static_cast<double>(bitmap.width), static_cast<double>(bitmap.height)};
    return bitmap;
}

}  // namespace quarn::platform
