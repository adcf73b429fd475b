#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/fileprovider/file_provider_item.hpp"

namespace quarn::common {

// Which materialized items a free-up-space release may evict.
class FreeUpSpace {
  public:
    using PinnedIds = std::unordered_set<std::string>;

    // The positions in `items` of the candidates, in the items' order: every item except folders, items
    // pinned for offline use, and items below a pinned folder at any depth (pinning a folder keeps
    // everything in it). The folders above an item are found by parent identifier among `items`; the
    // first ancestor missing from them ends the walk (its own identifier still counts when pinned), and so
    // does a parent chain that loops back on itself. Each item is walked at most once: linear in the items.
    static std::vector<std::size_t> candidateIndices(const std::vector<platform::FileProviderItem>& items,
                                                     const PinnedIds& pinnedIds);
    // The identifiers of those candidates, in the same order.
    static std::vector<std::string> candidates(const std::vector<platform::FileProviderItem>& items,
                                               const PinnedIds& pinnedIds);
};

}  // namespace quarn::common
