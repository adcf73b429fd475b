/*
 * Carries out calls on one domain along two paths. The coroutine calls go through begin(), which
 * records them, lets the faults fail or hold them and checks the registration before their own
 * work starts. Evictions are recorded, counted and queued, then run on pool threads and answer
 * through a completion; their table changes reach the file later, in one delayed flush. Queued
 * work shares an EvictionContext and does not refer to the manager itself. The mutex guards just
 * the disconnection state, while the count of open evictions is atomic.
 */
#include "platform/fileprovider/file_provider_manager.hpp"

#include <chrono>
#include <utility>

#include "platform/fileprovider/domain_registry.hpp"
#include "platform/fileprovider/extension_process_supervisor.hpp"
#include "platform/fileprovider/extension_socket_path.hpp"
#include "platform/fileprovider/file_provider_enumerator.hpp"
#include "platform/fileprovider/file_provider_faults.hpp"
#include "platform/fileprovider/file_provider_service.hpp"
#include "platform/fileprovider/item_copy.hpp"
#include "platform/fileprovider/item_table.hpp"
#include "platform/fileprovider/pool_work_queue.hpp"
#include "platform/foundation/errno_text.hpp"
#include "runtime/pool.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::platform {

std::string_view containerItemIdentifier(FileProviderContainer container) {
    switch (container) {
        case FileProviderContainer::workingSet:
            return kWorkingSetContainerItemIdentifier;
        case FileProviderContainer::rootContainer:
            return kRootContainerItemIdentifier;
    }
    // Reached only by a value outside the two enumerators, which is treated as the root container.
    return kRootContainerItemIdentifier;
}

namespace {

// How many pool threads evict the copies of one domain at once.
constexpr std::size_t kEvictionWorkers = 2;

}  // namespace

// What every eviction of one manager uses; shared by the manager and the evictions under way.
struct EvictionContext {
    // Weak, so that waiting evictions do not keep the faults alive; evictFromQueue answers with an
    // error when they have gone.
    std::weak_ptr<FileProviderFaults> faults;
    std::shared_ptr<DomainRegistry> registry;
    std::string domainId;
    std::shared_ptr<ItemTable> table;
    // Runs the work that bypasses the queue: evictions released from a stall, and table flushes.
    asio::any_io_executor pool;
    runtime::TimerRef timers;
    // Raised before an eviction is queued and lowered just before its completion runs, so a
    // completion that reads the count does not find itself in it.
    std::atomic<std::size_t> outstanding{0};
    // The evictions asked, run in that order by at most kEvictionWorkers steps of the pool.
    PoolWorkQueue queue;

    // Members are initialised in the order of their declaration, so `pool` copies the executor
    // before `queue`, declared last, moves it away. Declaring `queue` ahead of `pool` would leave
    // `pool` with a moved-from executor.
    EvictionContext(std::weak_ptr<FileProviderFaults> f, std::shared_ptr<DomainRegistry> r, std::string d,
                    std::shared_ptr<ItemTable> t, asio::any_io_executor p, runtime::TimerRef timerRef)
        : faults(std::move(f)),
          registry(std::move(r)),
          domainId(std::move(d)),
          table(std::move(t)),
          pool(p),
          timers(std::move(timerRef)),
          queue(std::move(p), kEvictionWorkers) {}
};

namespace {

std::string quoted(const std::string& name) {
    return "\"" + name + "\"";
}

// For an item that exists but whose copy is not released; an unknown item or an unknown folder
// gets noSuchItem instead.
FileProviderError evictionRefused(const std::string& description) {
    return makeCocoaError(CocoaErrorCode::fileWriteUnknown, description);
}

// How long evictions gather before the table file is written with all of them.
constexpr auto kEvictionWriteDelay = std::chrono::milliseconds(500);

// The eviction itself, on a pool thread: checks the item, removes its copy through the safe walk and marks
// it evicted in the table, whose file a flush on the pool then writes with whatever else waits. Answers
// whether the eviction is the first to wait for the table file to be written.
bool evictCopy(ItemTable& table, DomainRegistry& registry, const std::string& domainId,
               const std::string& identifier) {
    // The item and its path components come from one lookup. The components may be absent although
    // the item was found, which is tested further down.
    const auto placed = table.placedItem(identifier);
    if (!placed) {
        throw makeFileProviderError(FileProviderErrorCode::noSuchItem,
                                    "There is no item with this identifier.");
    }
    const auto& item = placed->item;
    if (item.conformsToFolder()) {
        throw evictionRefused(quoted(item.filename) + " is a folder: only a file's copy can be released.");
    }
    // Tested before `materialized`, so a pending item is refused even when the table lists no copy
    // of it.
    if (item.pending) {
        throw evictionRefused(quoted(item.filename) +
                              " has changes that are not synced yet: its copy is kept.");
    }
    // Nothing to remove and nothing to write: false lets the eviction succeed without scheduling a
    // flush.
    if (!item.materialized) {
        return false;
    }
    // The path is needed only from here on, so an item without a copy succeeds even if its folder
    // is unknown.
    const auto& components = placed->components;
    if (!components) {
        throw makeFileProviderError(FileProviderErrorCode::noSuchItem,
                                    "The folder of " + quoted(item.filename) + " is not known.");
    }
    const ItemCopyPlace place{registry.rootFolder(domainId), *components};
    // The size and time recorded at the last sync go along, so that the comparison with the file
    // belongs to the removal rather than to a separate earlier step.
    const auto check = removeItemCopy(place, item.syncedSize, item.syncedModificationNanoseconds);
    switch (check.state) {
        // A copy that was already gone is handled like one just removed, so the table stops
        // listing it as present.
        case ItemCopyState::synced:
        case ItemCopyState::missing:
            break;
        case ItemCopyState::edited:
            throw evictionRefused("The copy of " + quoted(item.filename) +
                                  " changed since it was last synced: it is kept.");
        case ItemCopyState::notRegularFile:
            throw evictionRefused("Something other than a regular file is at the place of " +
                                  quoted(item.filename) + " or on its way: nothing was removed.");
        case ItemCopyState::unreadable:
            throw evictionRefused("The copy of " + quoted(item.filename) +
                                  " cannot be reached: " + errnoText(check.errorNumber));
    }
    // Marked only after the removal has succeeded: each refusal above throws first and leaves the
    // item materialized in the table.
    return table.markEvicted(identifier);
}

// Evictions marked at 0, 100 and 300 ms share one flush, posted at 500 ms, because evictCopy
// answers true just for the first. The callbacks hold the table and the executor rather than the
// context, so the write does not depend on the manager still being there. The timer callback
// merely posts, which keeps file writing off the thread that fires timers.
void scheduleTableFlush(EvictionContext& context) {
    context.timers.scheduleAfter(kEvictionWriteDelay, [table = context.table, pool = context.pool] {
        asio::post(pool, [table] { table->flush(); });
    });
}

// Runs the eviction that the faults let go on, then answers it.
void finishEviction(EvictionContext& context, const std::string& identifier,
                    FileProviderManager::EvictCompletion& completion) {
    // Whatever is thrown below is kept here and handed to the completion; a null pointer means
    // success.
    std::exception_ptr error;
    try {
        // Checked when the eviction runs, not when it was asked: the domain may have left the
        // registry while the job waited in the queue or in a stall.
        if (!context.registry->contains(context.domainId)) {
            throw makeFileProviderError(FileProviderErrorCode::noSuchDomain,
                                        "The domain \"" + context.domainId + "\" is not registered.");
        }
        if (evictCopy(*context.table, *context.registry, context.domainId, identifier)) {
            // The table file follows in batches: a moment after the first eviction that waits for it.
            scheduleTableFlush(context);
        }
    } catch (...) {
        error = std::current_exception();
    }
    context.outstanding.fetch_sub(1);
    completion(error);
}

// Ends an eviction that does not get as far as the table. Each eviction must end in exactly one
// call of this or of finishEviction; otherwise the count drifts or the completion is lost or
// repeated.
void answerEviction(EvictionContext& context, FileProviderManager::EvictCompletion& completion,
                    std::exception_ptr error) {
    context.outstanding.fetch_sub(1);
    completion(std::move(error));
}

// One eviction as a job of the eviction queue, on a pool thread.
void evictFromQueue(const std::shared_ptr<EvictionContext>& context, std::string identifier,
                    FileProviderManager::EvictCompletion completion) {
    // The local pointer keeps the faults alive until this function returns.
    const auto faults = context->faults.lock();
    if (!faults) {
        answerEviction(*context, completion,
                       std::make_exception_ptr(makeFileProviderError(FileProviderErrorCode::noSuchDomain,
                                                                     "The File Provider system has gone.")));
        return;
    }
    auto verdict = faults->verdictFor(FileProviderOperation::evictItem, context->domainId);
    // An error takes precedence over a stall, and finishEviction is reached directly only when the
    // verdict holds neither.
    if (verdict.error) {
        answerEviction(*context, completion, std::make_exception_ptr(std::move(*verdict.error)));
    } else if (verdict.stalled) {
        // Waiting from here on, so that a release that comes before this job's thread moves on reaches it;
        // released, the eviction goes on as a step of its own on the pool, so that the others go on
        // meanwhile.
        auto goOn = [context, identifier = std::move(identifier),
                     completion = std::move(completion)](std::exception_ptr error) mutable {
            // Posting keeps the eviction off the thread that releases the stall. The work then
            // runs outside the queue, so it does not count towards kEvictionWorkers and may finish
            // after evictions that were asked later. The captures are moved onwards, so this
            // callback serves a single call.
            asio::post(context->pool,
                       [context, identifier = std::move(identifier), completion = std::move(completion),
                        error = std::move(error)]() mutable {
                           // A stall can also end with an error, which is then the eviction's
                           // answer; the item and its copy are not touched.
                           if (error) {
                               answerEviction(*context, completion, std::move(error));
                           } else {
                               finishEviction(*context, identifier, completion);
                           }
                       });
        };
        faults->waitWhileStalled(FileProviderOperation::evictItem, std::move(goOn));
    } else {
        finishEviction(*context, identifier, completion);
    }
}

// Gives a function that looks the folder up when called, not now. It shares ownership of the
// registry, so an enumerator can use it without the manager.
FileProviderEnumerator::RootFolder rootFolderOf(std::shared_ptr<DomainRegistry> registry,
                                                std::string domainId) {
    return [registry = std::move(registry), domainId = std::move(domainId)] {
        return registry->rootFolder(domainId);
    };
}

}  // namespace

// The parameters are moved into the members first, so `evictions_` is built from the members and
// has to stay declared after them in the class. The pool is held by reference and must outlive the
// manager.
FileProviderManager::FileProviderManager(std::string domainIdentifier,
                                         std::shared_ptr<DomainRegistry> registry,
                                         std::shared_ptr<FileProviderFaults> faults,
                                         DomainExtensionAccess extension, DomainItemAccess items)
    : domainIdentifier_(std::move(domainIdentifier)),
      registry_(std::move(registry)),
      faults_(std::move(faults)),
      extension_(std::move(extension)),
      items_(std::move(items)),
      evictions_(std::make_shared<EvictionContext>(faults_, registry_, domainIdentifier_, items_.table,
                                                   extension_.pool.executor(),
                                                   extension_.pool.timers().ref())) {}

// Does not pass through begin(): making the enumerator neither waits for the faults nor checks the
// registration. The page size is read once here, so a later change affects only enumerators made
// afterwards.
std::shared_ptr<FileProviderEnumerator> FileProviderManager::enumeratorForMaterializedItems() {
    calls_.record(FileProviderCall{"enumeratorForMaterializedItems", {}});
    return std::make_shared<FileProviderEnumerator>(
        EnumeratedItems::materialized, domainIdentifier_, rootFolderOf(registry_, domainIdentifier_),
        items_.table, faults_, extension_.pool.executor(), items_.pageSize->load());
}

// Built like the enumerator of materialized items, over the same table; the selection value is
// what makes it list pending items.
std::shared_ptr<FileProviderEnumerator> FileProviderManager::enumeratorForPendingItems() {
    calls_.record(FileProviderCall{"enumeratorForPendingItems", {}});
    return std::make_shared<FileProviderEnumerator>(
        EnumeratedItems::pending, domainIdentifier_, rootFolderOf(registry_, domainIdentifier_), items_.table,
        faults_, extension_.pool.executor(), items_.pageSize->load());
}

void FileProviderManager::evictItemWithIdentifier(std::string itemIdentifier, EvictCompletion completion) {
    calls_.record(FileProviderCall{"evictItem", {itemIdentifier}});
    // Counted before the push, since a pool thread may answer the eviction before push returns;
    // the unsigned count would then wrap below zero.
    evictions_->outstanding.fetch_add(1);
    // The job shares ownership of the context, so the table, the registry and the counter last
    // until it has run, even if the manager goes first.
    evictions_->queue.push([context = evictions_, identifier = std::move(itemIdentifier),
                            completion = std::move(completion)]() mutable {
        evictFromQueue(context, std::move(identifier), std::move(completion));
    });
}

// Counts queued, running and stalled evictions alike. It is a snapshot that another thread may
// change at once.
std::size_t FileProviderManager::outstandingEvictions() const {
    return evictions_->outstanding.load();
}

// Records the call, then lets the test's faults act on it; the call's own work follows on the caller's
// executor. The callers build the argument lists before their co_await statement: g++ 12 rejects a braced
// list of strings inside one.
asio::awaitable<void> FileProviderManager::begin(FileProviderOperation operation,
                                                 std::vector<std::string> arguments) {
    // Recorded before the wait, so a call that is held or refused by the faults still shows up in
    // the log.
    calls_.record(FileProviderCall{std::string(operationName(operation)), std::move(arguments)});
    co_await faults_->admit(operation, domainIdentifier_);
    // Checked after the wait because the domain can leave the registry while the call is held.
    checkRegistered();
}

void FileProviderManager::checkRegistered() const {
    if (!registry_->contains(domainIdentifier_)) {
        throw makeFileProviderError(FileProviderErrorCode::noSuchDomain,
                                    "The domain \"" + domainIdentifier_ + "\" is not registered.");
    }
}

asio::awaitable<void> FileProviderManager::reconnect() {
    co_await begin(FileProviderOperation::reconnect, {});
    {
        // The inner block releases the mutex before the supervisor is called, so the supervisor's
        // work cannot block or deadlock on it.
        std::lock_guard lock(mutex_);
        disconnected_ = false;
    }
    // Without a supervisor the call still succeeds; the connection state has been changed by then.
    if (const auto supervisor = extension_.supervisor.lock()) {
        supervisor->domainConnected(domainIdentifier_);
    }
}

asio::awaitable<void> FileProviderManager::disconnect(std::string reason, DisconnectOptions options) {
    // `reason` is copied here because it is needed again after the wait, when it moves into the
    // stored state.
    std::vector<std::string> arguments{reason, options.temporary ? "temporary" : "none"};
    co_await begin(FileProviderOperation::disconnect, std::move(arguments));
    {
        // The three fields change under one lock, and only once begin() has succeeded: a call that
        // fails leaves the earlier state as it was.
        std::lock_guard lock(mutex_);
        disconnected_ = true;
        lastDisconnectReason_ = std::move(reason);
        lastDisconnectOptions_ = options;
    }
    if (const auto supervisor = extension_.supervisor.lock()) {
        supervisor->domainDisconnected(domainIdentifier_);
    }
}

asio::awaitable<void> FileProviderManager::signalEnumerator(FileProviderContainer container) {
    std::vector<std::string> arguments{std::string(containerItemIdentifier(container))};
    co_await begin(FileProviderOperation::signalEnumerator, std::move(arguments));
    // The signal is passed on whether or not the domain is marked disconnected.
    if (const auto supervisor = extension_.supervisor.lock()) {
        supervisor->signalEnumerator(domainIdentifier_, containerItemIdentifier(container));
    }
}

// Recording and the checks in begin() are the whole effect. The log gets the error's domain and
// its code as decimal text, without the description.
asio::awaitable<void> FileProviderManager::signalErrorResolved(FileProviderError error) {
    std::vector<std::string> arguments{error.domain(), std::to_string(error.code())};
    co_await begin(FileProviderOperation::signalErrorResolved, std::move(arguments));
}

// The identifier is not looked up in the table, so an unknown one succeeds. It can be moved into
// the arguments because nothing needs it after begin().
asio::awaitable<void> FileProviderManager::reimportItems(std::string itemIdentifier) {
    std::vector<std::string> arguments{std::move(itemIdentifier)};
    co_await begin(FileProviderOperation::reimportItems, std::move(arguments));
}

asio::awaitable<std::filesystem::path> FileProviderManager::userVisibleURL() {
    co_await begin(FileProviderOperation::userVisibleURL, {});
    // Asked only after begin(), so a call on an unregistered domain fails before the registry is
    // asked for a folder.
    co_return registry_->rootFolder(domainIdentifier_);
}

asio::awaitable<std::filesystem::path> FileProviderManager::userVisibleURL(std::string itemIdentifier) {
    std::vector<std::string> arguments{itemIdentifier};
    co_await begin(FileProviderOperation::userVisibleURL, std::move(arguments));
    auto path = registry_->rootFolder(domainIdentifier_);
    // The root container has no name and so no components; without this branch it would end in the
    // noSuchItem below.
    if (itemIdentifier == kRootContainerItemIdentifier) {
        co_return path;
    }
    // The table's names: each one a plain name (the table takes no other), so the path stays inside the
    // root folder.
    const auto components = items_.table ? items_.table->pathComponents(itemIdentifier) : std::nullopt;
    // A missing table, an unknown identifier and a broken chain of parents share one answer. An
    // empty list is refused as well, since it would pass off the root folder as the item's own
    // path.
    if (!components || components->empty()) {
        throw makeFileProviderError(FileProviderErrorCode::noSuchItem,
                                    "The item \"" + itemIdentifier + "\" does not exist.");
    }
    for (const auto& name : *components) {
        // Must come before the append: `/=` with a name that starts with '/' replaces the whole
        // path, and ".." would climb. With the names "Photos" and "a.jpg" the result is the root
        // folder followed by Photos/a.jpg.
        if (!isSafeItemName(name)) {
            throw makeFileProviderError(FileProviderErrorCode::noSuchItem,
                                        "The item \"" + itemIdentifier + "\" does not exist.");
        }
        path /= name;
    }
    co_return path;
}

asio::awaitable<void> FileProviderManager::waitForStabilization() {
    co_await begin(FileProviderOperation::waitForStabilization, {});
}

asio::awaitable<std::shared_ptr<FileProviderService>> FileProviderManager::getServiceWithName(
    std::string serviceName, std::string itemIdentifier) {
    std::vector<std::string> arguments{serviceName, itemIdentifier};
    co_await begin(FileProviderOperation::getServiceWithName, std::move(arguments));
    // A null service is an ordinary answer, not an error. The socket file is looked at last, for a
    // matching request only, and after the wait in begin(), so the answer reflects its state at
    // that moment.
    if (serviceName != extension_.serviceName || itemIdentifier != kRootContainerItemIdentifier ||
        !isSocketFile(extension_.socketPath)) {
        co_return nullptr;
    }
    co_return std::make_shared<FileProviderService>(std::move(serviceName), domainIdentifier_,
                                                    extension_.socketPath, extension_.pool, faults_);
}

// The flag is for callers to read: no other call of the manager changes its behaviour because of
// it.
bool FileProviderManager::isDisconnected() const {
    std::lock_guard lock(mutex_);
    return disconnected_;
}

// Returns a copy made under the lock, empty until the first disconnection. Reading the reason and
// then the options takes the lock twice, so another disconnect may fall between the two.
std::optional<std::string> FileProviderManager::lastDisconnectReason() const {
    std::lock_guard lock(mutex_);
    return lastDisconnectReason_;
}

std::optional<DisconnectOptions> FileProviderManager::lastDisconnectOptions() const {
    std::lock_guard lock(mutex_);
    return lastDisconnectOptions_;
}

}  // namespace quarn::platform
