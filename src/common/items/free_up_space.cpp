#include "common/items/free_up_space.hpp"

namespace quarn::common {

std::vector<std::size_t> FreeUpSpace::candidateIndices(const std::vector<platform::FileProviderItem>& items,
                                                       const PinnedIds& pinnedIds) {
    std::vector<std::size_t> chosen;
    chosen.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        if (item.conformsToFolder() || pinnedIds.count(item.itemIdentifier) != 0 ||
            pinnedIds.count(item.parentItemIdentifier) != 0) {
            continue;
        }
        chosen.push_back(i);
    }
    return chosen;
}

std::vector<std::string> FreeUpSpace::candidates(const std::vector<platform::FileProviderItem>& items,
                                                 const PinnedIds& pinnedIds) {
    std::vector<std::string> identifiers;
    for (const auto index : candidateIndices(items, pinnedIds)) {
        identifiers.push_back(items[index].itemIdentifier);
    }
    return identifiers;
}

}  // namespace quarn::common
