#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace quarn::platform {

// The integer that a JSON value of a file or a peer's answer holds, when T can hold it exactly: a whole
// number written as one ("12", "-3"). None for anything else: not a number, a number with a fraction or an
// exponent (1.5, 1e300, even 2.0: the JSON reader keeps such numbers as floating point, and converting one
// that T cannot hold is undefined), or a whole number outside T's range (2^63 for std::int64_t, -1 for an
// unsigned type). A decoder treats none as a format error of what it reads.
template <std::integral T>
requires(!std::same_as<T, bool>) std::optional<T> jsonInteger(const nlohmann::json& value) {
    // The reader gives a number without a sign as unsigned (up to 2^64 - 1), one with a sign as signed.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return std::in_range<T>(number) ? std::optional<T>(static_cast<T>(number)) : std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        return std::in_range<T>(number) ? std::optional<T>(static_cast<T>(number)) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace quarn::platform
