#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fileprovider/instance_nonce_watcher.hpp"
#include "fileprovider/xpc_bridge_host.hpp"
#include "platform/fileprovider/file_provider_domain.hpp"
#include "platform/xpc/xpc_current_connection.hpp"
#include "runtime/asio.hpp"
#include "runtime/timer.hpp"

namespace quarn::common {
class QuarnService;
class SyncLogManager;
}  // namespace quarn::common

namespace quarn::platform {
struct Environment;
}

namespace quarn::platform::xpc {
class XPCConnection;
class XPCExportedObject;
}  // namespace quarn::platform::xpc

namespace quarn::runtime {
class MainLoop;
class Pool;
class WallClock;
}  // namespace quarn::runtime

namespace quarn {

class ExtensionService;
class ExtensionServiceManager;
class ExtensionServiceSource;
class XPCBridge;

// Keeps one XPC connection from the application to the extension instance of every managed File Provider
// domain. It exports the one XPCBridge on each connection, counts a connection only after the extension
// answered the handshake ping within two seconds, and supervises the connections: a dropped connection has
// its transfers cancelled; an interrupted one (the instance exited) also has its sync-log rows in progress
// cancelled and waits for the next instance to publish its nonce; an invalidated one is dialled again after
// half a second, longer after each dial that failed again, and only while its domain is managed; a 120-second
// check on the main loop drops stale or dead connections and dials the managed domains whose extension
// published a new instance nonce. It carries console notifications to the connections of that console and
// transfer progress to all of them.
//
// Threads: bound to none. Dials, redials and the reconnect check run as tasks on the pool; the connection
// handlers run on the connections' strands, the watcher's callbacks on its thread, console notifications
// where the console client delivers them. They meet only in the tables under `connectionsLock`, which is
// never held across a suspension or an XPC exchange; the bridge's orphan cancel runs before it is taken, and
// only the log's console registry (innermost, it never calls back) is consulted while it is held.
//
// Connections are told apart by their serial ids, never by address: a late handler of an old connection
// never removes or replaces a newer connection of its domain.
//
// A dial owns its connection until the commit: the connection's handlers, when it ends before then, only
// cancel its transfers and leave the rest to the dial. The commit refuses a connection that has ended (the
// extension exited or the connection was invalidated after the handshake ping), so that a dead connection
// never counts as connected. A dial that does not commit its connection (failed ping, ended connection,
// domain no longer managed) invalidates it, cancels the sync-log rows an exited extension left in progress,
// and, while the domain is managed, schedules the redial with the same growing delay as an invalidation
// (also when the extension exited: its next instance may have announced itself while the dial was under
// way). The handlers of an uncommitted connection never redial, so each connection leads to one redial.
//
// Ownership: made with create() and owned by a shared_ptr; every callback it hands out holds it weakly. The
// destructor is its teardown: the console-event handler is removed, the timer stopped and every connection
// invalidated.
class FileProviderConnectionManager final
    : public XPCBridgeHost,
      public std::enable_shared_from_this<FileProviderConnectionManager> {
    struct Passkey {};

  public:
    using ShareLinkHook = XPCBridgeHost::ShareLinkHook;
    using LowStorageHook = XPCBridgeHost::LowStorageHook;
    using LockedQuarnHook = XPCBridgeHost::LockedQuarnHook;
    using FolderLoadingHook = std::function<void(const std::string& consoleId, bool loading)>;
    using Connection = std::shared_ptr<platform::xpc::XPCConnection>;
    using ConnectionId = platform::xpc::XPCConnectionId;
    using Domain = platform::FileProviderDomain;

    static constexpr std::string_view kEventClientId = "connection-manager";
    static constexpr int kServiceLookupAttempts = 7;
    static constexpr std::chrono::milliseconds kServiceLookupPause{500};
    static constexpr std::chrono::milliseconds kPingDeadline{2000};
    // An invalidated connection's domain is dialled again after kRedialDelay; each further invalidation
    // before a dial commits doubles the delay, up to kMaxRedialDelay.
    static constexpr std::chrono::milliseconds kRedialDelay{500};
    static constexpr std::chrono::seconds kMaxRedialDelay{60};
    static constexpr std::chrono::seconds kReconnectInterval{120};

    // What the manager reaches the extensions through.
    struct Dependencies {
        std::shared_ptr<ExtensionServiceSource> extensions;
        // The sync log whose rows an exited extension left in progress are cancelled.
        std::shared_ptr<common::SyncLogManager> syncLog;
        // Where the extensions' instance nonces are announced and read; none: the watcher of the
        // environment's shared defaults.
        std::unique_ptr<InstanceNonceWatcher> instanceWatcher;
    };

    // The manager of the application: tasks, ping deadlines and redial pauses on the environment's pool, the
    // reconnect timer on its main loop, nonces read from its shared defaults, the service name of its
    // settings. Registers the console-event handler "connection-manager" with `service`.
    static std::shared_ptr<FileProviderConnectionManager> create(
        std::shared_ptr<common::QuarnService> service, const platform::Environment& environment,
        Dependencies dependencies);

    FileProviderConnectionManager(Passkey, std::shared_ptr<common::QuarnService> service,
                                  const platform::Environment& environment, Dependencies dependencies);
    // A manager without the File Provider system and the runtime, for a controller that reaches no
    // extension: it keeps the managed domains, finds no manager for any domain (every dial ends with the
    // error line of that case), starts no timer and registers no console-event handler.
    explicit FileProviderConnectionManager(std::shared_ptr<common::QuarnService> service);
    ~FileProviderConnectionManager() override;

    FileProviderConnectionManager(const FileProviderConnectionManager&) = delete;
    FileProviderConnectionManager& operator=(const FileProviderConnectionManager&) = delete;

    // Hooks the extension's requests reach the application through; set once at start, before any dial.
    ShareLinkHook showShareLinkWindow;
    LowStorageHook notifyLowLocalStorage;
    FolderLoadingHook folderLoadingDidChange;
    LockedQuarnHook notifyLockedQuarnOpen;

    const std::shared_ptr<common::QuarnService>& service() const { return service_; }
    // The one bridge exported on every connection; null for a manager without the runtime.
    const std::shared_ptr<XPCBridge>& bridge() const { return server; }

    // Dials the domain's extension: service lookup (7 attempts 500 ms apart), connection, handshake ping,
    // commit. Suspends until the dial has ended; never throws. The dial runs as a task of its own on the
    // pool, so a cancelled caller does not cut it short.
    asio::awaitable<void> connectToDomain(Domain domain);

    // The managed domains; replaced after every connection pass. Drops the connections of domains no longer
    // listed and watches the instance nonces of the listed ones.
    void setManagedDomains(std::vector<Domain> domains);
    std::vector<Domain> managedDomains() const;
    void addManagedDomain(const Domain& domain);
    // Forgets the domain and drops its extension connection.
    void removeManagedDomain(const std::string& domainId);
    // (Re)starts the periodic check of the extension connections: every 120 s on the main loop in its
    // default mode, each tick a task on the pool. Call on the main thread.
    void startReconnectTimer();

    // The supervision steps, as the connection handlers, the watcher and the timer call them.
    void handleDisconnect(const std::string& domainId, const Domain& domain, Connection connection,
                          ConnectionId connectionId, bool interrupted);
    void handleInstanceAnnounce(const std::string& nonce, const std::string& domainId, const Domain& domain);
    asio::awaitable<void> reconnectCheck();
    // Stops the timer, forgets every domain and drops every connection: the teardown's step, which alone
    // calls it (the timer is not guarded against startReconnectTimer).
    void invalidateAll();

    // The messages to the extensions.
    void forwardNotification(const std::string& consoleId, const std::string& messageType,
                             const std::string& eventType, const std::string& payloadJson);
    void broadcastProgress(const std::string& operationId, std::uint64_t current,
                           std::uint64_t total) override;

    // Dialling steps. fetchFileProviderService makes up to `attempts` lookups (at least one) `pause` apart
    // and answers the service, null when none answered, or throws the last attempt's error.
    asio::awaitable<std::shared_ptr<ExtensionService>> fetchFileProviderService(
        std::shared_ptr<ExtensionServiceManager> manager, std::string displayName, std::string logConsoleId,
        int attempts, std::chrono::milliseconds pause);
    // True when the extension answered the ping with true within kPingDeadline (on the pool's timers);
    // false on a false answer, the proxy's error handler or the deadline, whichever comes first.
    asio::awaitable<bool> pingConnection(Connection connection);
    static bool containsKnownDomain(const std::vector<Domain>& domains, const Domain& domain);

    // XPCBridgeHost
    ShareLinkHook showShareLinkWindowHook() const override { return showShareLinkWindow; }
    LowStorageHook notifyLowLocalStorageHook() const override { return notifyLowLocalStorage; }
    LockedQuarnHook notifyLockedQuarnOpenHook() const override { return notifyLockedQuarnOpen; }

    // What the tables hold for one domain.
    struct DomainState {
        bool managed = false;
        bool connecting = false;
        std::optional<ConnectionId> connection;
        std::optional<std::string> connectionNonce;
        std::optional<std::string> lastConnectedNonce;

        bool operator==(const DomainState&) const = default;
    };
    DomainState domainState(const std::string& domainId) const;

  private:
    // What a manager made by create() runs on.
    struct Runtime;
    // How a dial's connection fared at the commit.
    enum class CommitOutcome { committed, unmanaged, ended };
    // A connection a dial made and has not committed: whether its invalidation handler (the last of its
    // handlers to run) has run, and whether its dial has given it up. The later of the two forgets it.
    struct Handshake {
        bool invalidated = false;
        bool givenUp = false;
    };

    static asio::awaitable<void> dialTask(std::shared_ptr<FileProviderConnectionManager> self, Domain domain);
    static asio::awaitable<void> dialWhileAlive(std::weak_ptr<FileProviderConnectionManager> weakSelf,
                                                Domain domain, runtime::Duration delay,
                                                bool onlyWhileManaged);
    static asio::awaitable<void> checkWhileAlive(std::weak_ptr<FileProviderConnectionManager> weakSelf);

    void attach();
    // Step 1 of a dial: false when it is skipped.
    bool beginDial(const Domain& domain, const std::string& logConsoleId);
    asio::awaitable<void> dial(Domain domain);
    asio::awaitable<void> dialSteps(Domain domain, std::string logConsoleId);
    void setUpConnection(const Connection& connection, const Domain& domain, const std::string& logConsoleId);
    CommitOutcome commit(const Domain& domain, const Connection& connection,
                         const std::optional<std::string>& nonce);
    // The dial ends without committing `connection`: see the class comment.
    void giveUp(const Domain& domain, const Connection& connection, bool redial,
                const std::string& logConsoleId);
    void cancelRowsLeftInProgress(const Domain& domain, const std::string& logConsoleId);
    // Counts one more invalidation of the domain and answers how long its redial waits. Under
    // connectionsLock.
    runtime::Duration nextRedialDelayLocked(const std::string& domainId);
    void endDial(const std::string& domainId);
    void spawnDial(Domain domain, runtime::Duration delay, bool onlyWhileManaged);
    void watchDomain(const Domain& domain);
    bool isManaged(const Domain& domain) const;
    std::optional<std::string> publishedNonce(const std::string& domainId) const;
    static std::string logConsoleId(const std::string& domainId);

    const std::shared_ptr<common::QuarnService> service_;
    const std::shared_ptr<XPCBridge> server;
    const std::shared_ptr<platform::xpc::XPCExportedObject> exportedServer;

    mutable std::mutex connectionsLock;
    std::map<std::string, Connection> activeConnections;
    std::set<std::string> connectingDomains;
    std::vector<Domain> knownDomains;
    std::map<std::string, std::string> connectionNonces;
    std::map<std::string, std::string> lastConnectedNonces;
    // Invalidations since the domain's last commit: how long its next redial waits.
    std::map<std::string, int> redialAttempts;
    std::map<ConnectionId, Handshake> handshakes;

    const std::unique_ptr<InstanceNonceWatcher> instanceWatcher;
    runtime::Timer reconnectTimer;
    const std::unique_ptr<const Runtime> runtimeContext;
};

}  // namespace quarn
