/*
 * Decodes the console's share-link answers into plain structs. Each public decoder first has the
 * body parsed and checked as a JSON object, then picks its members by name and type. List entries
 * go through one shared link decoder, and required texts through one shared helper. The first
 * mismatch throws, so a caller gets a complete result or none.
 */
#include "common/service/quarn_share_link.hpp"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace quarn::common {
namespace {

// `what` opens the error message, so callers pass a fixed description of the answer and not text
// from the body.
nlohmann::json parseShareLinkObject(std::string_view body, std::string_view what) {
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        throw ShareLinkDecodeError(std::string(what) + " is not a JSON object");
    }
    return json;
}

// Null counts as not a text and throws, but an empty string passes.
std::string requiredText(const nlohmann::json& object, const char* name) {
    const auto member = object.find(name);
    if (member == object.end() || !member->is_string()) {
        throw ShareLinkDecodeError(std::string("member \"") + name + "\" is missing or not a text");
    }
    return member->get<std::string>();
}

QuarnShareLink decodeLink(const nlohmann::json& object) {
    if (!object.is_object()) {
        throw ShareLinkDecodeError("a share link is not a JSON object");
    }
    QuarnShareLink link;
    link.id = requiredText(object, "id");
    link.shareType = requiredText(object, "shareType");
    link.token = requiredText(object, "token");
    link.fileId = requiredText(object, "fileId");
    if (const auto expiry = object.find("expiresAt"); expiry != object.end() && !expiry->is_null()) {
        if (!expiry->is_string()) {
            throw ShareLinkDecodeError("member \"expiresAt\" is not a text");
        }
        link.expiresAt = expiry->get<std::string>();
    }
    // The library's integer test also accepts unsigned values, hence the second check:
    // 9223372036854775807 fits, 9223372036854775808 is refused. A number written as 5.0 is
    // floating point and is refused too.
    if (const auto limit = object.find("accessLimit"); limit != object.end() && !limit->is_null()) {
        // An unsigned value above the signed range would wrap to a negative limit: refuse it.
        if (!limit->is_number_integer() ||
            (limit->is_number_unsigned() &&
             limit->get<std::uint64_t>() >
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
            throw ShareLinkDecodeError("member \"accessLimit\" is not an integer in range");
        }
        link.accessLimit = limit->get<std::int64_t>();
    }
    if (const auto password = object.find("hasPassword"); password != object.end() && !password->is_null()) {
        if (!password->is_boolean()) {
            throw ShareLinkDecodeError("member \"hasPassword\" is not a boolean");
        }
        link.hasPassword = password->get<bool>();
    }
    return link;
}

}  // namespace

QuarnShareLinkFeatureInfo QuarnShareLinkFeatureInfo::decode(std::string_view body) {
    const auto json = parseShareLinkObject(body, "the share-link feature answer");
    const auto enabled = json.find("enabled");
    if (enabled == json.end() || !enabled->is_boolean()) {
        throw ShareLinkDecodeError("member \"enabled\" is missing or not a boolean");
    }
    return QuarnShareLinkFeatureInfo{enabled->get<bool>()};
}

QuarnShareLinkListResponse QuarnShareLinkListResponse::decode(std::string_view body) {
    const auto json = parseShareLinkObject(body, "the share-link list");
    const auto shares = json.find("shares");
    if (shares == json.end() || !shares->is_array()) {
        throw ShareLinkDecodeError("member \"shares\" is missing or not an array");
    }
    QuarnShareLinkListResponse list;
    // One malformed entry fails the whole list, so a shortened list is never returned as if
    // complete. An empty array gives an empty list.
    for (const auto& entry : *shares) {
        list.shares.push_back(decodeLink(entry));
    }
    return list;
}

QuarnShareLinkCreateResponse QuarnShareLinkCreateResponse::decode(std::string_view body) {
    const auto json = parseShareLinkObject(body, "the share-link creation answer");
    // The values fill the struct by position. All four are strings, so a changed order here or in
    // the struct would still compile and mix up the members.
    return QuarnShareLinkCreateResponse{requiredText(json, "shareType"), requiredText(json, "id"),
                                        requiredText(json, "fileId"), requiredText(json, "token")};
}

}  // namespace quarn::common
