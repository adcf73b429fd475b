/*
 * Turns the JSON bodies of two console answers into typed values. Parsing does not throw: a body
 * that is not JSON becomes a discarded value, which fails the same shape check as a wrong
 * document. A single malformed entry rejects the whole answer, so callers do not get a partial
 * list, while an empty array is a valid, empty result.
 */
#include "common/console_client/console_answers.hpp"

#include <nlohmann/json.hpp>

#include "platform/foundation/json_integer.hpp"

namespace quarn::common {
namespace {

// Points into `json`, so the document must outlive the result. Null covers a non-object, a missing
// member and a member that is not an array.
const nlohmann::json* arrayMember(const nlohmann::json& json, const char* name) {
    if (!json.is_object()) {
        return nullptr;
    }
    const auto member = json.find(name);
    return member != json.end() && member->is_array() ? &*member : nullptr;
}

// The member `name` of `object` when it is a whole number that T holds (see platform::jsonInteger).
template <class T>
std::optional<T> integerMember(const nlohmann::json& object, const char* name) {
    const auto member = object.find(name);
    return member != object.end() ? platform::jsonInteger<T>(*member) : std::nullopt;
}

}  // namespace

std::optional<QuarnQuotaResult> ConsoleAnswers::quota(std::string_view body) {
    const auto json = nlohmann::json::parse(body, nullptr, false);
    const auto* quarns = arrayMember(json, "quarns");
    if (!quarns) {
        return std::nullopt;
    }
    QuarnQuotaResult result;
    for (const auto& quarn : *quarns) {
        if (!quarn.is_object() || !quarn.contains("id") || !quarn["id"].is_string() ||
            !quarn.contains("name") || !quarn["name"].is_string()) {
            return std::nullopt;
        }
        const auto limitMember = integerMember<std::uint64_t>(quarn, "limit");
        const auto usedMember = integerMember<std::uint64_t>(quarn, "used");
        if (!limitMember || !usedMember) {
            return std::nullopt;
        }
        const auto name = quarn["name"].get<std::string>();
        const auto limit = *limitMember;
        const auto used = *usedMember;
        // Recorded before the limit is looked at, so quarns with no limit have their names listed
        // too. If an id repeats, the later name replaces the earlier.
        result.quarnNamesById[quarn["id"].get<std::string>()] = name;
        // Without this, a limit of 0 would satisfy used >= limit and be reported as full.
        if (limit == 0) {
            continue;
        }
        // A quarn lands in one list at most. With a limit of 100, 100 used is full and 90 is
        // nearly full. Subtracting a tenth cannot overflow, as multiplying `used` could; the
        // division rounds down, so a limit of 15 gives a threshold of 14.
        if (used >= limit) {
            result.fullQuarnNames.push_back(name);
        } else if (used >= limit - limit / 10) {
            result.nearlyFullQuarnNames.push_back(name);
        }
    }
    return result;
}

std::optional<std::vector<StoragePoolInfo>> ConsoleAnswers::storagePools(std::string_view body) {
    const auto json = nlohmann::json::parse(body, nullptr, false);
    const auto* pools = arrayMember(json, "pools");
    if (!pools) {
        return std::nullopt;
    }
    std::vector<StoragePoolInfo> result;
    for (const auto& pool : *pools) {
        if (!pool.is_object()) {
            return std::nullopt;
        }
        const auto number = integerMember<std::int64_t>(pool, "number");
        const auto total = integerMember<std::uint64_t>(pool, "total");
        const auto used = integerMember<std::uint64_t>(pool, "used");
        if (!number || !total || !used) {
            // Zero is a valid number here; only a missing or unsuitable member rejects the answer.
            return std::nullopt;
        }
        result.push_back(StoragePoolInfo{*number, *total, *used});
    }
    return result;
}

}  // namespace quarn::common
