#include "common/items/item_state_manager.hpp"

#include <set>

#include "common/log/quarn_log.hpp"
#include "platform/foundation/environment.hpp"

namespace quarn::common {

ItemStateManager::ItemStateManager(const platform::Environment& environment)
    : defaults_(environment.folders, environment.settings.extensionAppGroup) {}

std::optional<std::unordered_set<std::string>> ItemStateManager::pinnedIds() const {
    std::unordered_set<std::string> pinned;
    const auto value = defaults_.value(kPinnedItemIdsKey);
    if (!value) {
        return pinned;
    }
    if (!value->is_array()) {
        QuarnLog::error(LogTag::mainApp, "Pinned items cannot be read: the stored value is not a list");
        return std::nullopt;
    }
    for (const auto& entry : *value) {
        if (!entry.is_string()) {
            QuarnLog::error(LogTag::mainApp,
                            "Pinned items cannot be read: the list holds a value that is no text");
            return std::nullopt;
        }
        pinned.insert(entry.get<std::string>());
    }
    return pinned;
}

bool ItemStateManager::setPinned(const std::string& itemIdentifier, bool pinned) {
    const auto current = pinnedIds().value_or(std::unordered_set<std::string>{});
    std::set<std::string> ordered(current.begin(), current.end());
    if (pinned) {
        ordered.insert(itemIdentifier);
    } else {
        ordered.erase(itemIdentifier);
    }
    return defaults_.setValue(kPinnedItemIdsKey, nlohmann::json(ordered));
}

}  // namespace quarn::common
