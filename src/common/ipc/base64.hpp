#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::common {

// Base64 of RFC 4648 with the standard alphabet and "=" padding, no line breaks: the form JSON documents of
// this system carry bytes in.
struct Base64 {
    static std::string encode(std::span<const std::uint8_t> bytes);
    static std::string encode(std::string_view bytes);
    // The length of the text of `size` bytes.
    static constexpr std::size_t encodedSize(std::size_t size) { return (size + 2) / 3 * 4; }
    // Appends the text of `bytes` to `out`.
    static void append(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);
    // None for anything but canonical padded Base64: a length that is not a multiple of 4, a character
    // outside the alphabet, padding other than at the end, or padding bits that are not zero.
    static std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
    // The same, the bytes held in a string.
    static std::optional<std::string> decodeText(std::string_view text);
};

}  // namespace quarn::common
