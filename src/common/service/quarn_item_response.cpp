/*
 * Turns the console's JSON for one item into a typed value. Required and optional texts go through
 * two helpers that differ only in how they treat a missing or null member, and the size is checked
 * in place. Any unusable member throws, so no partly filled item gets out.
 */
#include "common/service/quarn_item_response.hpp"

#include <nlohmann/json.hpp>

namespace quarn::common {
namespace {

// An empty text passes; null is refused like a missing member.
std::string itemText(const nlohmann::json& object, const char* name) {
    const auto member = object.find(name);
    if (member == object.end() || !member->is_string()) {
        throw QuarnItemDecodeError(std::string("item member \"") + name + "\" is missing or not a text");
    }
    return member->get<std::string>();
}

// Missing and null both become no value, while an empty text stays a present value.
std::optional<std::string> optionalItemText(const nlohmann::json& object, const char* name) {
    const auto member = object.find(name);
    if (member == object.end() || member->is_null()) {
        return std::nullopt;
    }
    if (!member->is_string()) {
        throw QuarnItemDecodeError(std::string("item member \"") + name + "\" is not a text");
    }
    return member->get<std::string>();
}

}  // namespace

QuarnItemResponse QuarnItemResponse::decode(std::string_view body) {
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        throw QuarnItemDecodeError("the item answer is not a JSON object");
    }
    QuarnItemResponse item;
    item.id = itemText(json, "id");
    item.name = itemText(json, "name");
    item.parentId = optionalItemText(json, "parentId");
    item.quarnId = optionalItemText(json, "quarnId");
    // The text is taken as it is, so a value other than "file" or "folder" is not refused here.
    item.type = optionalItemText(json, "type");
    // A size of 0 is kept as a value, distinct from an absent one. A number written as 12.0 is
    // parsed as a double and refused.
    if (const auto size = json.find("size"); size != json.end() && !size->is_null()) {
        // is_number_unsigned() holds only for whole numbers from 0 up to 2^64 - 1; nlohmann reads a larger
        // one as a double, which this refuses like a fraction.
        if (!size->is_number_unsigned()) {
            throw QuarnItemDecodeError("item member \"size\" is not a whole number from 0 to 2^64 - 1");
        }
        item.size = size->get<std::uint64_t>();
    }
    item.ctag = optionalItemText(json, "ctag");
    item.mtag = optionalItemText(json, "mtag");
    item.modifyTime = optionalItemText(json, "modifyTime");
    return item;
}

}  // namespace quarn::common
