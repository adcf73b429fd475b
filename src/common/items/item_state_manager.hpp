#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/foundation/shared_defaults.hpp"

namespace quarn::platform {
struct Environment;
}

namespace quarn::common {

// The items the user pinned for offline use, kept by the extension in the extension's group defaults under
// "pinnedItemIds" (a list of item identifiers, of every domain). Each call reads the file afresh, so a pin
// made by the extension a moment ago counts. Safe from any thread.
//
// What an unreadable store gives: a missing file or key is no pin; a file that cannot be read or a value
// that is not a list of texts is also read as no pin, with one error line per call (a release then treats
// every item as unpinned, which costs a download later, never data).
class ItemStateManager {
  public:
    static constexpr std::string_view kPinnedItemIdsKey = "pinnedItemIds";

    explicit ItemStateManager(const platform::Environment& environment);

    std::unordered_set<std::string> pinnedIds() const;
    // Pins or unpins one item; false, with a logged error, when it could not be stored.
    bool setPinned(const std::string& itemIdentifier, bool pinned);

  private:
    platform::SharedDefaults defaults_;
};

}  // namespace quarn::common
