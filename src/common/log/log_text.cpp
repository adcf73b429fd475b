/*
 * Turns identifiers, numbers, dates and outside text into the forms that log lines use. Cutting
 * only looks for the bytes that start a code point, while escaping checks whole UTF-8 sequences
 * with platform::utf8SequenceAt(). No function keeps state between calls, so they can be used in
 * any order and from several threads. The functions that return a view point into their argument,
 * which must outlive the result.
 */
#include "common/log/log_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/foundation/utf8.hpp"

namespace quarn::common {
namespace {

constexpr std::size_t consoleIdLength = 20;
constexpr std::size_t fileIdLength = 20;
constexpr std::size_t operationIdLength = 8;
constexpr std::size_t changeAnchorLength = 16;
constexpr std::size_t deleteAnchorLength = 12;

// A byte that starts a code point: anything but a UTF-8 continuation byte (10xxxxxx). Stray continuation
// bytes in malformed text stay attached to the character before them.
bool startsCodePoint(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

// Kept separate for float and double so that each gets its own shortest digits: 0.1f gives "0.1",
// but widened to double first it would give "0.10000000149011612".
template <typename Float>
std::string shortestFloat(Float value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), result.ptr);
    // Only digits and a sign means a whole number, so "3" becomes "3.0"; "0.5" and "1e+30" hold
    // another character and stay.
    if (text.find_first_not_of("-0123456789") == std::string::npos) {
        text += ".0";
    }
    return text;
}

template <typename Integer>
std::string integer(Integer value) {
    // A 64-bit integer takes at most 20 characters, sign included, so the conversion always fits.
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

// Whether the byte is a control character of its own (C0 or DEL), escaped in a log line.
bool isControlByte(unsigned char byte) {
    return byte < 0x20 || byte == 0x7f;
}

// Where the first byte that a log line must escape is in `text`, or npos when there is none.
std::size_t firstToEscape(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (isControlByte(byte)) {
                return at;
            }
            ++at;
            continue;
        }
        char32_t ignored = 0;
        const std::size_t length = platform::utf8SequenceAt(text, at, ignored);
        if (length == 0) {
            return at;
        }
        at += length;
    }
    return std::string_view::npos;
}

// The byte is unsigned so that its upper half can index the digit table: 0x1b gives "\x1b".
void appendByteEscape(std::string& out, unsigned char byte) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    switch (byte) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    out += "\\x";
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
}

}  // namespace

void LogText::appendOneLine(std::string& out, std::string_view text) {
    std::size_t at = firstToEscape(text);
    if (at == std::string_view::npos) {
        out += text;
        return;
    }
    // The scan has already cleared everything before this position, so it is copied whole and the
    // loop starts at the first byte to escape.
    out += text.substr(0, at);
    while (at < text.size()) {
        const auto byte = static_cast<unsigned char>(text[at]);
        char32_t ignored = 0;
        // Control bytes are valid UTF-8, so they are given length 0 here, before the decoder is
        // asked, to reach the escape branch.
        const std::size_t length = isControlByte(byte) ? 0 : platform::utf8SequenceAt(text, at, ignored);
        if (length == 0) {
            appendByteEscape(out, byte);
            // Only one byte is passed over, so decoding picks up again at the very next one and
            // well-formed text after a bad byte is kept.
            ++at;
        } else {
            out += text.substr(at, length);
            at += length;
        }
    }
}

std::string LogText::oneLine(std::string_view text) {
    std::string out;
    appendOneLine(out, text);
    return out;
}

std::string_view LogText::firstCharacters(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cut falls where the character after the last wanted one starts, which keeps that
        // last one's continuation bytes: two characters of "aéb" end at byte 3 and give "aé".
        if (startsCodePoint(text[i]) && seen++ == count) {
            return text.substr(0, i);
        }
    }
    return text;
}

std::string_view LogText::lastCharacters(std::string_view text, std::size_t count) {
    // The loop below counts before it compares and would never match zero, so it would return the
    // whole text.
    if (count == 0) {
        return text.substr(text.size());
    }
    std::size_t seen = 0;
    // Going backwards, the starting byte of a character comes after its continuation bytes, so the
    // cut never splits it. The index is tested before it is decremented, so the loop ends at zero
    // without wrapping.
    for (std::size_t i = text.size(); i-- > 0;) {
        if (startsCodePoint(text[i]) && ++seen == count) {
            return text.substr(i);
        }
    }
    return text;
}

std::string LogText::consoleId(std::string_view id) {
    return std::string(firstCharacters(id, consoleIdLength));
}

std::string LogText::fileId(std::string_view id) {
    return std::string(firstCharacters(id, fileIdLength));
}

std::string LogText::operationId(std::string_view id) {
    return std::string(firstCharacters(id, operationIdLength));
}

std::string LogText::changeAnchor(std::string_view anchor) {
    std::string text(firstCharacters(anchor, changeAnchorLength));
    text += "\u2026";
    return text;
}

std::string LogText::deleteAnchor(std::string_view anchor) {
    std::string text = "...";
    text += lastCharacters(anchor, deleteAnchorLength);
    return text;
}

std::string LogText::boolean(bool value) {
    return value ? "true" : "false";
}

std::string LogText::number(double value) {
    return shortestFloat(value);
}

std::string LogText::number(float value) {
    return shortestFloat(value);
}

std::string LogText::number(long long value) {
    return integer(value);
}

std::string LogText::number(unsigned long long value) {
    return integer(value);
}

std::string LogText::date(std::chrono::system_clock::time_point time) {
    // Rounds down, also before 1970: half a second before the epoch is 23:59:59 of the previous
    // day, where truncation would give 00:00:00.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
    const auto since = static_cast<std::time_t>(seconds);
    std::tm fields{};
    if (::gmtime_r(&since, &fields) == nullptr) {
        return "invalid date (" + integer(seconds) + " s)";
    }
    std::array<char, 64> buffer{};
    const int length = std::snprintf(buffer.data(), buffer.size(), "%04d-%02d-%02d %02d:%02d:%02d +0000",
                                     fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour,
                                     fields.tm_min, fields.tm_sec);
    if (length < 0) {
        return "invalid date";
    }
    // snprintf returns the length it needed, which may exceed the buffer; the limit keeps the copy
    // inside it and leaves out the terminating null.
    return std::string(buffer.data(), std::min(static_cast<std::size_t>(length), buffer.size() - 1));
}

}  // namespace quarn::common
