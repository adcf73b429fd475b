#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/fileprovider/file_provider_item.hpp"
#include "platform/ui/observable_object.hpp"
#include "runtime/asio.hpp"

namespace quarn::runtime {
class MainLoop;
}

namespace quarn::platform {
class FileProviderEnumerator;
class FileProviderSystem;
}  // namespace quarn::platform

namespace quarn {

// Counts the items that the File Provider system still has to upload, per registered domain, and writes the
// counts to the log: one line per domain with pending items ("Pending items for <name>: <n>") and one with
// the total ("Total pending items: <n>") when it is above zero. Main thread only; held in a shared_ptr (the
// refresh task holds the monitor).
//
// refresh() starts one task unless a refresh is running; isEnumerating is set inside that task, so two
// calls made before the first task began both run, and each stores its own result when it ends. A refresh
// reads only the first page of each domain's pending items (no time limit), and stores the snapshots only
// when every domain with a manager was enumerated; a failure to list the domains or to enumerate one domain
// writes one error line ("Failed to enumerate pending items: " and the description) and keeps the previous
// snapshots. Observers hear every change of snapshots and isEnumerating.
class PendingItemsMonitor : public platform::ui::ObservableObject,
                            public std::enable_shared_from_this<PendingItemsMonitor> {
  public:
    struct PendingSnapshot {
        std::string domainName;                         // the domain's display name
        std::vector<platform::FileProviderItem> items;  // its pending items of the first page
    };

    PendingItemsMonitor(runtime::MainLoop& mainLoop, platform::FileProviderSystem& fileProvider);

    void refresh();

    // The result of the last complete refresh, one entry per domain that had a manager, in domain order.
    const std::vector<PendingSnapshot>& snapshots() const { return snapshots_; }
    bool isEnumerating() const { return isEnumerating_; }
    std::size_t totalPendingCount() const;

    // The items of the enumerator's first page (date-sorted): the page's batches gathered until it finishes,
    // or its error thrown. The first finish or error completes the call; whatever comes after is ignored.
    static asio::awaitable<std::vector<platform::FileProviderItem>> enumerateItems(
        std::shared_ptr<platform::FileProviderEnumerator> enumerator);

  private:
    static asio::awaitable<void> runRefresh(std::shared_ptr<PendingItemsMonitor> self);
    void setEnumerating(bool value);

    runtime::MainLoop& mainLoop_;
    platform::FileProviderSystem& fileProvider_;
    std::vector<PendingSnapshot> snapshots_;
    bool isEnumerating_ = false;
};

}  // namespace quarn
