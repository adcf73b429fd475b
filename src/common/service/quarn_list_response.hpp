#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace quarn::common {

// A console's list of quarns, the answer to a root listing: a JSON object whose "items" member is an array,
// one element per quarn, {"items": [{...}, ...], ...}. Other members are ignored.
struct QuarnListResponse {
    std::size_t count = 0;

    // Throws QuarnListDecodeError when the body is not such an object.
    static QuarnListResponse decode(std::string_view body);
};

class QuarnListDecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace quarn::common
