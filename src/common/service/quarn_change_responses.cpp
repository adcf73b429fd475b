/*
 * Decodes the change feed's two answers strictly. Both decoders parse the body into a local JSON
 * object, then fetch each required member through member(), which checks presence and type in one
 * step. The first problem found ends the decoding with an exception, so a caller never gets a
 * half-filled result.
 */
#include "common/service/quarn_change_responses.hpp"

#include <nlohmann/json.hpp>

namespace quarn::common {
namespace {

using Json = nlohmann::json;

Json parseChangeObject(std::string_view body, std::string_view what) {
    Json json = Json::parse(body, nullptr, false);
    // Tested before is_object(), because a discarded value is no object either and would get the
    // wrong message. An empty body ends here.
    if (json.is_discarded()) {
        throw QuarnResponseDecodeError("The " + std::string(what) + " is not valid JSON.");
    }
    if (!json.is_object()) {
        throw QuarnResponseDecodeError("The " + std::string(what) + " is not a JSON object.");
    }
    return json;
}

// The reference points into `object`, which must outlive it; the decoders copy the value out at
// once. The type must match exactly, so null or a number 7 for "anchor" is refused.
const Json& member(const Json& object, const char* name, Json::value_t type, std::string_view what) {
    const auto found = object.find(name);
    if (found == object.end() || found->type() != type) {
        const char* typeName = type == Json::value_t::array     ? "an array"
                               : type == Json::value_t::boolean ? "a boolean"
                                                                : "a text";
        throw QuarnResponseDecodeError("The " + std::string(what) + " has no '" + name + "' that is " +
                                       typeName + ".");
    }
    return *found;
}

}  // namespace

QuarnRankResponse QuarnRankResponse::decode(std::string_view body) {
    constexpr std::string_view what = "rank answer";
    const Json json = parseChangeObject(body, what);
    return QuarnRankResponse{member(json, "anchor", Json::value_t::string, what).get<std::string>()};
}

QuarnChangesResponse QuarnChangesResponse::decode(std::string_view body) {
    constexpr std::string_view what = "change page";
    const Json json = parseChangeObject(body, what);
    QuarnChangesResponse page;
    // An empty array is valid and gives 0.
    page.changeCount = member(json, "changes", Json::value_t::array, what).size();
    page.hasMore = member(json, "hasMore", Json::value_t::boolean, what).get<bool>();
    page.reloadQuarns = member(json, "reloadQuarns", Json::value_t::boolean, what).get<bool>();
    page.anchor = member(json, "anchor", Json::value_t::string, what).get<std::string>();
    return page;
}

}  // namespace quarn::common
