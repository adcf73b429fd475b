/*
 * Reduces a root listing to the number of its quarns, throwing when the body does not have the
 * expected shape.
 */
#include "common/service/quarn_list_response.hpp"

#include <nlohmann/json.hpp>

namespace quarn::common {

QuarnListResponse QuarnListResponse::decode(std::string_view body) {
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        throw QuarnListDecodeError("The quarn list is not a JSON object.");
    }
    const auto items = json.find("items");
    if (items == json.end() || !items->is_array()) {
        throw QuarnListDecodeError("The quarn list has no 'items' array.");
    }
    // The elements are not inspected: [{}, null] counts as 2, and an empty array gives 0.
    return QuarnListResponse{items->size()};
}

}  // namespace quarn::common
