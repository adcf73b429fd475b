#include "platform/ui/image.hpp"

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
    }
    return "?";
}

}  // namespace quarn::platform::ui
