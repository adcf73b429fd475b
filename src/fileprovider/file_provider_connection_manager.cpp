/*
 * Keeps one committed XPC connection per domain to its File Provider extension and sends
 * notifications and progress over it. A dial looks up the extension's service, sets the connection
 * up, pings it and commits it to the table of live connections. Disconnect handlers, announcements
 * of new extension instances and a repeating check take dead connections out and lead to new
 * dials. The tables are shared by callbacks and pool tasks under connectionsLock, which is never
 * held across a suspension. A manager must be attached after construction, which create() does,
 * before its callbacks can reach it.
 */
#include "fileprovider/file_provider_connection_manager.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/ipc/sdk_client_remote_proxy.hpp"
#include "common/ipc/sdk_service_export.hpp"
#include "common/ipc/xpc_interface_factory.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_service.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "fileprovider/extension_service_source.hpp"
#include "fileprovider/instance_nonce_watcher.hpp"
#include "fileprovider/localized_description.hpp"
#include "fileprovider/xpc_bridge.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/foundation/environment.hpp"
#include "platform/xpc/xpc_connection.hpp"
#include "runtime/continuation.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "runtime/wall_clock.hpp"

namespace quarn {
namespace {

using common::LogTag;
using common::LogText;
using common::QuarnLog;

// Returns a copy rather than a reference, so a value read under connectionsLock can be used after
// the lock is released.
std::optional<std::string> valueOf(const std::map<std::string, std::string>& map, const std::string& key) {
    const auto entry = map.find(key);
    return entry == map.end() ? std::nullopt : std::optional(entry->second);
}

}  // namespace

// What the manager takes from its environment and dependencies. The constructor that receives only
// a service makes none, so a null runtimeContext marks a manager that cannot dial, ping or run
// timers, and the methods test for it.
struct FileProviderConnectionManager::Runtime {
    // Moves the extensions and the sync log out of the caller's dependencies but leaves
    // instanceWatcher, which the manager's constructor takes itself.
    Runtime(const platform::Environment& environment, Dependencies& dependencies)
        : pool(environment.pool),
          mainLoop(environment.mainLoop),
          wallClock(environment.wallClock),
          serviceName(environment.settings.fileProviderServiceName),
          extensions(std::move(dependencies.extensions)),
          syncLog(std::move(dependencies.syncLog)) {}

    // The pool, the main loop and the wall clock are held by reference, so they must outlive the
    // manager.
    runtime::Pool& pool;
    runtime::MainLoop& mainLoop;
    const runtime::WallClock& wallClock;
    // A copy made at construction: a later change of the setting does not reach this manager.
    std::string serviceName;
    // May be null; a dial then finds no manager for its domain and ends with an error line.
    std::shared_ptr<ExtensionServiceSource> extensions;
    // May be null; cancelRowsLeftInProgress() then cancels nothing.
    std::shared_ptr<common::SyncLogManager> syncLog;
};

// ----- Construction and teardown

std::shared_ptr<FileProviderConnectionManager> FileProviderConnectionManager::create(
    std::shared_ptr<common::QuarnService> service, const platform::Environment& environment,
    Dependencies dependencies) {
    // Built in two steps because weak_from_this() yields an empty pointer inside the constructor.
    // The callbacks that attach() registers need a working one.
    auto manager = std::make_shared<FileProviderConnectionManager>(Passkey{}, std::move(service), environment,
                                                                   std::move(dependencies));
    manager->attach();
    return manager;
}

// The initialisers build on each other: server reads service_, and exportedServer reads server.
// Members are initialised in the order of their declaration, so the class must keep declaring them
// in that order.
FileProviderConnectionManager::FileProviderConnectionManager(Passkey,
                                                             std::shared_ptr<common::QuarnService> service,
                                                             const platform::Environment& environment,
                                                             Dependencies dependencies)
    : service_(std::move(service)),
      server(XPCBridge::create(service_, environment)),
      exportedServer(std::make_shared<common::SDKServiceExport>(server)),
      instanceWatcher(dependencies.instanceWatcher ? std::move(dependencies.instanceWatcher)
                                                   : InstanceNonceWatcher::forSharedDefaults(environment)),
      runtimeContext(std::make_unique<const Runtime>(environment, dependencies)) {}

// Without a runtime no event handler is registered. connectToDomain() still answers, but its dial
// ends at the missing domain manager.
FileProviderConnectionManager::FileProviderConnectionManager(std::shared_ptr<common::QuarnService> service)
    : service_(std::move(service)) {
    QuarnLog::info(LogTag::mainApp, "FileProviderConnectionManager: initialized");
}

void FileProviderConnectionManager::attach() {
    // The server and the callbacks get weak pointers, so none of them keeps the manager alive, and
    // a callback that comes after its end does nothing.
    const std::weak_ptr<FileProviderConnectionManager> weakSelf = weak_from_this();
    server->setConnectionManager(weakSelf);
    server->folderEnumerationMonitor().setOnFolderLoadingChange(
        [weakSelf](const std::string& consoleId, bool loading) {
            const auto self = weakSelf.lock();
            if (self && self->folderLoadingDidChange) {
                self->folderLoadingDidChange(consoleId, loading);
            }
        });
    service_->addEventHandler(std::string(kEventClientId),
                              [weakSelf](const std::string& consoleId, const std::string& messageType,
                                         const std::string& eventType, const std::string& payloadJson) {
                                  if (const auto self = weakSelf.lock()) {
                                      self->forwardNotification(consoleId, messageType, eventType,
                                                                payloadJson);
                                  }
                              });
    QuarnLog::info(LogTag::mainApp, "FileProviderConnectionManager: initialized");
}

FileProviderConnectionManager::~FileProviderConnectionManager() {
    // Only a manager with a runtime was attached, so only then is there a handler to take back,
    // under the id that attach() used.
    if (runtimeContext) {
        service_->removeEventHandler(std::string(kEventClientId));
    }
    // The weak pointers no longer lock at this point, so disconnect handlers set off by this call
    // write their log line and go no further; no redial starts from them.
    invalidateAll();
}

// ----- Dialling

asio::awaitable<void> FileProviderConnectionManager::connectToDomain(Domain domain) {
    // Without a pool the dial runs inside the caller's own coroutine.
    if (!runtimeContext) {
        co_await dial(std::move(domain));
        co_return;
    }
    // The dial is a task of its own, and the caller only waits for its end. A failed dial is
    // logged in dial() and not thrown to the caller, who must look at domainState() to learn the
    // outcome.
    const auto task =
        runtime::spawn(runtimeContext->pool.executor(), dialTask(shared_from_this(), std::move(domain)));
    co_await task.finished();
}

// A static coroutine that takes self by value: the pointer lives in the coroutine frame and holds
// the manager until the dial is over.
asio::awaitable<void> FileProviderConnectionManager::dialTask(
    std::shared_ptr<FileProviderConnectionManager> self, Domain domain) {
    co_await self->dial(std::move(domain));
}

// Only the weak pointer is held during the delay, so a planned redial does not prolong the
// manager's life. It is locked after the pause and then held for the whole dial.
asio::awaitable<void> FileProviderConnectionManager::dialWhileAlive(
    std::weak_ptr<FileProviderConnectionManager> weakSelf, Domain domain, runtime::Duration delay,
    bool onlyWhileManaged) {
    if (delay > runtime::Duration::zero()) {
        // A cancelled pause counts as finished.
        co_await runtime::sleepQuietly(delay);
    }
    const auto self = weakSelf.lock();
    // Tested after the delay, because the domain may have been taken off the managed list while
    // the task slept.
    if (!self || (onlyWhileManaged && !self->isManaged(domain))) {
        co_return;
    }
    co_await self->dial(std::move(domain));
}

// Returns at once. Several dials may be planned for one domain, for example by an announcement and
// by a lost connection; beginDial() lets one through and skips the others.
void FileProviderConnectionManager::spawnDial(Domain domain, runtime::Duration delay, bool onlyWhileManaged) {
    if (!runtimeContext) {
        return;
    }
    runtime::spawn(runtimeContext->pool.executor(),
                   dialWhileAlive(weak_from_this(), std::move(domain), delay, onlyWhileManaged));
}

asio::awaitable<void> FileProviderConnectionManager::dial(Domain domain) {
    const std::string logId = logConsoleId(domain.identifier);
    if (!beginDial(domain, logId)) {
        co_return;
    }
    std::exception_ptr failure;
    // Everything thrown is caught so that endDial() is reached on failure too. A mark left in
    // connectingDomains would make beginDial() skip each later dial of this domain as
    // "connecting".
    try {
        co_await dialSteps(domain, logId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        QuarnLog::error(LogTag::mainApp,
                        LogText::join("connectToDomain failed for ", domain.displayName, ": ",
                                      localizedDescription(failure)),
                        logId);
    }
    endDial(domain.identifier);
}

bool FileProviderConnectionManager::beginDial(const Domain& domain, const std::string& logId) {
    // The test and the insertion share one lock, so of two dials started at the same moment only
    // one goes on. The one that gets true must call endDial().
    std::lock_guard lock(connectionsLock);
    const char* skip = activeConnections.contains(domain.identifier)   ? "connected"
                       : connectingDomains.contains(domain.identifier) ? "connecting"
                                                                       : nullptr;
    if (skip != nullptr) {
        QuarnLog::info(LogTag::mainApp,
                       LogText::join("connectToDomain: skipping ", domain.displayName, " (", skip, ")"),
                       logId);
        return false;
    }
    connectingDomains.insert(domain.identifier);
    return true;
}

void FileProviderConnectionManager::endDial(const std::string& domainId) {
    std::lock_guard lock(connectionsLock);
    connectingDomains.erase(domainId);
}

// Steps 2 to 9 of a dial. A failed lookup or connection request is thrown to dial(), which logs it.
asio::awaitable<void> FileProviderConnectionManager::dialSteps(Domain domain, std::string logId) {
    // Refers to the domain parameter, which is taken by value and lives in the coroutine frame, so
    // the reference survives the suspensions below.
    const auto& name = domain.displayName;
    std::shared_ptr<ExtensionServiceManager> manager;
    if (runtimeContext && runtimeContext->extensions) {
        manager = runtimeContext->extensions->managerForDomain(domain);
    }
    // Nothing has been set up yet, so there is nothing to give up, and no redial is planned from
    // here.
    if (!manager) {
        QuarnLog::error(LogTag::mainApp, "No NSFileProviderManager for domain: " + name, logId);
        co_return;
    }

    const auto service =
        co_await fetchFileProviderService(manager, name, logId, kServiceLookupAttempts, kServiceLookupPause);
    // Null means that the last attempt found neither a service nor an error; a last attempt that
    // threw has already left this coroutine as an exception.
    if (!service) {
        QuarnLog::error(
            LogTag::mainApp,
            LogText::join("Service ", runtimeContext->serviceName, " not found for domain: ", name), logId);
        co_return;
    }

    const auto connection = co_await service->getFileProviderConnection();
    if (!connection) {
        throw std::runtime_error("The extension's service gave no connection.");
    }
    setUpConnection(connection, domain, logId);

    // From here until the commit the dial owns the connection (see the class comment).
    bool alive = false;
    try {
        alive = co_await pingConnection(connection);
    } catch (...) {
        // Gives the connection up before the error travels on to dial(), since otherwise its
        // handshake entry and the open connection would stay behind.
        giveUp(domain, connection, false, logId);
        throw;
    }
    if (!alive) {
        QuarnLog::error(LogTag::mainApp, "connectToDomain: handshake ping failed for domain: " + name, logId);
        // An extension that does not answer may still be starting, so the dial is repeated after a
        // growing delay.
        giveUp(domain, connection, true, logId);
        co_return;
    }

    // Read after the ping and stored at the commit. When this nonce is announced again,
    // handleInstanceAnnounce() finds it equal and leaves the connection alone.
    const auto nonce = publishedNonce(domain.identifier);
    switch (commit(domain, connection, nonce)) {
        case CommitOutcome::committed:
            QuarnLog::info(LogTag::mainApp, "Connected to FPE for domain: " + name, logId);
            break;
        case CommitOutcome::unmanaged:
            QuarnLog::info(
                LogTag::mainApp,
                "connectToDomain: domain unmanaged at commit; discarding new connection for " + name, logId);
            // No redial: the domain was taken off the managed list while the dial was under way.
            giveUp(domain, connection, false, logId);
            break;
        case CommitOutcome::ended:
            QuarnLog::warn(LogTag::mainApp,
                           "connectToDomain: the connection ended before its commit; dialling again: " + name,
                           logId);
            giveUp(domain, connection, true, logId);
            break;
    }
}

void FileProviderConnectionManager::setUpConnection(const Connection& connection, const Domain& domain,
                                                    const std::string& logId) {
    connection->setExportedInterface(common::XPCInterfaceFactory::serviceInterface());
    connection->setExportedObject(exportedServer);
    connection->setRemoteObjectInterface(common::XPCInterfaceFactory::clientInterface());

    // The handlers are stored in the connection itself, so a strong pointer to it would form a
    // cycle. As the weak one may have expired when a handler runs, the serial id is captured
    // beside it.
    const std::weak_ptr<FileProviderConnectionManager> weakSelf = weak_from_this();
    const std::weak_ptr<platform::xpc::XPCConnection> weakConnection = connection;
    const ConnectionId connectionId = connection->serialId();
    // The outer lambda captures by reference because it is used only here. The handler it returns
    // copies what it needs, as it outlives this function.
    const auto handlerFor = [&](bool interrupted) {
        return [weakSelf, weakConnection, connectionId, domain, logId, interrupted] {
            QuarnLog::warn(LogTag::mainApp,
                           LogText::join("FPE connection ", interrupted ? "interrupted" : "invalidated",
                                         " for domain: ", domain.displayName),
                           logId);
            if (const auto self = weakSelf.lock()) {
                self->handleDisconnect(domain.identifier, domain, weakConnection.lock(), connectionId,
                                       interrupted);
            }
        };
    };
    connection->setInvalidationHandler(handlerFor(false));
    connection->setInterruptionHandler(handlerFor(true));
    {
        // The handshake entry and both handlers are in place before resume(). A connection that
        // ends at once is then recognised as uncommitted; without the entry handleDisconnect()
        // would treat it as a lost live connection and plan a redial beside the running dial.
        std::lock_guard lock(connectionsLock);
        handshakes[connectionId] = Handshake{};
    }
    connection->resume();
}

// Turns a handshake into the domain's live connection, or says why it may not become one. On a
// refusal nothing is changed, and the caller must call giveUp().
FileProviderConnectionManager::CommitOutcome FileProviderConnectionManager::commit(
    const Domain& domain, const Connection& connection, const std::optional<std::string>& nonce) {
    Connection replaced;  // released after the lock
    std::lock_guard lock(connectionsLock);
    if (!containsKnownDomain(knownDomains, domain)) {
        return CommitOutcome::unmanaged;
    }
    // Checked under the lock that the handlers take: a connection that ends after this point finds itself
    // committed, and its handler removes it as it would any live connection.
    if (connection->isInterrupted() || connection->isInvalidated()) {
        return CommitOutcome::ended;
    }
    // Leaves the handshakes and enters activeConnections under the same lock, so a handler never
    // sees the connection in neither table.
    handshakes.erase(connection->serialId());
    const auto& id = domain.identifier;
    auto& slot = activeConnections[id];
    // A handler of the old connection that runs later finds another serial id under the domain and
    // is ignored as stale.
    if (slot) {
        slot->invalidate();
        replaced = std::move(slot);
    }
    slot = connection;
    // With no published nonce the old values are erased, not kept. reconnectCheck() then compares
    // nothing with nothing and goes on to the ping; once a nonce is published the two differ and
    // the connection is replaced.
    if (nonce) {
        connectionNonces[id] = *nonce;
        lastConnectedNonces[id] = *nonce;
    } else {
        connectionNonces.erase(id);
        lastConnectedNonces.erase(id);
    }
    // A success ends the backoff, so the next loss starts again from kRedialDelay.
    redialAttempts.erase(id);
    return CommitOutcome::committed;
}

// Ends a connection that dialSteps() set up but did not commit. With redial set, a new dial is
// planned as long as the domain is still managed.
void FileProviderConnectionManager::giveUp(const Domain& domain, const Connection& connection, bool redial,
                                           const std::string& logId) {
    std::optional<runtime::Duration> redialDelay;
    {
        std::lock_guard lock(connectionsLock);
        const auto handshake = handshakes.find(connection->serialId());
        if (handshake != handshakes.end()) {
            // The entry is removed by whichever comes second. If the invalidation handler has run,
            // it is erased here; otherwise givenUp tells the handler to erase it.
            if (handshake->second.invalidated) {
                handshakes.erase(handshake);
            } else {
                handshake->second.givenUp = true;
            }
        }
        // Decided under the lock that guards both the managed list and the attempt counter; the
        // dial itself is started after the lock is released.
        if (redial && containsKnownDomain(knownDomains, domain)) {
            redialDelay = nextRedialDelayLocked(domain.identifier);
        }
    }
    // Its invalidation handler, unless it has run already, forgets the handshake.
    connection->invalidate();
    if (server) {
        server->folderEnumerationMonitor().connectionLost(QuarnLog::consoleForDomain(domain.identifier));
    }
    // handleDisconnect() returns early for a handshake, before its own clean-up of the sync log,
    // so an interrupted handshake is cleaned up here.
    if (connection->isInterrupted()) {
        cancelRowsLeftInProgress(domain, logId);
    }
    // The delay also matters for order: the current dial keeps its mark in connectingDomains until
    // endDial(), and a dial started at once could be skipped because of it.
    if (redialDelay) {
        spawnDial(domain, *redialDelay, true);
    }
}

// The caller must hold connectionsLock. Each call counts as one more attempt, so it should be made
// once for each planned redial.
runtime::Duration FileProviderConnectionManager::nextRedialDelayLocked(const std::string& domainId) {
    const int attempt = ++redialAttempts[domainId];
    runtime::Duration delay = kRedialDelay;
    // The first attempt waits kRedialDelay, the second twice and the third four times that, up to
    // kMaxRedialDelay. The loop stops once the limit is reached, so a high attempt count cannot
    // overflow the delay.
    for (int doubling = 1; doubling < attempt && delay < kMaxRedialDelay; ++doubling) {
        delay *= 2;
    }
    return std::min<runtime::Duration>(delay, kMaxRedialDelay);
}

// Sync log rows that an extension left in progress have nobody to finish them once it has exited,
// so they are closed with the present time. Nothing is logged when there were none.
void FileProviderConnectionManager::cancelRowsLeftInProgress(const Domain& domain, const std::string& logId) {
    const int cancelled = runtimeContext && runtimeContext->syncLog
                              ? runtimeContext->syncLog->cancelOrphanedInProgress(
                                    domain.identifier, runtimeContext->wallClock.now())
                              : 0;
    if (cancelled > 0) {
        QuarnLog::warn(LogTag::mainApp,
                       LogText::join("Cancelled ", cancelled,
                                     " SyncLog row(s) left inProgress by the exited FPE for domain ",
                                     domain.displayName),
                       logId);
    }
}

asio::awaitable<std::shared_ptr<ExtensionService>> FileProviderConnectionManager::fetchFileProviderService(
    std::shared_ptr<ExtensionServiceManager> manager, std::string displayName, std::string logId,
    int attempts, std::chrono::milliseconds pause) {
    // A count of zero or less still makes one attempt. With three attempts there are two pauses,
    // as the last attempt returns or throws before the pause.
    const int count = std::max(attempts, 1);
    const std::string serviceName = runtimeContext ? runtimeContext->serviceName : std::string();
    const std::string item(platform::kRootContainerItemIdentifier);
    for (int attempt = 1; attempt <= count; ++attempt) {
        std::shared_ptr<ExtensionService> service;
        // The error is kept and handled below because a coroutine may not suspend inside a catch
        // block, and a retry has to pause.
        std::exception_ptr failure;
        try {
            service = co_await manager->getService(serviceName, item);
        } catch (...) {
            failure = std::current_exception();
        }
        if (service) {
            QuarnLog::info(LogTag::mainApp,
                           LogText::join("fetchFileProviderService(manager): got service for domain: ",
                                         displayName, " on attempt ", attempt),
                           logId);
            co_return service;
        }
        if (failure) {
            QuarnLog::warn(
                LogTag::mainApp,
                LogText::join("fetchFileProviderService(manager): attempt ", attempt,
                              " failed for domain: ", displayName, ": ", localizedDescription(failure)),
                logId);
            // Only the last attempt decides the result: earlier errors are logged and dropped. Two
            // errors followed by an empty answer give null, while two empty answers followed by an
            // error throw.
            if (attempt == count) {
                std::rethrow_exception(failure);
            }
        } else if (attempt == count) {
            QuarnLog::warn(
                LogTag::mainApp,
                LogText::join("fetchFileProviderService(manager): service ", serviceName,
                              " missing for domain: ", displayName, " after ", attempts, " attempts"),
                logId);
            co_return nullptr;
        }
        // A cancelled pause counts as finished: the next attempt follows.
        co_await runtime::sleepQuietly(pause);
    }
    co_return nullptr;
}

asio::awaitable<bool> FileProviderConnectionManager::pingConnection(Connection connection) {
    // A manager without a runtime has no timers for the deadline, so it reports the connection as
    // dead without asking.
    if (!runtimeContext || !connection) {
        co_return false;
    }
    runtime::TimerService& timers = runtimeContext->pool.timers();
    runtime::TimerService::TimerId deadline = 0;
    // The continuation resumes once: the reply, the proxy's error handler or the deadline, whichever comes
    // first; the others still run and find it resumed.
    const auto start = [connection, &timers, &deadline](runtime::Continuation<bool> resume) {
        const auto proxy = common::SDKClientRemoteProxy::forConnection(
            *connection, [resume](const platform::xpc::XPCError&) { resume.resume(false); });
        // Without a proxy no reply can come, so the answer is given here and no deadline is set.
        if (!proxy) {
            resume.resume(false);
            return;
        }
        proxy->ping([resume](bool alive) { resume.resume(alive); });
        // An extension that hangs may send neither a reply nor an error. Without the deadline the
        // dial would stay suspended and its domain would remain marked as connecting.
        deadline = timers.scheduleAfter(kPingDeadline, [resume] { resume.resume(false); });
    };
    const bool alive = co_await runtime::withContinuation<bool>(start);
    // Once decided, the deadline has nothing left to decide; taking it back only frees its timer early.
    timers.cancel(deadline);
    co_return alive;
}

bool FileProviderConnectionManager::containsKnownDomain(const std::vector<Domain>& domains,
                                                        const Domain& domain) {
    // Domains are compared by identifier alone, so one with a changed display name still counts as
    // known.
    return std::any_of(domains.begin(), domains.end(),
                       [&](const Domain& known) { return known.identifier == domain.identifier; });
}

// ----- Supervision

void FileProviderConnectionManager::handleDisconnect(const std::string& domainId, const Domain& domain,
                                                     Connection connection, ConnectionId connectionId,
                                                     bool interrupted) {
    // Sorts a connection's end into three cases: a handshake is left to its dial, a connection
    // that has been replaced is ignored, and anything else counts as lost. A loss by invalidation
    // leads to a timed redial, one by interruption to waiting for the next announcement.
    const std::string logId = logConsoleId(domainId);
    // By serial id, so that the transfers are cancelled also when the connection object is already gone.
    if (server) {
        server->cancelOrphanedTransfers(connectionId);
    }

    Connection removed;  // released after the lock
    std::optional<runtime::Duration> redialDelay;
    {
        std::lock_guard lock(connectionsLock);
        if (const auto handshake = handshakes.find(connectionId); handshake != handshakes.end()) {
            // Not committed: its dial refuses it at the commit, or has given it up already.
            if (!interrupted) {
                // An interrupted handshake keeps its entry, since its invalidation is still to
                // come and will need it.
                if (handshake->second.givenUp) {
                    handshakes.erase(handshake);
                } else {
                    handshake->second.invalidated = true;
                }
            }
            // giveUp() reports the loss and plans the redial for a handshake, so doing either here
            // would do it twice.
            return;
        }
        const auto live = activeConnections.find(domainId);
        // A missing entry is normal: reconnectCheck() takes a dead connection out of the table
        // before it invalidates it. The handler then arrives here and plans the redial.
        if (live != activeConnections.end()) {
            if (live->second->serialId() != connectionId) {
                QuarnLog::info(LogTag::mainApp,
                               "Ignoring stale disconnection for domain: " + domain.displayName +
                                   " (connection replaced)",
                               logId);
                return;
            }
            removed = std::move(live->second);
            activeConnections.erase(live);
        }
        // Connections dropped because their domain is no longer managed end here without a redial,
        // since knownDomains is updated before they are invalidated.
        if (!interrupted && containsKnownDomain(knownDomains, domain)) {
            redialDelay = nextRedialDelayLocked(domainId);
        }
    }

    if (server) {
        server->folderEnumerationMonitor().connectionLost(QuarnLog::consoleForDomain(domainId));
    }

    if (!interrupted) {
        if (redialDelay) {
            spawnDial(domain, *redialDelay, true);
        }
        return;
    }

    cancelRowsLeftInProgress(domain, logId);
    QuarnLog::info(LogTag::mainApp,
                   "FPE for domain " + domain.displayName +
                       " exited; dialling again when the next instance announces itself",
                   logId);
    // The handlers are cleared before the connection is invalidated. Otherwise this call would
    // come back as an invalidation and plan a timed redial beside the one that the next
    // announcement starts.
    if (connection) {
        connection->setInvalidationHandler({});
        connection->setInterruptionHandler({});
        connection->invalidate();
    }
}

void FileProviderConnectionManager::handleInstanceAnnounce(const std::string& nonce,
                                                           const std::string& domainId,
                                                           const Domain& domain) {
    const std::string logId = logConsoleId(domainId);
    Connection dropped;
    {
        std::lock_guard lock(connectionsLock);
        const auto live = activeConnections.find(domainId);
        if (live != activeConnections.end()) {
            // The same nonce means that the live connection already belongs to this instance. A
            // connection committed without a nonce has nothing stored, compares unequal and is
            // dropped.
            if (valueOf(connectionNonces, domainId) == nonce) {
                return;
            }
            dropped = std::move(live->second);
            activeConnections.erase(live);
            connectionNonces.erase(domainId);
        }
    }
    if (dropped) {
        QuarnLog::warn(LogTag::mainApp,
                       "FPE instance announced for " + domain.displayName +
                           " while connected to a previous one — dropping the stale connection",
                       logId);
        // Done after the lock is released, because the invalidation handler takes connectionsLock
        // itself.
        dropped->invalidate();
    }
    QuarnLog::info(LogTag::mainApp,
                   "FPE instance announced for " + domain.displayName + " (nonce " + nonce + ") — dialling",
                   logId);
    // Dials without asking whether the domain is still managed; commit() refuses it if it is not.
    spawnDial(domain, runtime::Duration::zero(), false);
}

void FileProviderConnectionManager::watchDomain(const Domain& domain) {
    if (!instanceWatcher) {
        return;
    }
    // The callback carries its own copy of the domain and a weak pointer, so the watcher may hold
    // it longer than the manager lives.
    const std::weak_ptr<FileProviderConnectionManager> weakSelf = weak_from_this();
    instanceWatcher->watch(domain.identifier, [weakSelf, domain](const std::string& nonce) {
        if (const auto self = weakSelf.lock()) {
            self->handleInstanceAnnounce(nonce, domain.identifier, domain);
        }
    });
}

// Replaces the whole list. Connections of domains that stay listed are kept, the others are
// dropped, and no dial is started from here: announcements and reconnectCheck() bring up new
// domains.
void FileProviderConnectionManager::setManagedDomains(std::vector<Domain> domains) {
    std::set<std::string> listed;
    for (const auto& domain : domains) {
        listed.insert(domain.identifier);
    }
    std::vector<Connection> dropped;
    std::vector<std::string> removed;
    {
        std::lock_guard lock(connectionsLock);
        for (auto live = activeConnections.begin(); live != activeConnections.end();) {
            if (listed.contains(live->first)) {
                ++live;
                continue;
            }
            // The nonce is erased first because the key belongs to the entry that is removed two
            // lines further on.
            connectionNonces.erase(live->first);
            dropped.push_back(std::move(live->second));
            live = activeConnections.erase(live);
        }
        // Compares with the old list, so this loop has to run before knownDomains is overwritten.
        for (const auto& known : knownDomains) {
            if (!listed.contains(known.identifier)) {
                removed.push_back(known.identifier);
                lastConnectedNonces.erase(known.identifier);
                redialAttempts.erase(known.identifier);
            }
        }
        knownDomains = domains;
    }
    // Invalidated after the lock is released, as the handlers take it, and after the new list is
    // stored, so that they find these domains unmanaged and plan no redial.
    for (const auto& connection : dropped) {
        connection->invalidate();
    }
    if (instanceWatcher) {
        for (const auto& id : removed) {
            instanceWatcher->unwatch(id);
        }
    }
    for (const auto& domain : domains) {
        watchDomain(domain);
    }
    QuarnLog::info(LogTag::mainApp, LogText::join("setManagedDomains: ", domains.size(),
                                                  " domain(s); dropped ", dropped.size(), " connection(s)"));
}

std::vector<FileProviderConnectionManager::Domain> FileProviderConnectionManager::managedDomains() const {
    // Returns a copy made under the lock; later changes to the list do not show in it.
    std::lock_guard lock(connectionsLock);
    return knownDomains;
}

void FileProviderConnectionManager::addManagedDomain(const Domain& domain) {
    {
        std::lock_guard lock(connectionsLock);
        // A domain whose identifier is already listed keeps its old entry, with the old display
        // name.
        if (!containsKnownDomain(knownDomains, domain)) {
            knownDomains.push_back(domain);
        }
    }
    watchDomain(domain);
}

void FileProviderConnectionManager::removeManagedDomain(const std::string& domainId) {
    Connection dropped;
    {
        std::lock_guard lock(connectionsLock);
        // A dial under way is not stopped here. It finds the domain missing at its commit and
        // discards its connection.
        std::erase_if(knownDomains, [&](const Domain& known) { return known.identifier == domainId; });
        if (const auto live = activeConnections.find(domainId); live != activeConnections.end()) {
            dropped = std::move(live->second);
            activeConnections.erase(live);
        }
        connectionNonces.erase(domainId);
        // Forgetting the last nonce lets reconnectCheck() dial again if the domain is added back
        // while the same instance is still published.
        lastConnectedNonces.erase(domainId);
        redialAttempts.erase(domainId);
    }
    if (instanceWatcher) {
        instanceWatcher->unwatch(domainId);
    }
    if (dropped) {
        dropped->invalidate();
    }
    QuarnLog::info(LogTag::mainApp, LogText::join("removeManagedDomain: ", domainId,
                                                  " (connection dropped: ", dropped != nullptr, ")"));
}

void FileProviderConnectionManager::startReconnectTimer() {
    if (!runtimeContext) {
        return;
    }
    // Stops the timer of an earlier call, so that calling this twice does not leave two checks
    // running.
    reconnectTimer.invalidate();
    const std::weak_ptr<FileProviderConnectionManager> weakSelf = weak_from_this();
    runtime::Pool& pool = runtimeContext->pool;
    reconnectTimer = runtime::Timer::onMainLoop(
        runtimeContext->mainLoop, kReconnectInterval, true, runtime::RunLoopModes::defaultMode,
        [weakSelf, &pool] { runtime::spawn(pool.executor(), checkWhileAlive(weakSelf)); });
    QuarnLog::info(LogTag::mainApp, "FileProviderConnectionManager: reconnect timer started");
}

asio::awaitable<void> FileProviderConnectionManager::checkWhileAlive(
    std::weak_ptr<FileProviderConnectionManager> weakSelf) {
    // The strong pointer is held for the whole check, which may suspend many times.
    const auto self = weakSelf.lock();
    if (!self) {
        co_return;
    }
    co_await self->reconnectCheck();
}

asio::awaitable<void> FileProviderConnectionManager::reconnectCheck() {
    // Works on copies because the lock cannot be held across the pings. The copied pointers keep
    // the connections alive, but the tables may change meanwhile, so they are looked at again
    // before each change.
    std::vector<Domain> known;
    std::map<std::string, Connection> live;
    std::map<std::string, std::string> nonces;
    {
        std::lock_guard lock(connectionsLock);
        known = knownDomains;
        live = activeConnections;
        nonces = connectionNonces;
    }
    QuarnLog::info(LogTag::mainApp,
                   LogText::join("Reconnect check: ", live.size(), " active, ", known.size(), " known"));

    for (const auto& [domainId, connection] : live) {
        const std::string logId = logConsoleId(domainId);
        const auto current = publishedNonce(domainId);
        const auto saved = valueOf(nonces, domainId);
        bool remove = false;
        // A different nonce shows that another instance has taken over, and no ping is needed.
        // Saved "a" and current "b" remove the connection; "a" and "a", or no nonce on both sides,
        // lead to the ping.
        if (current != saved) {
            QuarnLog::warn(LogTag::mainApp,
                           LogText::join("Reconnect: FPE instance changed for ", domainId, " (saved=", saved,
                                         " current=", current, "), removing stale connection"),
                           logId);
            remove = true;
        } else {
            const bool alive = co_await pingConnection(connection);
            QuarnLog::info(LogTag::mainApp,
                           LogText::join("Reconnect ping: domain ", domainId, " alive=", alive), logId);
            if (!alive) {
                QuarnLog::warn(LogTag::mainApp,
                               "Reconnect: ping failed for " + domainId + ", removing dead connection",
                               logId);
                remove = true;
            }
        }
        if (!remove) {
            continue;
        }
        {
            std::lock_guard lock(connectionsLock);
            const auto entry = activeConnections.find(domainId);
            // A new connection may have been committed for the domain during the ping. The serial
            // id makes sure that only the connection that was tested is taken out.
            if (entry != activeConnections.end() && entry->second->serialId() == connection->serialId()) {
                activeConnections.erase(entry);
                connectionNonces.erase(domainId);
            }
        }
        // Its handler finds no live entry and plans the redial if the domain is still managed.
        connection->invalidate();
    }

    // The published nonces are collected before the lock is taken, so the watcher is not called
    // while connectionsLock is held.
    std::map<std::string, std::string> published;
    for (const auto& domain : known) {
        if (auto nonce = publishedNonce(domain.identifier)) {
            published.emplace(domain.identifier, std::move(*nonce));
        }
    }
    std::vector<Domain> toDial;
    {
        std::lock_guard lock(connectionsLock);
        for (const auto& domain : known) {
            const auto& id = domain.identifier;
            const auto nonce = valueOf(published, id);
            if (activeConnections.contains(id) || connectingDomains.contains(id) || !nonce) {
                continue;
            }
            // Dials only for an instance that differs from the last one committed: last "a" and
            // published "b" dial, last "a" and published "a" do not. In the second case the redial
            // is left to handleDisconnect(), which applies the growing delay.
            if (valueOf(lastConnectedNonces, id) != nonce) {
                toDial.push_back(domain);
            }
        }
    }
    for (auto& domain : toDial) {
        // The dials run one after another. Each one passes beginDial() again, so a domain
        // connected or being dialled by then is skipped.
        co_await dial(std::move(domain));
    }
}

void FileProviderConnectionManager::invalidateAll() {
    reconnectTimer.invalidate();
    reconnectTimer = runtime::Timer();
    std::vector<Connection> taken;
    {
        std::lock_guard lock(connectionsLock);
        // The handshakes and connectingDomains are left alone because they belong to dials still
        // under way. Those dials find knownDomains empty at their commit and give their
        // connections up.
        for (auto& [id, connection] : activeConnections) {
            taken.push_back(std::move(connection));
        }
        activeConnections.clear();
        knownDomains.clear();
        connectionNonces.clear();
        lastConnectedNonces.clear();
        redialAttempts.clear();
    }
    if (instanceWatcher) {
        instanceWatcher->unwatchAll();
    }
    // Comes after knownDomains is cleared, so that the invalidation handlers plan no redials.
    for (const auto& connection : taken) {
        connection->invalidate();
    }
    QuarnLog::info(LogTag::mainApp, "FileProviderConnectionManager: all connections invalidated");
}

// ----- Messages to the extensions

void FileProviderConnectionManager::forwardNotification(const std::string& consoleId,
                                                        const std::string& messageType,
                                                        const std::string& eventType,
                                                        const std::string& payloadJson) {
    std::vector<Connection> targets;
    {
        std::lock_guard lock(connectionsLock);
        for (const auto& [domainId, connection] : activeConnections) {
            // The console is derived from the domain identifier; a domain that yields none matches
            // no notification. Several domains of one console each get the message.
            if (QuarnLog::consoleForDomain(domainId) == consoleId) {
                targets.push_back(connection);
            }
        }
    }
    // Notifications are not queued: with no live connection for the console this one is lost.
    if (targets.empty()) {
        QuarnLog::debug(LogTag::mainApp,
                        "No FPE connection for console — dropping " + messageType + "/" + eventType,
                        consoleId);
        return;
    }
    for (const auto& connection : targets) {
        // Sent after the lock is released. A connection may end in between, in which case the
        // proxy's error handler logs it and the remaining targets are still served.
        const auto proxy = common::SDKClientRemoteProxy::forConnection(
            *connection, [consoleId](const platform::xpc::XPCError& error) {
                QuarnLog::warn(LogTag::mainApp, "FPE broadcast proxy error: " + error.description, consoleId);
            });
        if (proxy) {
            proxy->quarnNotificationDidOccur(consoleId, messageType, eventType, payloadJson);
        }
    }
}

void FileProviderConnectionManager::broadcastProgress(const std::string& operationId, std::uint64_t current,
                                                      std::uint64_t total) {
    std::vector<Connection> targets;
    {
        std::lock_guard lock(connectionsLock);
        // Progress goes to the extensions of every console, as an operation id does not tell which
        // one it belongs to here.
        for (const auto& [domainId, connection] : activeConnections) {
            targets.push_back(connection);
        }
    }
    for (const auto& connection : targets) {
        // Errors are ignored without a log line; a lost connection is dealt with by its own
        // handlers.
        const auto proxy =
            common::SDKClientRemoteProxy::forConnection(*connection, [](const platform::xpc::XPCError&) {});
        if (proxy) {
            proxy->progressDidUpdate(operationId, current, total);
        }
    }
}

// ----- Lookups

FileProviderConnectionManager::DomainState FileProviderConnectionManager::domainState(
    const std::string& domainId) const {
    // One lock covers the whole snapshot, so its fields describe the same moment.
    std::lock_guard lock(connectionsLock);
    DomainState state;
    state.managed = std::any_of(knownDomains.begin(), knownDomains.end(),
                                [&](const Domain& known) { return known.identifier == domainId; });
    state.connecting = connectingDomains.contains(domainId);
    if (const auto live = activeConnections.find(domainId); live != activeConnections.end()) {
        state.connection = live->second->serialId();
    }
    state.connectionNonce = valueOf(connectionNonces, domainId);
    // May be set while connectionNonce is not: dropping a connection for a new instance erases
    // only the latter.
    state.lastConnectedNonce = valueOf(lastConnectedNonces, domainId);
    return state;
}

bool FileProviderConnectionManager::isManaged(const Domain& domain) const {
    // The answer may be out of date once the lock is released, which is why commit() makes the
    // same test under its own lock.
    std::lock_guard lock(connectionsLock);
    return containsKnownDomain(knownDomains, domain);
}

std::optional<std::string> FileProviderConnectionManager::publishedNonce(const std::string& domainId) const {
    // A manager without a watcher knows no nonces, so reconnectCheck() starts no dials for it.
    return instanceWatcher ? instanceWatcher->publishedNonce(domainId) : std::nullopt;
}

std::string FileProviderConnectionManager::logConsoleId(const std::string& domainId) {
    // Falls back to the domain identifier, so that a log line still names its domain when no
    // console can be derived from it.
    return QuarnLog::consoleForDomain(domainId).value_or(domainId);
}

}  // namespace quarn
