/*
 * Turns a Range header into the slice of a file to serve. resolve() settles the cases in order: a
 * header that asks for no byte range gives the whole file, text it cannot accept gives a refusal,
 * and what remains becomes a first byte and a length. The helpers read numbers strictly and
 * compare the unit without regard to case.
 */
#include "sim_byte_range.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace quarn::tools {
namespace {

// Parsing stops at the first character that is no digit, so the check of the end refuses "12x"; a
// value past 64 bits is an error too.
std::optional<std::uint64_t> digits(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool unitIsBytes(std::string_view unit) {
    return unit.size() == 5 && std::equal(unit.begin(), unit.end(), "bytes", [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
           });
}

}  // namespace

SimByteRange SimByteRange::resolve(std::string_view header, std::uint64_t size, std::uint64_t maxLength) {
    SimByteRange whole;
    whole.length = size;
    if (header.empty()) {
        return whole;
    }
    const auto equals = header.find('=');
    if (equals == std::string_view::npos || !unitIsBytes(header.substr(0, equals))) {
        return whole;
    }
    SimByteRange refused;
    refused.kind = Kind::unsatisfiable;
    const auto ranges = header.substr(equals + 1);
    const auto dash = ranges.find('-');
    if (dash == std::string_view::npos || ranges.find(',') != std::string_view::npos) {
        return refused;
    }
    const auto firstText = ranges.substr(0, dash);
    const auto lastText = ranges.substr(dash + 1);
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (firstText.empty()) {
        const auto count = digits(lastText);
        if (!count || *count == 0 || size == 0) {
            return refused;
        }
        // With a size of 1000, "-200" gives 800 to 999, and "-5000" is cut to the whole file.
        first = size - std::min(*count, size);
        last = size - 1;
    } else {
        const auto start = digits(firstText);
        // For an empty file size - 1 wraps round, but no start is below a size of 0, so the range
        // is refused before this end is used.
        const auto end = lastText.empty() ? std::optional<std::uint64_t>(size - 1) : digits(lastText);
        if (!start || !end || *start >= size || *end < *start) {
            return refused;
        }
        first = *start;
        last = std::min(*end, size - 1);
    }
    SimByteRange partial;
    partial.kind = Kind::partial;
    partial.first = first;
    partial.length = std::min(last - first + 1, maxLength);
    return partial;
}

}  // namespace quarn::tools
