#pragma once

#include <cstddef>
#include <string_view>

namespace quarn::platform {

// The length of the well-formed UTF-8 sequence that starts at `at` (1 to 4; never an overlong form, a
// surrogate or a code point above U+10FFFF), with its code point in `codePoint`; 0 when the bytes there are
// not one (`codePoint` is then left alone). `at` must be below `text.size()`.
inline std::size_t utf8SequenceAt(std::string_view text, std::size_t at, char32_t& codePoint) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (byte < 0x80) {
        codePoint = byte;
        return 1;
    }
    if ((byte & 0xE0) == 0xC0) {
        length = 2;
        value = byte & 0x1F;
        minimum = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
        length = 3;
        value = byte & 0x0F;
        minimum = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
        length = 4;
        value = byte & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (length > text.size() - at) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    codePoint = value;
    return length;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF). Runs
// of ASCII are checked eight bytes at a time.
bool isValidUtf8(std::string_view text);

}  // namespace quarn::platform
