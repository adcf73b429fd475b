/*
 * Fits text into a byte limit that is counted in JSON-escaped form, though the text returned is
 * not escaped. charactersOf repairs the input and splits it into code points, and jsonBytesOf
 * gives the cost of each; both public functions add up those costs, so they agree on what a text
 * takes. The pieces are views into the caller's text or the replacement constant, and are used
 * only within the call.
 */
#include "common/identity_app/bounded_json_text.hpp"

#include <cstdint>
#include <vector>

namespace quarn::common {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026

bool byteInRange(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// The length of the well-formed UTF-8 sequence at the start of `text` (RFC 3629: no overlong forms,
// surrogates or code points above U+10FFFF), or 0 when it is ill-formed.
std::size_t utf8SequenceLength(std::string_view text) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as
    // negative. `text` must not be empty, as byte(0) is read unchecked.
    const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // Only the second byte's range depends on the lead. E0 and F0 raise its lower bound to shut
    // out overlong forms, ED lowers the upper one to shut out surrogates, and F4 does so to stop
    // at U+10FFFF.
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (byteInRange(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (byteInRange(lead, 0xE0, 0xEF)) {
        length = 3;
        secondLow = lead == 0xE0 ? 0xA0 : 0x80;
        secondHigh = lead == 0xED ? 0x9F : 0xBF;
    } else if (byteInRange(lead, 0xF0, 0xF4)) {
        length = 4;
        secondLow = lead == 0xF0 ? 0x90 : 0x80;
        secondHigh = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size is tested first so that a sequence cut off by the end of the text is not read past
    // it.
    if (text.size() < length || !byteInRange(byte(1), secondLow, secondHigh)) {
        return 0;
    }
    for (std::size_t index = 2; index < length; ++index) {
        if (!byteInRange(byte(index), 0x80, 0xBF)) {
            return 0;
        }
    }
    return length;
}

// A newline costs 2 bytes, the control character 0x01 costs 6, and a multi-byte character costs
// its own length because it is written unescaped.
std::size_t jsonBytesOf(std::string_view character) {
    if (character.size() != 1) {
        return character.size();
    }
    const auto c = static_cast<unsigned char>(character.front());
    switch (c) {
        case '"':
        case '\\':
        case '\b':
        case '\f':
        case '\n':
        case '\r':
        case '\t':
            return 2;
        default:
            return c < 0x20 ? 6 : 1;  // \u00XX
    }
}

// The characters of `text`, each valid UTF-8.
std::vector<std::string_view> charactersOf(std::string_view text) {
    std::vector<std::string_view> characters;
    characters.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = utf8SequenceLength(text);
        // After an ill-formed byte, decoding resumes at the very next one. The bytes E2 80
        // followed by "A" give two replacements and then "A", so repaired text can be longer than
        // its input.
        characters.push_back(length == 0 ? kReplacement : text.substr(0, length));
        text.remove_prefix(length == 0 ? 1 : length);
    }
    return characters;
}

}  // namespace

std::size_t jsonTextBytes(std::string_view text) {
    std::size_t total = 0;
    for (const auto character : charactersOf(text)) {
        total += jsonBytesOf(character);
    }
    return total;
}

std::string boundedJsonText(std::string_view text, std::size_t maxJsonBytes, KeepPart keep) {
    const auto characters = charactersOf(text);
    std::size_t total = 0;
    for (const auto character : characters) {
        total += jsonBytesOf(character);
    }
    std::string result;
    if (total <= maxJsonBytes) {
        for (const auto character : characters) {
            result += character;
        }
        return result;
    }
    // Too small even for the ellipsis, so the result is empty. This also keeps the unsigned
    // subtraction below from wrapping around.
    if (maxJsonBytes < kEllipsis.size()) {
        return result;
    }
    // Whole characters from the kept side while they fit beside the ellipsis.
    const std::size_t budget = maxJsonBytes - kEllipsis.size();
    // With a limit of 8 the budget is 5. Of "ab", a newline and "cdefgh" (10 bytes in JSON),
    // keeping the start takes a, b, the newline and c (1 + 1 + 2 + 1); keeping the end takes
    // "defgh".
    std::size_t used = 0;
    std::size_t taken = 0;
    while (taken < characters.size()) {
        const auto character =
            keep == KeepPart::start ? characters[taken] : characters[characters.size() - 1 - taken];
        // Stops at the first character that does not fit, even if a cheaper one follows, so the
        // kept part has no gaps.
        if (used + jsonBytesOf(character) > budget) {
            break;
        }
        used += jsonBytesOf(character);
        ++taken;
    }
    if (keep == KeepPart::start) {
        for (std::size_t index = 0; index < taken; ++index) {
            result += characters[index];
        }
        result += kEllipsis;
    } else {
        result += kEllipsis;
        // The characters were counted from the back but are written in their original order.
        for (std::size_t index = characters.size() - taken; index < characters.size(); ++index) {
            result += characters[index];
        }
    }
    return result;
}

}  // namespace quarn::common
