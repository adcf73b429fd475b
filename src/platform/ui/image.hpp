#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/ui/bitmap.hpp"

namespace quarn::platform::ui {

// An image as data: nothing is drawn, the image only says where it comes from.
struct Image {
    enum class Source : std::uint8_t {
        none,
        systemSymbol,     // a named symbol of the system's symbol set
        fileIcon,         // the icon the file manager shows for a file or an application
        applicationIcon,  // this program's own icon
        bitmap,           // pixels made by the program (a QR code, say)
    };

    Source source = Source::none;
    // The symbol's name or the file's path.
    std::string name;
    // The pixels of a bitmap image; null for the other sources.
    std::shared_ptr<const Bitmap> bitmap;

    static Image systemSymbol(std::string name) {
        return Image{Source::systemSymbol, std::move(name), nullptr};
    }
    static Image fileIcon(const std::filesystem::path& path) {
        return Image{Source::fileIcon, path.string(), nullptr};
    }
    static Image applicationIcon() { return Image{Source::applicationIcon, {}, nullptr}; }
    static Image ofBitmap(std::shared_ptr<const Bitmap> pixels) {
        return Image{Source::bitmap, {}, std::move(pixels)};
    }

    explicit operator bool() const { return source != Source::none; }
    bool operator==(const Image&) const = default;
};

// "symbol(name)", "fileIcon(path)", "applicationIcon", "bitmap(WxH px, WxH pt)" or "none".
std::string describe(const Image& image);

}  // namespace quarn::platform::ui
