/*
 * Lists a domain's items page by page, each page running as a task of its own on the pool. A page
 * first passes the injected faults, then has its token checked; an initial page replaces the
 * shared snapshot, and a later one continues in it at the offset its token carries. The page's
 * items are copied into batches under the lock and handed to the observer after it is released,
 * followed by the finishing call. Enumerator and running tasks share one State, so destroying the
 * enumerator does not pull it from under a page.
 */
#include "platform/fileprovider/file_provider_enumerator.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "platform/fileprovider/file_provider_error.hpp"
#include "platform/fileprovider/file_provider_faults.hpp"
#include "platform/fileprovider/item_copy.hpp"
#include "platform/fileprovider/item_table.hpp"
#include "runtime/task.hpp"

namespace quarn::platform {

// Shared by the enumerator and its page tasks. The fields above the mutex are set while the
// enumerator is constructed, before a page can be spawned, and only read afterwards, so they need
// no lock; the fields below it change while pages run and are used only with it held.
struct FileProviderEnumerator::State {
    EnumeratedItems kind = EnumeratedItems::materialized;
    std::string domainId;
    RootFolder rootFolder;
    std::shared_ptr<ItemTable> table;
    // Weakly: a page waiting in a stalled call must not keep the faults, which hold that call, alive.
    std::weak_ptr<FileProviderFaults> faults;
    asio::any_io_executor pool;
    std::size_t pageSize = 1;

    std::mutex mutex;
    bool invalidated = false;
    std::vector<FileProviderItem> snapshot;
    // Tokens given out for the current snapshot. They are not removed when used, so the same page
    // can be asked for again until a new snapshot or invalidate() clears them.
    std::set<std::string> issuedTokens;
    // Goes into each token, so that one from an earlier snapshot cannot equal a token of the
    // current one, even at the same offset.
    std::uint64_t snapshotNumber = 0;

    // The items of a fresh snapshot, in page order.
    std::vector<FileProviderItem> takeSnapshot() const {
        // Works on a local list without taking the State's mutex, because looking at the files of
        // a large domain can take long and would hold up invalidate() and other pages.
        std::vector<FileProviderItem> items;
        if (kind == EnumeratedItems::pending) {
            items = table->select([](const FileProviderItem& item) { return item.pending; });
        } else {
            const auto root = rootFolder();
            auto placed = table->selectPlaced([](const FileProviderItem& item) { return item.materialized; });
            // A copy counts while something is at its place (an edited copy or a link in its place
            // included: evicting it answers why it stays); a removed one does not. Looked at folder by
            // folder, so that each folder is walked once.
            std::vector<std::size_t> byFolder;
            byFolder.reserve(placed.size());
            for (std::size_t i = 0; i < placed.size(); ++i) {
                // An item without components has no place to look at; it stays marked as not
                // present and is left out of the snapshot.
                if (placed[i].components) {
                    byFolder.push_back(i);
                }
            }
            // By folder (the components before the last); the order within one does not matter.
            std::sort(byFolder.begin(), byFolder.end(), [&placed](std::size_t a, std::size_t b) {
                const auto& x = *placed[a].components;
                const auto& y = *placed[b].components;
                // The last component is the item's own name, so a/b/x and a/b/y compare as equal
                // and end up next to each other. An empty list has no last component, and stepping
                // back from its end would go before its beginning, hence the check.
                return std::lexicographical_compare(x.begin(), x.end() - (x.empty() ? 0 : 1), y.begin(),
                                                    y.end() - (y.empty() ? 0 : 1));
            });
            // Indexed like placed, not like byFolder, so the results of the folder-ordered walk
            // can be matched to their items again.
            std::vector<bool> present(placed.size(), false);
            ItemCopyScan scan(root);
            for (const auto i : byFolder) {
                const auto& item = placed[i].item;
                const auto check =
                    scan.inspect(*placed[i].components, item.syncedSize, item.syncedModificationNanoseconds);
                present[i] = check.state != ItemCopyState::missing;
            }
            items.reserve(placed.size());
            for (std::size_t i = 0; i < placed.size(); ++i) {
                if (present[i]) {
                    items.push_back(std::move(placed[i].item));
                }
            }
        }
        std::stable_sort(items.begin(), items.end(),
                         [](const FileProviderItem& a, const FileProviderItem& b) {
                             // Oldest use first; the identifier decides between equal dates, so
                             // that the order, and with it what an offset means, does not depend
                             // on the order the table gave.
                             if (a.lastUsedDate != b.lastUsedDate) {
                                 return a.lastUsedDate < b.lastUsedDate;
                             }
                             return a.itemIdentifier < b.itemIdentifier;
                         });
        return items;
    }
};

namespace {

FileProviderError expiredPage() {
    return makeFileProviderError(FileProviderErrorCode::pageExpired,
                                 "The page is not one this enumerator gave, or the enumerator has ended.");
}

}  // namespace

// The faults' verdict on one call, without holding the faults while it waits.
asio::awaitable<void> admission(const std::weak_ptr<FileProviderFaults>& weakFaults,
                                FileProviderOperation operation, const std::string& domainId) {
    auto admit = [&] {
        const auto faults = weakFaults.lock();
        if (!faults) {
            throw makeFileProviderError(FileProviderErrorCode::noSuchDomain,
                                        "The File Provider system has gone.");
        }
        return faults->admitInPlace(operation, domainId);
    }();
    co_await std::move(admit);
}

namespace {

asio::awaitable<void> deliverPage(std::shared_ptr<FileProviderEnumerator::State> state,
                                  std::shared_ptr<FileProviderEnumerationObserver> observer,
                                  FileProviderPage page) {
    try {
        const auto operation = state->kind == EnumeratedItems::pending
                                   ? FileProviderOperation::enumeratePendingItems
                                   : FileProviderOperation::enumerateMaterializedItems;
        co_await admission(state->faults, operation, state->domainId);
        const bool initial = page == kInitialPageSortedByDate || page == kInitialPageSortedByName;
        std::size_t offset = 0;
        {
            std::lock_guard lock(state->mutex);
            // The token must be one from the set before it is parsed. That is why the number
            // conversion below can rely on its form and needs no handling of malformed text.
            if (state->invalidated || (!initial && state->issuedTokens.count(page) == 0)) {
                throw expiredPage();
            }
            if (!initial) {
                // The offset is what follows the last colon: "page:3:200" continues at item 200 of
                // the snapshot.
                offset = std::stoull(page.substr(page.rfind(':') + 1));
            }
        }
        if (initial) {
            // Taken before locking, then swapped in together with the cleared tokens and the new
            // number, so no other page sees new items with old tokens.
            auto snapshot = state->takeSnapshot();
            std::lock_guard lock(state->mutex);
            state->snapshot = std::move(snapshot);
            state->issuedTokens.clear();
            ++state->snapshotNumber;
        }
        std::vector<std::vector<FileProviderItem>> batches;
        std::optional<FileProviderPage> next;
        {
            std::lock_guard lock(state->mutex);
            const auto& items = state->snapshot;
            // With 150 items and a page size of 100, the first page ends at 100, goes out as
            // batches of 64 and 36 and gives "page:1:100"; the second sends one batch of 50 and
            // gives no token. A page size of 0 counts as 1, since otherwise a page would never
            // advance.
            const std::size_t end =
                std::min(items.size(), offset + std::max<std::size_t>(state->pageSize, 1));
            for (std::size_t at = offset; at < end; at += FileProviderEnumerator::kBatchSize) {
                const std::size_t batchEnd = std::min(end, at + FileProviderEnumerator::kBatchSize);
                batches.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(at),
                                     items.begin() + static_cast<std::ptrdiff_t>(batchEnd));
            }
            if (end < items.size()) {
                next = "page:" + std::to_string(state->snapshotNumber) + ":" + std::to_string(end);
                state->issuedTokens.insert(*next);
            }
        }
        // The lock is not held here, so an observer may ask for the next page or call invalidate()
        // from inside its callback without deadlocking.
        for (auto& batch : batches) {
            observer->didEnumerateItems(std::move(batch));
        }
        observer->finishEnumeratingUpToPage(std::move(next));
    } catch (...) {
        // Admission, the token check and the snapshot come before the first delivery, so an error
        // from any of them reaches the observer with no items before it.
        observer->finishEnumeratingWithError(std::current_exception());
    }
}

}  // namespace

FileProviderEnumerator::FileProviderEnumerator(EnumeratedItems kind, std::string domainId,
                                               RootFolder rootFolder, std::shared_ptr<ItemTable> table,
                                               std::shared_ptr<FileProviderFaults> faults,
                                               asio::any_io_executor pool, std::size_t pageSize)
    : state_(std::make_shared<State>()) {
    state_->kind = kind;
    state_->domainId = std::move(domainId);
    state_->rootFolder = std::move(rootFolder);
    state_->table = std::move(table);
    state_->faults = std::move(faults);
    state_->pool = std::move(pool);
    state_->pageSize = pageSize;
}

// Leaves the State without table, executor or root folder, so a derived class must override
// enumerateItems(); invalidate() and isInvalidated() work as they are.
FileProviderEnumerator::FileProviderEnumerator() : state_(std::make_shared<State>()) {}

FileProviderEnumerator::~FileProviderEnumerator() = default;

void FileProviderEnumerator::enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer,
                                            FileProviderPage page) {
    // The task gets its own reference to the State, not to this object, so the enumerator may be
    // destroyed while the page is still running.
    runtime::spawn(state_->pool, deliverPage(state_, std::move(observer), std::move(page)));
}

void FileProviderEnumerator::invalidate() {
    std::lock_guard lock(state_->mutex);
    state_->invalidated = true;
    state_->snapshot.clear();
    state_->issuedTokens.clear();
}

bool FileProviderEnumerator::isInvalidated() const {
    std::lock_guard lock(state_->mutex);
    return state_->invalidated;
}

}  // namespace quarn::platform
