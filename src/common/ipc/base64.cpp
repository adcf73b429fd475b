/*
 * Converts bytes to padded Base64 text and back, three bytes to four characters at a time. The
 * encoders size their output with encodedSize() first and let encodeBytes fill it through a raw
 * pointer, so that size and the number of characters written must agree. Both decoders share
 * decodeBase64Into, which looks characters up in a table built at compile time and rejects text
 * that the encoder would not produce.
 */
#include "common/ipc/base64.hpp"

#include <array>

namespace quarn::common {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kInvalid = -1;

// Inverts kAlphabet: 'A' maps to 0, '/' to 63, and bytes outside the alphabet, '=' included, keep
// kInvalid.
constexpr std::array<int, 256> makeDecodeTable() {
    std::array<int, 256> table{};
    table.fill(kInvalid);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    }
    return table;
}

constexpr std::array<int, 256> kDecodeTable = makeDecodeTable();

// Writes the text of `size` bytes at `out`, which has room for encodedSize(size) characters.
template <class Char>
void encodeBytes(const std::uint8_t* data, std::size_t size, Char* out) {
    // Masks to the low six bits, so callers just shift the wanted sextet down and leave the higher
    // bits in place.
    const auto put = [&out](std::uint32_t sextet) { *out++ = static_cast<Char>(kAlphabet[sextet & 0x3F]); };
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        // The bytes of "Man" give 0x4D616E, whose sextets 19, 22, 5 and 46 come out as "TWFu".
        const std::uint32_t group =
            (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        put(group >> 18);
        put(group >> 12);
        put(group >> 6);
        put(group);
    }
    const std::size_t rest = size - i;
    // A lone "M" gives 0x4D0000, sextets 19 and 16, hence "TQ=="; the decoder insists on these
    // zero fill bits.
    if (rest == 1) {
        const std::uint32_t group = std::uint32_t{data[i]} << 16;
        put(group >> 18);
        put(group >> 12);
        *out++ = static_cast<Char>('=');
        *out++ = static_cast<Char>('=');
    } else if (rest == 2) {
        const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        put(group >> 18);
        put(group >> 12);
        put(group >> 6);
        *out++ = static_cast<Char>('=');
    }
}

std::string base64TextOf(const std::uint8_t* data, std::size_t size) {
    std::string out(Base64::encodedSize(size), '\0');
    encodeBytes(data, size, out.data());
    return out;
}

// Decodes `text` into `out` (a string or a byte vector); false for anything but canonical padded Base64.
template <class Container>
bool decodeBase64Into(std::string_view text, Container& out) {
    using Byte = typename Container::value_type;
    if (text.size() % 4 != 0) {
        return false;
    }
    // The length is a multiple of 4 here, so non-empty text has at least four characters and both
    // lookbacks stay in range.
    std::size_t padding = 0;
    if (!text.empty()) {
        padding = text[text.size() - 1] == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
    }
    out.resize(text.size() / 4 * 3 - padding);
    Byte* into = out.data();
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t groupPadding = last ? padding : 0;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int value = 0;
            // Padding positions count as zero without a lookup. An '=' elsewhere hits kInvalid, so
            // "T===" fails: padding is capped at 2 and the second character is still looked up.
            if (k < 4 - groupPadding) {
                value = kDecodeTable[static_cast<unsigned char>(text[i + k])];
                if (value == kInvalid) {
                    return false;
                }
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        // The bits below the last encoded byte must be zero, so that every byte sequence has one text.
        if ((groupPadding == 1 && (group & 0xFF) != 0) || (groupPadding == 2 && (group & 0xFFFF) != 0)) {
            return false;
        }
        *into++ = static_cast<Byte>(group >> 16);
        if (groupPadding < 2) {
            *into++ = static_cast<Byte>(group >> 8);
        }
        if (groupPadding < 1) {
            *into++ = static_cast<Byte>(group);
        }
    }
    return true;
}

}  // namespace

std::string Base64::encode(std::span<const std::uint8_t> bytes) {
    return base64TextOf(bytes.data(), bytes.size());
}

std::string Base64::encode(std::string_view bytes) {
    return base64TextOf(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void Base64::append(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    // Resizing comes before out.data() is taken, since growth may move the buffer; `bytes` must
    // therefore not point into `out`.
    out.resize(start + encodedSize(bytes.size()));
    encodeBytes(bytes.data(), bytes.size(), out.data() + start);
}

std::optional<std::vector<std::uint8_t>> Base64::decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    if (!decodeBase64Into(text, out)) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> Base64::decodeText(std::string_view text) {
    std::string out;
    if (!decodeBase64Into(text, out)) {
        return std::nullopt;
    }
    return out;
}

}  // namespace quarn::common
