#pragma once

#include <cstdlib>
#include <optional>
#include <string_view>

namespace quarn::fuzz {

// Checks a file format's decoder and encoder against each other on `bytes`: the decoder either refuses them
// with FormatError, or gives a value that encodes to bytes which decode to the very same value and encode
// again to the same bytes. What the encoder wrote itself must always read back.
template <class FormatError, class Decode, class Encode>
void checkRoundTrip(std::string_view bytes, const Decode& decode, const Encode& encode) {
    std::optional<decltype(decode(bytes))> value;
    try {
        value.emplace(decode(bytes));
    } catch (const FormatError&) {
        return;
    }
    const auto encoded = encode(*value);
    try {
        const auto again = decode(encoded);
        if (again != *value || encode(again) != encoded) {
            std::abort();
        }
    } catch (const FormatError&) {
        std::abort();
    }
}

}  // namespace quarn::fuzz
