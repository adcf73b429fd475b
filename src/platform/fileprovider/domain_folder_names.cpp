/*
 * Turns a display name into a folder name and checks names that are about to be used as one.
 * folderBaseName works in passes: repair the encoding, split at unsafe bytes, join the pieces,
 * then trim and cut. The repair comes first because the later cut relies on whole UTF-8
 * characters. Numbering is a separate step, so callers can try one candidate after another from
 * the same base.
 */
#include "platform/fileprovider/domain_folder_names.hpp"

#include <vector>

#include "platform/foundation/utf8.hpp"

namespace quarn::platform {
namespace {

// Takes an unsigned char because a negative char would compare below 0x20 and make every non-ASCII
// byte unsafe.
bool isUnsafe(unsigned char c) {
    return c == '/' || c < 0x20 || c == 0x7f;
}

// Tabs and line breaks are control characters, already unsafe.
bool isSpace(unsigned char c) {
    return c == ' ';
}

std::string_view trimSpace(std::string_view text) {
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// `text` cut to at most `maxBytes`, never inside a character.
std::string_view cutAtCharacter(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text;
    }
    std::size_t end = maxBytes;
    // Bytes of the form 10xxxxxx continue a character. With 239 ASCII bytes followed by a two-byte
    // character and a limit of 240, byte 240 is such a byte, so the cut moves back to 239.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

// Replaces invalid UTF-8 bytes by "_", so that a name cut or checked later is made of whole characters.
std::string wholeCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t ignored = 0;
        const std::size_t length = utf8SequenceAt(text, i, ignored);
        if (length > 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out.push_back('_');
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string folderBaseName(std::string_view displayName) {
    const std::string whole = wholeCharacters(displayName);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one past the last byte so that the final piece is closed too. Empty pieces are skipped:
    // "/a//b/" yields "a" and "b", joined as "a_b".
    for (std::size_t i = 0; i <= whole.size(); ++i) {
        if (i == whole.size() || isUnsafe(static_cast<unsigned char>(whole[i]))) {
            if (i > start) {
                parts.push_back(std::string_view(whole).substr(start, i - start));
            }
            start = i + 1;
        }
    }
    std::string joined;
    for (const auto part : parts) {
        if (!joined.empty()) {
            joined += '_';
        }
        joined.append(part);
    }
    std::string_view name = trimSpace(joined);
    while (!name.empty() && name.front() == '.') {
        name.remove_prefix(1);
    }
    // The outer trim is needed because the cut can leave a space at the new end.
    name = trimSpace(cutAtCharacter(trimSpace(name), kMaxFolderBaseBytes));
    return name.empty() ? std::string(kFallbackFolderName) : std::string(name);
}

std::string numberedFolderName(const std::string& base, int n) {
    return n <= 1 ? base : base + " " + std::to_string(n);
}

std::string uniqueFolderName(std::string_view displayName, const std::set<std::string>& taken) {
    const std::string base = folderBaseName(displayName);
    // Ends because `taken` is finite, so some number is free.
    for (int n = 1;; ++n) {
        std::string name = numberedFolderName(base, n);
        if (taken.count(name) == 0) {
            return name;
        }
    }
}

bool isSafeFolderName(std::string_view name) {
    // The empty test must come first: front() and back() need at least one character.
    if (name.empty() || name.size() > kMaxFolderNameBytes || !isValidUtf8(name) || name.front() == '.') {
        return false;
    }
    if (isSpace(static_cast<unsigned char>(name.front())) ||
        isSpace(static_cast<unsigned char>(name.back()))) {
        return false;
    }
    for (const char c : name) {
        if (isUnsafe(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace quarn::platform
