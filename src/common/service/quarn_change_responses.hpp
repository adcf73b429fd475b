#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn::common {

// The two answers of a console's change feed, as the console protocol writes them. Each is one JSON object
// whose listed members are all required and must have the type given; other members are ignored.
//
// The rank answer (GET /v1/sync/rank): the anchor from which changes are listed,
//   {"anchor": "run-7.1042", "rank": "1042"}
// The change page (GET /v1/changes?anchor=...&limit=...&wait=...): the changes after the anchor the query
// named, at most `limit` of them,
//   {"changes": [{...}, ...], "hasMore": false, "reloadQuarns": false, "anchor": "run-7.1050"}
// - changes:      array; the changes of this page (their members are read by the extension, not here);
// - hasMore:      boolean; more changes are waiting beyond this page;
// - reloadQuarns: boolean; the console asks for its quarns to be read again;
// - anchor:       text; the anchor after this page, from which the next query goes on.

// A body that is not such an object; the message names the problem, never a value.
class QuarnResponseDecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct QuarnRankResponse {
    std::string anchor;

    // Throws QuarnResponseDecodeError.
    static QuarnRankResponse decode(std::string_view body);
};

struct QuarnChangesResponse {
    std::size_t changeCount = 0;  // the number of elements of "changes"
    bool hasMore = false;
    bool reloadQuarns = false;
    std::string anchor;

    // Throws QuarnResponseDecodeError.
    static QuarnChangesResponse decode(std::string_view body);
};

}  // namespace quarn::common
