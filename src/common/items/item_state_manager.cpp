/*
 * Keeps the pinned identifiers as one list under a single key of the group defaults. Reading and
 * changing both start from readStoredPins(), which takes a fresh snapshot and sorts the outcome
 * into a set of ids, an unusable value or an unreadable file. pinnedIds() gives no answer in both
 * failing cases, while setPinned() stops only for the unreadable file. A change rewrites the whole
 * list, so it needs the stored pins first.
 */
#include "common/items/item_state_manager.hpp"

#include <set>
#include <utility>

#include "common/log/quarn_log.hpp"
#include "platform/foundation/environment.hpp"

namespace quarn::common {
namespace {

// The stored pins, or why they cannot be read.
struct StoredPins {
    std::optional<std::unordered_set<std::string>> ids;
    // Why not, when there are no ids.
    std::string problem = {};
    // The defaults file cannot be read now: the list it holds may well be sound.
    bool fileUnreadable = false;
};

StoredPins readStoredPins(const platform::SharedDefaults& defaults) {
    auto snapshot = defaults.snapshot();
    if (snapshot.unreadable) {
        return {.ids = std::nullopt, .problem = std::move(*snapshot.unreadable), .fileUnreadable = true};
    }
    const auto value = snapshot.values.find(std::string(ItemStateManager::kPinnedItemIdsKey));
    // No stored key means nothing was ever pinned: an empty set, which callers must tell apart
    // from no set at all.
    if (value == snapshot.values.end()) {
        return {.ids = std::unordered_set<std::string>{}};
    }
    if (!value->second.is_array()) {
        return {.ids = std::nullopt, .problem = "the stored value is not a list"};
    }
    std::unordered_set<std::string> ids;
    for (const auto& entry : value->second) {
        // One entry of another type rejects the whole list, because a partial set would make the
        // pins left out look unpinned.
        if (!entry.is_string()) {
            return {.ids = std::nullopt, .problem = "the list holds a value that is no text"};
        }
        ids.insert(entry.get<std::string>());
    }
    return {.ids = std::move(ids)};
}

void logUnreadablePins(const std::string& problem) {
    QuarnLog::error(LogTag::mainApp, "Pinned items cannot be read: " + problem);
}

}  // namespace

ItemStateManager::ItemStateManager(const platform::Environment& environment,
                                   platform::SharedDefaults::FileReader reader)
    : defaults_(environment.folders, environment.settings.extensionAppGroup, std::move(reader)) {}

std::optional<std::unordered_set<std::string>> ItemStateManager::pinnedIds() const {
    auto stored = readStoredPins(defaults_);
    if (!stored.ids) {
        logUnreadablePins(stored.problem);
    }
    return std::move(stored.ids);
}

bool ItemStateManager::setPinned(const std::string& itemIdentifier, bool pinned) {
    const auto stored = readStoredPins(defaults_);
    if (stored.fileUnreadable) {
        // A list built from nothing would drop every other pin.
        QuarnLog::error(LogTag::mainApp, (pinned ? "Cannot pin '" : "Cannot unpin '") + itemIdentifier +
                                             "': " + stored.problem);
        return false;
    }
    // An unusable value does not stop the change: the new list starts empty, so pinning "a" stores
    // ["a"] and unpinning it stores [].
    if (!stored.ids) {
        logUnreadablePins(stored.problem);
    }
    // The ordered set makes the stored list sorted and free of duplicates, whatever order the hash
    // set yields.
    std::set<std::string> ordered;
    if (stored.ids) {
        ordered.insert(stored.ids->begin(), stored.ids->end());
    }
    if (pinned) {
        ordered.insert(itemIdentifier);
    } else {
        ordered.erase(itemIdentifier);
    }
    return defaults_.setValue(kPinnedItemIdsKey, nlohmann::json(ordered));
}

}  // namespace quarn::common
