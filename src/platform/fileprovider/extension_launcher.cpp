/*
 * Puts the way a process ended into words for messages: killedBy(9) gives "was ended by signal 9".
 */
#include "platform/fileprovider/extension_launcher.hpp"

namespace quarn::platform {

std::string ExtensionExit::description() const {
    switch (kind) {
        case Kind::exited:
            return "exited with status " + std::to_string(value);
        case Kind::signalled:
            return "was ended by signal " + std::to_string(value);
    }
    // Reached only when kind holds neither named value.
    return "ended";
}

}  // namespace quarn::platform
