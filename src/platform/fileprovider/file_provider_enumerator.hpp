#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileprovider/file_provider_item.hpp"
#include "platform/fileprovider/file_provider_operation.hpp"
#include "runtime/asio.hpp"

namespace quarn::platform {

class FileProviderFaults;
class ItemTable;

// A page of an enumeration: one of the two initial pages, or a token that the enumerator gave.
using FileProviderPage = std::string;
inline constexpr std::string_view kInitialPageSortedByDate = "NSFileProviderInitialPageSortedByDate";
inline constexpr std::string_view kInitialPageSortedByName = "NSFileProviderInitialPageSortedByName";

// Receives one page of an enumeration: any number of didEnumerateItems batches, then exactly one of the two
// finishing calls. Called on a pool thread, never from inside enumerateItems().
class FileProviderEnumerationObserver {
  public:
    virtual ~FileProviderEnumerationObserver() = default;
    virtual void didEnumerateItems(std::vector<FileProviderItem> items) = 0;
    // The next page, or none when the enumeration has ended.
    virtual void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) = 0;
    virtual void finishEnumeratingWithError(std::exception_ptr error) = 0;
};

// What an enumerator lists.
enum class EnumeratedItems {
    materialized,  // items with a copy on this machine whose file (or folder) is there
    pending,       // items changed here and not yet synced
};

// An enumerator of one domain's materialized or pending items, handed out by FileProviderManager.
//
// The initial page (either sort) takes a fresh snapshot of the item table, sorted by last use, oldest
// first, then by identifier; that page and each following one deliver up to `pageSize` items of it, in
// batches, and finish with the token of the next page, or with none after the last. A token this
// enumerator did not give fails the page with pageExpired; so does every page asked after invalidate().
// Each page is one call of the fault operation enumerateMaterializedItems or enumeratePendingItems (a test
// may fail or stall it). The observer is held until its page finishes. Safe from any thread.
class FileProviderEnumerator {
  public:
    // `rootFolder` gives the domain's root folder, where the copies are looked for (it may throw: the page
    // then fails with that error).
    using RootFolder = std::function<std::filesystem::path()>;
    FileProviderEnumerator(EnumeratedItems kind, std::string domainId, RootFolder rootFolder,
                           std::shared_ptr<ItemTable> table, std::shared_ptr<FileProviderFaults> faults,
                           asio::any_io_executor pool, std::size_t pageSize);
    virtual ~FileProviderEnumerator();
    FileProviderEnumerator(const FileProviderEnumerator&) = delete;
    FileProviderEnumerator& operator=(const FileProviderEnumerator&) = delete;

    virtual void enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer,
                                FileProviderPage page);
    // Ends the enumerator: pages asked afterwards fail.
    virtual void invalidate();
    bool isInvalidated() const;

    // At most this many items per didEnumerateItems batch.
    static constexpr std::size_t kBatchSize = 64;

    struct State;

  protected:
    // For test doubles that answer pages themselves.
    FileProviderEnumerator();

  private:
    std::shared_ptr<State> state_;
};

// Runs FileProviderFaults::admitInPlace for one call made on the pool, holding the faults only until the call
// is caught or waits: a stalled call ends with ContinuationDroppedError when the faults go. Fails with
// noSuchDomain when the faults are gone already.
asio::awaitable<void> admission(const std::weak_ptr<FileProviderFaults>& faults,
                                FileProviderOperation operation, const std::string& domainId);

}  // namespace quarn::platform
