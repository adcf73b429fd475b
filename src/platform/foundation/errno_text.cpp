/*
 * Turns errno values into readable text through strerror, alone or after a caller's prefix and a
 * colon.
 */
#include "platform/foundation/errno_text.hpp"

#include <cstring>

namespace quarn::platform {

std::string errnoText(int error) {
    return std::strerror(error);
}

std::string errnoText(std::string_view what, int error) {
    std::string text(what);
    text += ": ";
    text += std::strerror(error);
    return text;
}

}  // namespace quarn::platform
