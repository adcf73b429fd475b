#pragma once

#include <cstdint>
#include <string_view>

namespace quarn::tools {

// What the stand-in console serves for a content request's Range header, against a file of `size` bytes:
//   - no header, or a unit other than "bytes": the whole file (200);
//   - one range, "bytes=first-last", "bytes=first-" (to the end) or "bytes=-count" (the last count bytes),
//     that overlaps the file: those bytes (206), a last byte past the end taken as the end, and at most
//     `maxLength` of them (a longer range is served as its first `maxLength` bytes, which Content-Range
//     tells);
//   - anything else (several ranges, a malformed one, one that starts past the end, a range of an empty
//     file, "bytes=-0"): not satisfiable (416).
struct SimByteRange {
    enum class Kind { whole, partial, unsatisfiable };
    Kind kind = Kind::whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;

    static SimByteRange resolve(std::string_view header, std::uint64_t size, std::uint64_t maxLength);

    bool operator==(const SimByteRange&) const = default;
};

}  // namespace quarn::tools
