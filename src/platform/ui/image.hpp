#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quarn::platform::ui {

// An image as data: nothing is drawn, the image only says where it comes from.
struct Image {
    enum class Source : std::uint8_t {
        none,
        systemSymbol,     // a named symbol of the system's symbol set
        fileIcon,         // the icon the file manager shows for a file or an application
        applicationIcon,  // this program's own icon
    };

    Source source = Source::none;
    // The symbol's name or the file's path.
    std::string name;

    static Image systemSymbol(std::string name) { return Image{Source::systemSymbol, std::move(name)}; }
    static Image fileIcon(const std::filesystem::path& path) {
        return Image{Source::fileIcon, path.string()};
    }
    static Image applicationIcon() { return Image{Source::applicationIcon, {}}; }

    explicit operator bool() const { return source != Source::none; }
    bool operator==(const Image&) const = default;
};

// "symbol(name)", "fileIcon(path)", "applicationIcon" or "none".
std::string describe(const Image& image);

}  // namespace quarn::platform::ui
