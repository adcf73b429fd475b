// libFuzzer entry for the console answers the client reads itself: the input is an answer's body, read both
// as a quota answer and as a storage-pool answer.
//
// Quota: a second reader, written here with 128-bit arithmetic (full when used >= limit > 0, nearly full
// when used * 10 >= limit * 9), must classify every quarn as the client does; and the result, written back
// as an answer, reads back to the same lists and names. Storage pools: the pools, written back as an answer,
// read back to the same pools.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/console_client/console_answers.hpp"

using quarn::common::ConsoleAnswers;
using quarn::common::QuarnQuotaResult;
using Json = nlohmann::json;

namespace {

// A count of the quota answer: a whole number not below zero. The JSON reader keeps a number written with a
// sign as signed, so -0 comes as a signed zero, and it is 0 like any other zero.
std::optional<std::uint64_t> referenceCount(const Json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

// The quota answer as a reader that knows only the shape: nothing when the body is not of it.
std::optional<QuarnQuotaResult> referenceQuota(std::string_view body) {
    const Json json = Json::parse(body, nullptr, false);
    if (!json.is_object() || !json.contains("quarns") || !json["quarns"].is_array()) {
        return std::nullopt;
    }
    QuarnQuotaResult result;
    for (const Json& quarn : json["quarns"]) {
        if (!quarn.is_object()) {
            return std::nullopt;
        }
        const auto id = quarn.find("id");
        const auto name = quarn.find("name");
        const auto limit = quarn.find("limit");
        const auto used = quarn.find("used");
        if (id == quarn.end() || !id->is_string() || name == quarn.end() || !name->is_string() ||
            limit == quarn.end() || used == quarn.end()) {
            return std::nullopt;
        }
        const auto limitCount = referenceCount(*limit);
        const auto usedCount = referenceCount(*used);
        if (!limitCount || !usedCount) {
            return std::nullopt;
        }
        const unsigned __int128 limitValue = *limitCount;
        const unsigned __int128 usedValue = *usedCount;
        result.quarnNamesById[id->get<std::string>()] = name->get<std::string>();
        if (limitValue == 0) {
            continue;
        }
        if (usedValue >= limitValue) {
            result.fullQuarnNames.push_back(name->get<std::string>());
        } else if (usedValue * 10 >= limitValue * 9) {
            result.nearlyFullQuarnNames.push_back(name->get<std::string>());
        }
    }
    return result;
}

// A quota answer that reads back to `result`'s lists, and to a map that holds all of `result`'s names.
std::string quotaAnswerOf(const QuarnQuotaResult& result) {
    Json quarns = Json::array();
    std::size_t next = 0;
    for (const auto& name : result.fullQuarnNames) {
        quarns.push_back(
            {{"id", "full-" + std::to_string(next++)}, {"name", name}, {"limit", 1}, {"used", 1}});
    }
    for (const auto& name : result.nearlyFullQuarnNames) {
        quarns.push_back(
            {{"id", "nearly-" + std::to_string(next++)}, {"name", name}, {"limit", 10}, {"used", 9}});
    }
    // Last, so that an id of the answer that matches one made up above keeps its own name.
    for (const auto& [id, name] : result.quarnNamesById) {
        quarns.push_back({{"id", id}, {"name", name}, {"limit", 0}, {"used", 0}});
    }
    return Json{{"quarns", quarns}}.dump();
}

void checkQuota(std::string_view body) {
    const auto quota = ConsoleAnswers::quota(body);
    if (quota != referenceQuota(body)) {
        std::abort();
    }
    if (!quota) {
        return;
    }
    const auto again = ConsoleAnswers::quota(quotaAnswerOf(*quota));
    if (!again || again->fullQuarnNames != quota->fullQuarnNames ||
        again->nearlyFullQuarnNames != quota->nearlyFullQuarnNames) {
        std::abort();
    }
    for (const auto& [id, name] : quota->quarnNamesById) {
        const auto found = again->quarnNamesById.find(id);
        if (found == again->quarnNamesById.end() || found->second != name) {
            std::abort();
        }
    }
}

void checkStoragePools(std::string_view body) {
    const auto pools = ConsoleAnswers::storagePools(body);
    if (!pools) {
        return;
    }
    Json written = Json::array();
    for (const auto& pool : *pools) {
        written.push_back({{"number", pool.number}, {"total", pool.total}, {"used", pool.used}});
    }
    if (ConsoleAnswers::storagePools(Json{{"pools", written}}.dump()) != pools) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    checkQuota(body);
    checkStoragePools(body);
    return 0;
}
