#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/foundation/private_file.hpp"
#include "platform/foundation/shared_defaults.hpp"

namespace quarn::platform {
struct Environment;
}

namespace quarn::common {

// The items the user pinned for offline use, kept by the extension in the extension's group defaults under
// "pinnedItemIds" (a list of item identifiers, of every domain). Each call reads the file afresh, so a pin
// made by the extension a moment ago counts. Safe from any thread.
//
// What an unreadable store gives: a missing file or key is no pin, and so is a defaults file that is
// damaged as a whole (SharedDefaults reads it as holding no values and logs that). A value that is not a
// list of texts cannot be read, and neither can a defaults file that cannot be read now for a passing reason
// (out of descriptors, say): pinnedIds() then answers none, with one error line per call, so that a release
// that must keep the pinned items stops rather than treat every item as unpinned.
class ItemStateManager {
  public:
    static constexpr std::string_view kPinnedItemIdsKey = "pinnedItemIds";

    // `reader` reads the defaults file (see SharedDefaults).
    explicit ItemStateManager(const platform::Environment& environment,
                              platform::SharedDefaults::FileReader reader = platform::readPrivateFile);

    // The pinned identifiers, or none when the stored list cannot be read.
    std::optional<std::unordered_set<std::string>> pinnedIds() const;
    // Pins or unpins one item; false, with a logged error, when it could not be stored. A stored value that
    // is not a list of texts is replaced by a new list; while the defaults file cannot be read now, nothing
    // is stored (one error line), since the pins it holds are not known.
    bool setPinned(const std::string& itemIdentifier, bool pinned);

  private:
    platform::SharedDefaults defaults_;
};

}  // namespace quarn::common
