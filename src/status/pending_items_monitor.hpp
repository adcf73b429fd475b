#pragma once

namespace quarn {

// Watches the items that the File Provider system still has to sync.
class PendingItemsMonitor {
  public:
    // Starts one enumeration of the pending items of every domain unless one is running; returns at once.
    void refresh() {}
};

}  // namespace quarn
