#include "common/console_client/console_answers.hpp"

#include <nlohmann/json.hpp>

namespace quarn::common {
namespace {

const nlohmann::json* arrayMember(const nlohmann::json& json, const char* name) {
    if (!json.is_object()) {
        return nullptr;
    }
    const auto member = json.find(name);
    return member != json.end() && member->is_array() ? &*member : nullptr;
}

bool isUnsigned(const nlohmann::json& object, const char* name) {
    const auto member = object.find(name);
    return member != object.end() && member->is_number_unsigned();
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
            !quarn.contains("name") || !quarn["name"].is_string() || !isUnsigned(quarn, "limit") ||
            !isUnsigned(quarn, "used")) {
            return std::nullopt;
        }
        const auto name = quarn["name"].get<std::string>();
        const auto limit = quarn["limit"].get<std::uint64_t>();
        const auto used = quarn["used"].get<std::uint64_t>();
        result.quarnNamesById[quarn["id"].get<std::string>()] = name;
        if (limit == 0) {
            continue;
        }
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
        if (!pool.is_object() || !pool.contains("number") || !pool["number"].is_number_integer() ||
            !isUnsigned(pool, "total") || !isUnsigned(pool, "used")) {
            return std::nullopt;
        }
        result.push_back(StoragePoolInfo{pool["number"].get<std::int64_t>(),
                                         pool["total"].get<std::uint64_t>(),
                                         pool["used"].get<std::uint64_t>()});
    }
    return result;
}

}  // namespace quarn::common
