#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/service/status_types.hpp"

namespace quarn::common {

// Readers of the console answers that the client itself turns into values (the others go to the caller as
// they are).
struct ConsoleAnswers {
    // GET /v1/quota: {"quarns": [{"id": text, "name": text, "limit": integer, "used": integer}, ...]}. A
    // quarn is full when its limit is above 0 and used reaches it, nearly full at 90 % of it or more. None
    // when the body is not of that shape.
    static std::optional<QuarnQuotaResult> quota(std::string_view body);
    // GET /v1/storage/pools: {"pools": [{"number": integer, "total": integer, "used": integer}, ...]}. None
    // when the body is not of that shape.
    static std::optional<std::vector<StoragePoolInfo>> storagePools(std::string_view body);
};

}  // namespace quarn::common
