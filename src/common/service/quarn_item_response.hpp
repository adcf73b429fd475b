#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn::common {

// An item answer of the console could not be decoded. The message names the problem, never a value.
class QuarnItemDecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One item (file or folder) as the console describes it, the answer to getItemMetadata. JSON form:
//   {"id": text, "name": text, "parentId": text, "quarnId": text, "type": "file"|"folder",
//    "size": integer, "ctag": text, "mtag": text, "modifyTime": text}
// "id" and "name" are required; every other member may be missing or null (absent). A member of the wrong
// type, or a size that is fractional, negative or beyond 64 bits, makes the whole body undecodable; unknown
// members are ignored.
struct QuarnItemResponse {
    std::string id;
    std::string name;
    std::optional<std::string> parentId;
    std::optional<std::string> quarnId;
    std::optional<std::string> type;
    std::optional<std::uint64_t> size;
    std::optional<std::string> ctag;
    std::optional<std::string> mtag;
    std::optional<std::string> modifyTime;

    // Throws QuarnItemDecodeError.
    static QuarnItemResponse decode(std::string_view body);

    bool operator==(const QuarnItemResponse&) const = default;
};

}  // namespace quarn::common
