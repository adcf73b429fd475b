/*
 * Collects the pending items of each file provider domain and publishes them as one list of
 * snapshots. refresh() spawns runRefresh() on the main loop, which walks the domains one after
 * another and awaits enumerateItems() for each. That method turns the enumerator's observer
 * callbacks into a single awaited result. A failure in any domain ends the run and leaves the
 * previous snapshots in place, so the list never mixes old and new results.
 */
#include "status/pending_items_monitor.hpp"

#include <functional>
#include <iterator>
#include <mutex>
#include <utility>

#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "fileprovider/localized_description.hpp"
#include "platform/fileprovider/file_provider_enumerator.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "runtime/continuation.hpp"
#include "runtime/main_executor.hpp"
#include "runtime/task.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::QuarnLog;
using platform::FileProviderItem;

namespace {

// Forwards one page to three callbacks: the batches, the finish (its next-page marker is dropped: only the
// first page is read) and the error.
class PendingItemsCollector : public platform::FileProviderEnumerationObserver {
  public:
    PendingItemsCollector(std::function<void(std::vector<FileProviderItem>)> onItems,
                          std::function<void()> onFinish, std::function<void(std::exception_ptr)> onError)
        : onItems_(std::move(onItems)), onFinish_(std::move(onFinish)), onError_(std::move(onError)) {}

    void didEnumerateItems(std::vector<FileProviderItem> items) override { onItems_(std::move(items)); }
    void finishEnumeratingUpToPage(std::optional<platform::FileProviderPage> /*nextPage*/) override {
        onFinish_();
    }
    void finishEnumeratingWithError(std::exception_ptr error) override { onError_(std::move(error)); }

  private:
    const std::function<void(std::vector<FileProviderItem>)> onItems_;
    const std::function<void()> onFinish_;
    const std::function<void(std::exception_ptr)> onError_;
};

// The list of one call, shared by the collector's callbacks on the enumerator's thread.
struct PendingPage {
    std::mutex mutex;
    std::vector<FileProviderItem> items;
};

void logFailure(const std::exception_ptr& error) {
    QuarnLog::error(LogTag::mainApp, "Failed to enumerate pending items: " + localizedDescription(error));
}

}  // namespace

PendingItemsMonitor::PendingItemsMonitor(runtime::MainLoop& mainLoop,
                                         platform::FileProviderSystem& fileProvider)
    : mainLoop_(mainLoop), fileProvider_(fileProvider) {}

// Empty snapshots count as 0: domains with 3, 0 and 2 items give 5.
std::size_t PendingItemsMonitor::totalPendingCount() const {
    std::size_t total = 0;
    for (const auto& snapshot : snapshots_) {
        total += snapshot.items.size();
    }
    return total;
}

// Notifies on each call, and runRefresh() relies on that: its closing call also announces the new
// snapshots.
void PendingItemsMonitor::setEnumerating(bool value) {
    isEnumerating_ = value;
    objectDidChange();
}

// A call made while isEnumerating_ is set is dropped, not queued. The monitor must be owned by a
// shared_ptr, or shared_from_this() throws.
void PendingItemsMonitor::refresh() {
    if (isEnumerating_) {
        return;
    }
    runtime::spawn(runtime::MainExecutor(mainLoop_), runRefresh(shared_from_this()));
}

// Takes the owner by value, so the coroutine frame keeps the monitor alive across each co_await.
// Every exit it handles clears the enumerating flag first; otherwise refresh() would ignore all
// later calls.
asio::awaitable<void> PendingItemsMonitor::runRefresh(std::shared_ptr<PendingItemsMonitor> self) {
    self->setEnumerating(true);
    std::vector<platform::FileProviderDomain> domains;
    try {
        domains = co_await self->fileProvider_.getDomains();
    } catch (...) {
        logFailure(std::current_exception());
        self->setEnumerating(false);
        co_return;
    }
    std::vector<PendingSnapshot> snapshots;
    for (const auto& domain : domains) {
        const auto manager = self->fileProvider_.managerForDomain(domain);
        if (!manager) {
            continue;
        }
        const auto enumerator = manager->enumeratorForPendingItems();
        std::vector<FileProviderItem> items;
        std::exception_ptr error;
        try {
            items = co_await enumerateItems(enumerator);
        } catch (...) {
            // Kept for after the handler, so that invalidate() below runs on success and failure
            // alike.
            error = std::current_exception();
        }
        enumerator->invalidate();
        if (error) {
            logFailure(error);
            self->setEnumerating(false);
            co_return;
        }
        if (!items.empty()) {
            QuarnLog::info(LogTag::mainApp,
                           LogText::join("Pending items for ", domain.displayName, ": ", items.size()));
        }
        // A domain without pending items still gets a snapshot, while one without a manager gets
        // none. The items are moved here, so the log line above has to read their count first.
        snapshots.push_back(PendingSnapshot{domain.displayName, std::move(items)});
    }
    // Replaced in one step once all domains are done, and before the flag is cleared, so observers
    // told of the end find the new list.
    self->snapshots_ = std::move(snapshots);
    if (const auto total = self->totalPendingCount(); total > 0) {
        QuarnLog::info(LogTag::mainApp, LogText::join("Total pending items: ", total));
    }
    self->setEnumerating(false);
}

asio::awaitable<std::vector<FileProviderItem>> PendingItemsMonitor::enumerateItems(
    std::shared_ptr<platform::FileProviderEnumerator> enumerator) {
    // The callbacks own the page and copies of the continuation, because they may run after this
    // lambda has returned.
    const auto ask = [&enumerator](runtime::Continuation<std::vector<FileProviderItem>> done) {
        const auto page = std::make_shared<PendingPage>();
        auto collector = std::make_shared<PendingItemsCollector>(
            [page](std::vector<FileProviderItem> items) {
                std::lock_guard lock(page->mutex);
                // Batches add up until the finish: 2 items and then 3 resume the wait with 5. An
                // error discards what was gathered.
                page->items.insert(page->items.end(), std::make_move_iterator(items.begin()),
                                   std::make_move_iterator(items.end()));
            },
            [page, done] {
                std::vector<FileProviderItem> items;
                {
                    std::lock_guard lock(page->mutex);
                    items = page->items;
                }
                // Resumed outside the lock, so the mutex isn't held while the waiting side is
                // woken.
                done.resume(std::move(items));
            },
            [done](std::exception_ptr error) { done.resumeThrowing(std::move(error)); });
        enumerator->enumerateItems(std::move(collector),
                                   platform::FileProviderPage(platform::kInitialPageSortedByDate));
    };
    co_return co_await runtime::withContinuation<std::vector<FileProviderItem>>(ask);
}

}  // namespace quarn
