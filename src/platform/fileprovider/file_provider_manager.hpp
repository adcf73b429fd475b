#pragma once

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileprovider/file_provider_call_log.hpp"
#include "platform/fileprovider/file_provider_error.hpp"
#include "platform/fileprovider/file_provider_operation.hpp"
#include "runtime/asio.hpp"

namespace quarn::runtime {
class Pool;
}

namespace quarn::platform {

class DomainRegistry;
class ExtensionProcessSupervisor;
class FileProviderFaults;
class FileProviderEnumerator;
class FileProviderService;
class ItemTable;
struct EvictionContext;

// How a manager reaches its domain's items: the table (shared by every manager of the domain), and how
// many items one page of its enumerators holds.
struct DomainItemAccess {
    std::shared_ptr<ItemTable> table;
    std::shared_ptr<const std::atomic<std::size_t>> pageSize;
};

// The containers whose enumerators can be signalled, and their item identifiers.
enum class FileProviderContainer { workingSet, rootContainer };
inline constexpr std::string_view kWorkingSetContainerItemIdentifier =
    "NSFileProviderWorkingSetContainerItemIdentifier";
inline constexpr std::string_view kRootContainerItemIdentifier = "NSFileProviderRootContainerItemIdentifier";
std::string_view containerItemIdentifier(FileProviderContainer container);

// Options of a disconnection: a temporary one is lifted by the system on its own (it pauses a domain while
// the application is away).
struct DisconnectOptions {
    bool temporary = false;

    bool operator==(const DisconnectOptions&) const = default;
};

// How a manager reaches its domain's extension: the service name the extension publishes, the socket it
// listens on, the pool its connections run on, and the supervisor of its process (empty when the system
// starts no extension processes).
struct DomainExtensionAccess {
    runtime::Pool& pool;
    std::string serviceName;
    std::filesystem::path socketPath;
    std::weak_ptr<ExtensionProcessSupervisor> supervisor;
};

// The File Provider manager of one registered domain, handed out by FileProviderSystem::managerForDomain.
//
// Every call is asynchronous: it completes exactly once, through the awaiting coroutine's executor and never
// inline, and fails with noSuchDomain once the domain has left the registry. Each call is recorded (name
// and arguments as text) when it starts, so that tests of the callers can check what was asked; the test's
// FileProviderFaults can make any call fail or stall. Safe from any thread: the manager's state is guarded
// by its one mutex, which is never held while a call completes.
//
// Items: the domain's item table (see ItemTable) lists what the extension recorded; the enumerators of
// materialized and pending items read it, and eviction removes an item's copy (see
// evictItemWithIdentifier). Their answers come on a pool thread, never inline.
class FileProviderManager {
  public:
    // Made by FileProviderSystem: one manager per registered domain, shared by every caller.
    FileProviderManager(std::string domainIdentifier, std::shared_ptr<DomainRegistry> registry,
                        std::shared_ptr<FileProviderFaults> faults, DomainExtensionAccess extension,
                        DomainItemAccess items);

    const std::string& domainIdentifier() const { return domainIdentifier_; }

    // Lifts a disconnection; the domain's extension process is started again. Recorded as reconnect().
    asio::awaitable<void> reconnect();
    // Pauses the domain with a reason the user is shown; its extension process is asked to end. Recorded as
    // disconnect(reason, "temporary" or "none").
    asio::awaitable<void> disconnect(std::string reason, DisconnectOptions options);
    // Asks the system to enumerate the container again: the signal goes to the domain's extension process
    // when one runs (the extension lists the container again); none runs, it is dropped, and the call still
    // succeeds. Recorded as signalEnumerator(item identifier).
    asio::awaitable<void> signalEnumerator(FileProviderContainer container);
    // Tells the system that the condition behind `error` is gone. Recorded as signalErrorResolved(error
    // domain, code).
    asio::awaitable<void> signalErrorResolved(FileProviderError error);
    // Asks the system to import the items below `itemIdentifier` again. Recorded as
    // reimportItems(item identifier).
    asio::awaitable<void> reimportItems(std::string itemIdentifier);
    // The path of the domain's root folder under <data dir>/domains/, created 0700 when missing. Recorded as
    // userVisibleURL().
    asio::awaitable<std::filesystem::path> userVisibleURL();
    // The path of an item in the user's view of the domain: the root folder for the root container's
    // identifier, else the item's place below it by the names of the item table (whether a copy is there or
    // not); an identifier the table does not hold, or whose chain of parents does not reach the root, fails
    // with noSuchItem. Recorded as userVisibleURL(item identifier).
    asio::awaitable<std::filesystem::path> userVisibleURL(std::string itemIdentifier);
    // Answers when the domain has nothing left to sync; the stand-in has nothing pending, so that is at once
    // unless a test stalls it. Recorded as waitForStabilization().
    asio::awaitable<void> waitForStabilization();

    // The service that the domain's extension publishes under `serviceName` for the item, or none: none
    // for another name than the extension's service name, for an item other than the root container, and
    // while the extension has not bound its socket (not started yet, or ended). Fails with noSuchDomain
    // once the domain has left the registry. Recorded as getServiceWithName(service name, item
    // identifier).
    asio::awaitable<std::shared_ptr<FileProviderService>> getServiceWithName(std::string serviceName,
                                                                             std::string itemIdentifier);

    // Enumerators of the items with a copy here, and of the items waiting to be synced (see
    // FileProviderEnumerator). Recorded as enumeratorForMaterializedItems() / enumeratorForPendingItems().
    std::shared_ptr<FileProviderEnumerator> enumeratorForMaterializedItems();
    std::shared_ptr<FileProviderEnumerator> enumeratorForPendingItems();

    // Removes the copy of a file item and keeps the item (no longer materialized); `completion` gets null on
    // success or the error, once, on a pool thread. An item already without a copy succeeds. Errors: an
    // unknown identifier (noSuchItem); a folder; a pending item, or a copy whose size or modification time
    // differs from the synced one (edited), whose copy stays; a symbolic link, folder or anything but a
    // regular file in the copy's place or on its way, which is left alone (the walk never follows a link,
    // so nothing outside the domain's root folder is touched); the domain no longer registered
    // (noSuchDomain). Each call is one evictItem fault operation. Evictions run in the order they were
    // asked, at most two at a time (one stalled by the faults waits apart and holds none of the two).
    // Recorded as evictItem(identifier).
    using EvictCompletion = std::function<void(std::exception_ptr)>;
    void evictItemWithIdentifier(std::string itemIdentifier, EvictCompletion completion);
    // Evictions asked and not answered yet.
    std::size_t outstandingEvictions() const;

    bool isDisconnected() const;
    // The reason and options of the last disconnection, kept after a reconnection.
    std::optional<std::string> lastDisconnectReason() const;
    std::optional<DisconnectOptions> lastDisconnectOptions() const;

    std::vector<FileProviderCall> calls() const { return calls_.calls(); }
    std::vector<FileProviderCall> callsNamed(const std::string& name) const {
        return calls_.callsNamed(name);
    }
    void clearCalls() { calls_.clear(); }

  private:
    asio::awaitable<void> begin(FileProviderOperation operation, std::vector<std::string> arguments);
    void checkRegistered() const;

    const std::string domainIdentifier_;
    const std::shared_ptr<DomainRegistry> registry_;
    const std::shared_ptr<FileProviderFaults> faults_;
    const DomainExtensionAccess extension_;
    const DomainItemAccess items_;
    FileProviderCallLog calls_;
    const std::shared_ptr<EvictionContext> evictions_;

    mutable std::mutex mutex_;
    bool disconnected_ = false;
    std::optional<std::string> lastDisconnectReason_;
    std::optional<DisconnectOptions> lastDisconnectOptions_;
};

}  // namespace quarn::platform
