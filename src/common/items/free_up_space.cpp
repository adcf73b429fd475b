#include "common/items/free_up_space.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace quarn::common {
namespace {

// Whether each item is kept by a pin: its own or one of a folder above it. Resolved on demand and
// remembered, so a folder's answer is worked out once for all the items below it.
class PinnedAncestry {
  public:
    PinnedAncestry(const std::vector<platform::FileProviderItem>& items, const FreeUpSpace::PinnedIds& pinned)
        : items_(items), pinned_(pinned), marks_(items.size(), Mark::unknown) {
        indexOf_.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            indexOf_.emplace(items[i].itemIdentifier, i);  // the first item of an identifier stands for it
        }
    }

    bool isKept(std::size_t index) {
        // Climbs until an answer is known, then gives it to every item on the way up.
        path_.clear();
        bool kept = false;
        std::size_t at = index;
        for (;;) {
            if (marks_[at] == Mark::kept || marks_[at] == Mark::free) {
                kept = marks_[at] == Mark::kept;
                break;
            }
            if (marks_[at] == Mark::onPath) {
                break;  // the parents loop: none of the items on the loop is pinned
            }
            if (isPinned(items_[at].itemIdentifier)) {
                kept = true;
                break;
            }
            marks_[at] = Mark::onPath;
            path_.push_back(at);
            const auto& parent = items_[at].parentItemIdentifier;
            const auto found = indexOf_.find(parent);
            if (found == indexOf_.end()) {
                kept = isPinned(parent);
                break;
            }
            at = found->second;
        }
        if (kept && marks_[at] == Mark::unknown) {
            marks_[at] = Mark::kept;
        }
        for (const auto visited : path_) {
            marks_[visited] = kept ? Mark::kept : Mark::free;
        }
        return kept;
    }

  private:
    enum class Mark : std::uint8_t { unknown, onPath, kept, free };

    bool isPinned(const std::string& identifier) const { return pinned_.count(identifier) != 0; }

    const std::vector<platform::FileProviderItem>& items_;
    const FreeUpSpace::PinnedIds& pinned_;
    std::unordered_map<std::string_view, std::size_t> indexOf_;
    std::vector<Mark> marks_;
    std::vector<std::size_t> path_;
};

}  // namespace

std::vector<std::size_t> FreeUpSpace::candidateIndices(const std::vector<platform::FileProviderItem>& items,
                                                       const PinnedIds& pinnedIds) {
    std::vector<std::size_t> chosen;
    chosen.reserve(items.size());
    std::optional<PinnedAncestry> ancestry;
    if (!pinnedIds.empty()) {
        ancestry.emplace(items, pinnedIds);
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].conformsToFolder() || (ancestry && ancestry->isKept(i))) {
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
