/*
 * Validates a text by skipping blocks of ASCII and handing the rest to utf8SequenceAt(), one
 * sequence at a time.
 */
#include "platform/foundation/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quarn::platform {

bool isValidUtf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        // Plain ASCII, eight bytes at a time.
        while (text.size() - at >= 8) {
            std::uint64_t word;
            // Copied because `at` need not be aligned for a 64-bit read.
            std::memcpy(&word, text.data() + at, sizeof word);
            // A set top bit marks a non-ASCII byte somewhere in the eight.
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            at += 8;
        }
        if (at == text.size()) {
            break;
        }
        char32_t ignored = 0;
        const std::size_t length = utf8SequenceAt(text, at, ignored);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

}  // namespace quarn::platform
