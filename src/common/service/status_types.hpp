#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/sync/sync_failure_kind.hpp"

namespace quarn::common {

// One failure row of the sync log, as listed to the identity app.
struct SyncFailure {
    std::string id;  // a UUID in its standard text form
    std::string domainId;
    std::string consoleId;
    std::string path;
    std::string message;
    SyncFailureKind kind = SyncFailureKind::other;

    bool operator==(const SyncFailure&) const = default;
};

// The local disk's state: enough space, warning, error.
enum class StorageLevel : std::uint8_t { ok = 0, warning = 1, error = 2 };

// One storage pool of a console.
struct StoragePoolInfo {
    std::int64_t number = 0;
    std::uint64_t total = 0;
    std::uint64_t used = 0;

    bool operator==(const StoragePoolInfo&) const = default;
};

// A console's quota answer (QuarnService::getQuota): the names of its full quarns, the names of those at
// 90 % of their limit or more that are not full, and the name of every quarn by quarn identifier. Empty
// lists and an empty map stand for nothing known.
struct QuarnQuotaResult {
    std::vector<std::string> fullQuarnNames;
    std::vector<std::string> nearlyFullQuarnNames;
    std::map<std::string, std::string> quarnNamesById;

    bool operator==(const QuarnQuotaResult&) const = default;
};

}  // namespace quarn::common
