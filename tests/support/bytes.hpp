#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::testing {

// The bytes of a text, as the wire and the JSON forms carry them.
inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The text of bytes, byte for byte.
inline std::string textOf(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace quarn::testing
