/*
 * Gives an image a one-line text form that names its source and, for a bitmap, its size in pixels
 * and in points.
 */
#include "platform/ui/image.hpp"

#include "platform/ui/style.hpp"

namespace quarn::platform::ui {

std::string describe(const Image& image) {
    switch (image.source) {
        case Image::Source::none:
            return "none";
        case Image::Source::systemSymbol:
            return "symbol(" + image.name + ")";
        case Image::Source::fileIcon:
            return "fileIcon(" + image.name + ")";
        case Image::Source::applicationIcon:
            return "applicationIcon";
        case Image::Source::bitmap:
            if (!image.bitmap) {
                return "bitmap(none)";
            }
            return "bitmap(" + std::to_string(image.bitmap->width) + "x" +
                   std::to_string(image.bitmap->height) + " px, " +
                   shortestNumberText(image.bitmap->pointSize.width) + "x" +
                   shortestNumberText(image.bitmap->pointSize.height) + " pt)";
    }
    // Reached only with a value outside the enumeration. The switch has no default label, so a
    // compiler can warn when a new source lacks a case.
    return "?";
}

}  // namespace quarn::platform::ui
