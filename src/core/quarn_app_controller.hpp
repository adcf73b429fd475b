#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/identity_app/orvex_console_credential.hpp"
#include "common/identity_app/ovx_notification_listener.hpp"
#include "common/identity_app/ovx_notification_sender.hpp"
#include "common/ipc/sdk_http_response.hpp"
#include "common/monitors/local_storage_monitor.hpp"
#include "common/monitors/storage_state_monitor.hpp"
#include "common/monitors/syncing_count_smoother.hpp"
#include "common/network/console_reachability_reporter.hpp"
#include "common/service/quarn_types.hpp"
#include "common/service/status_types.hpp"
#include "core/controller_context.hpp"
#include "core/controller_services.hpp"
#include "lan/lan_transport_manager.hpp"
#include "lan/lan_transport_status.hpp"
#include "platform/appkit/running_application.hpp"
#include "platform/fileprovider/file_provider_domain.hpp"
#include "platform/foundation/distributed_notification_center.hpp"
#include "platform/foundation/notification_center.hpp"
#include "runtime/asio.hpp"
#include "runtime/sequence_checker.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/wall_clock.hpp"
#include "status/quota_banner_texts.hpp"

namespace quarn::common {
class ClockSkewDetector;
class QuarnService;
class SyncLogManager;
struct SyncRevealTarget;
}  // namespace quarn::common

namespace quarn {

class FileProviderConnectionManager;
class LanTransportManager;
class ChangePollMonitor;
class PendingItemsMonitor;

// The application's connection state.
class ConnectionState {
  public:
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    struct Initializing {
        bool operator==(const Initializing&) const = default;
    };
    struct Connecting {
        bool operator==(const Connecting&) const = default;
    };
    struct Connected {
        bool operator==(const Connected&) const = default;
    };
    struct Disconnected {
        bool operator==(const Disconnected&) const = default;
    };

    static ConnectionState failed(std::string message) { return ConnectionState(Failed{std::move(message)}); }
    static ConnectionState initializing() { return ConnectionState(Initializing{}); }
    static ConnectionState connecting() { return ConnectionState(Connecting{}); }
    static ConnectionState connected() { return ConnectionState(Connected{}); }
    static ConnectionState disconnected() { return ConnectionState(Disconnected{}); }

    bool isFailed() const { return std::holds_alternative<Failed>(value_); }
    bool isConnected() const { return std::holds_alternative<Connected>(value_); }
    // "initializing", "connecting", "connected", "disconnected", or failed("message").
    std::string description() const;
    // The error text of a failed state; empty otherwise.
    std::string failureMessage() const {
        return isFailed() ? std::get<Failed>(value_).message : std::string();
    }

    // Two failed states are equal when their texts are.
    bool operator==(const ConnectionState&) const = default;

  private:
    using Value = std::variant<Failed, Initializing, Connecting, Connected, Disconnected>;
    explicit ConnectionState(Value value) : value_(std::move(value)) {}

    Value value_;
};

// Errors of the connection pass.
class QuarnAppError : public std::runtime_error {
  public:
    enum class Kind { noConsoles, noQuarnFeature, allConsolesFailed };

    explicit QuarnAppError(Kind kind) : std::runtime_error(errorDescription(kind)), kind_(kind) {}
    Kind kind() const { return kind_; }
    static std::string errorDescription(Kind kind);

  private:
    Kind kind_;
};

// The application's one controller: it starts the console client and the managers around it, keeps the
// state of the connection passes and acts on console events and on the identity app's requests. Owned by a
// shared_ptr so that the callbacks it installs can hold it weakly.
//
// Its state belongs to the main thread: every member runs there, from its first step to its end, after every
// co_await too. Code on another executor (a strand, the pool, the console client's threads) calls a member
// through runtime::runOn on the main loop's executor, never with a bare hop, which would last only until the
// member's first suspension. Debug builds check this in the members that are entered from elsewhere (a
// failed check aborts). The members that say so may be called from anywhere: connect() and
// lanDialURLLookup() take themselves to the main thread; handleConsoleEvent() and the other lookups touch no
// main-thread state.
class QuarnAppController : public std::enable_shared_from_this<QuarnAppController> {
  public:
    // A console's desktop on-demand-sync support.
    enum class DesktopSyncSupport { enabled, disabled, unsupported, noSwitch, unknown };

    // The quota banner last posted for one console: the keys it covered and, on the timer service's
    // monotonic clock, the end of its cooldown (before it, a banner whose keys these cover is not posted
    // again).
    struct QuotaBannerState {
        std::set<std::string> postedKeys;
        runtime::SteadyTime cooldownEnd;
    };

    using Callback = std::function<void()>;
    using TextCallback = std::function<void(const std::string&)>;
    using ShareLinkCallback = std::function<void(const std::string& consoleId, const std::string& fileId)>;

    explicit QuarnAppController(ControllerContext context);
    ~QuarnAppController();
    QuarnAppController(const QuarnAppController&) = delete;
    QuarnAppController& operator=(const QuarnAppController&) = delete;

    // Start-up and timers.
    void start();
    void setupOVXListener();
    void startConnectionTypeTimer();
    void startIdentityCheckTimer();

    // Exit: pauses every active domain (the group's children run on the main thread too), stops the change
    // feed and disconnects every console. The exit sequence on the pool calls it through runtime::runOn.
    asio::awaitable<void> pauseDomainsBeforeExit();

    // Connection pass. connect() may be called from any executor: the pass runs on the main thread, and the
    // caller resumes on its own executor.
    asio::awaitable<void> connect();
    void finishConnect();
    // Starts one main-thread re-read for each console whose LAN-auth re-read is pending and whose switch is
    // still unread, and empties the pending set.
    void rereadPendingAdminSwitches();
    // The console's root listing, retried twice 250 ms apart while the client says its sync API is not ready.
    asio::awaitable<common::SDKHTTPResponse> withSyncApiRetry(std::string consoleId);

    // Clock skew recovery.
    void handleClockSkewEvent(const std::string& consoleId);
    void reportClockSkew();
    void armClockFixWatcher();
    asio::awaitable<bool> checkClockSkewAfterConnectionFailure();
    void stopClockFixWatcher();
    // True when the watcher has nothing more to do.
    asio::awaitable<bool> clockFixCheck(std::string trigger);
    asio::awaitable<void> reimportAllDomains(std::string reason);

    // Console client lookups: they read the keychain afresh on every call, on the client's threads. The dial
    // URL lookup reads the controller's state on the main thread and asks the LAN transport manager on its
    // strand; its caller resumes on its own executor.
    std::optional<std::string> credentialTokenLookup(const std::string& consoleId) const;
    std::optional<common::LANUserToken> lanCredentialLookup(const std::string& consoleId) const;
    asio::awaitable<std::optional<std::string>> lanDialURLLookup(std::string consoleId) const;
    // The console's candidate LAN base URLs, in order and without duplicates: its direct URL, then the URL
    // of its credential's source.
    std::vector<std::string> candidateBaseURLs(const common::OrvexConsoleCredential& credential) const;
    // The console's direct URL when its id (before any ":") is 60 hexadecimal digits.
    std::optional<std::string> directBaseURL(const std::string& consoleId) const;
    static bool containsNonHex(std::string_view text);
    // Starts a main-thread task that runs `handler` with the text.
    void launchMainThreadHook(std::string text, std::function<asio::awaitable<void>(std::string)> handler);

    // Single instance and identity-app watchdog.
    void terminateIfAnotherInstanceIsRunning();
    void checkIdentityAppRunning();
    // Whether `applications` lists one whose bundle identifier is exactly `bundleIdentifier`.
    static bool isApplicationRunning(const std::vector<platform::RunningApplication>& applications,
                                     std::string_view bundleIdentifier);

    // On-demand sync switch. The reads never answer `unsupported`; the single read answers none when the
    // switch could not be read, and the read with retries throws only when its task is cancelled while it
    // waits.
    asio::awaitable<std::optional<DesktopSyncSupport>> readOnDemandSyncSwitchOnce(std::string consoleId);
    asio::awaitable<DesktopSyncSupport> readOnDemandSyncSwitch(std::string consoleId);
    // The LAN transport manager found the console's LAN credential working again.
    asio::awaitable<void> handleLanAuthRecovered(std::string consoleId);
    asio::awaitable<void> recheckOnDemandSyncAfterLanAuth(std::string consoleId);
    asio::awaitable<void> recheckOnDemandSyncAfterReconnect(std::string consoleId);
    asio::awaitable<void> handleDesktopSyncDisabledByAdmin(std::string consoleId);
    static std::string_view caseName(DesktopSyncSupport value);

    // Console events; called on the console client's thread.
    void handleConsoleEvent(const std::string& consoleId, const std::string& event);
    void reportConsoleLost(const std::string& consoleId);
    void reportConsoleRecovered(const std::string& consoleId);
    // Checks the console's storage 2 s after the last storage event of a burst.
    void scheduleStorageCheck(const std::string& consoleId, const std::string& name);
    // The console's entry of consoleToDomainMap, else the identifier of the first active domain that ends
    // with "_" and the console id (its "." and ":" turned into "_").
    std::optional<std::string> domainIdForConsole(const std::string& consoleId) const;

    // Domain registration.
    asio::awaitable<platform::FileProviderDomain> registerDomain(
        std::string identifier, std::string displayName,
        std::vector<platform::FileProviderDomain> existingDomains, std::set<std::string> existingIds);
    asio::awaitable<std::optional<platform::FileProviderDomain>> reconnectAndSignal(
        std::vector<platform::FileProviderDomain> domains, std::string identifier);
    asio::awaitable<std::optional<std::string>> rootPath(platform::FileProviderDomain domain);
    asio::awaitable<void> resumeHangReportingLater(double seconds);
    asio::awaitable<void> waitForAppDidBecomeActive();
    // The entry (console id, domain id) of consoleToDomainMap for the domain id.
    std::optional<std::pair<std::string, std::string>> consoleForDomainId(const std::string& domainId) const;

    // Domain removal and reconciliation.
    asio::awaitable<void> removeDomain(platform::FileProviderDomain domain, int mode);
    asio::awaitable<void> unmountDomain(platform::FileProviderDomain domain, int mode);
    asio::awaitable<void> unmountForUserSwitchOff(common::OrvexConsoleCredential credential,
                                                  std::vector<platform::FileProviderDomain> domains,
                                                  bool disconnectSDK);
    asio::awaitable<void> fastReconcileRemovals();
    asio::awaitable<void> prepareForShutdown();
    void removeActiveDomain(const std::string& identifier);
    // The domain ids of the keychain's consoles with the Quarn feature; none while the user's switch is off.
    // Throws when the keychain cannot be read.
    std::set<std::string> authorizedDomainIdsFromKeychain() const;

    // Domain signals: errors resolved and enumerators signalled over the registry's domains. They never fail.
    asio::awaitable<void> resolveAuthErrorsForAuthorizedDomains();
    asio::awaitable<void> signalQuotaRecovered(std::string domainId, std::string consoleId);
    asio::awaitable<void> signalLanAuthRecovered(std::string domainId, std::string consoleId);
    asio::awaitable<void> signalAllDomains();
    // The children that disconnect each domain of `domains` with `reason`.
    std::vector<asio::awaitable<void>> disconnectDomainsInGroup(
        const std::vector<platform::FileProviderDomain>& domains, const std::string& reason);

    // Identity-app requests and the extension's hooks. A handler runs on the main thread, does its quick
    // part at once and starts at most one main-thread task for what waits; the handlers that start one
    // answer its handle (empty when none started), which the controller neither stores nor cancels. A
    // failure id is a UUID in its 8-4-4-4-12 text form (either case); any other text gets a warning, and
    // only a reveal still acts (it opens the root folder).
    runtime::TaskHandle handleCredentialsChanged();
    runtime::TaskHandle handleOpenRootFolderRequest();
    runtime::TaskHandle handleRevealSyncFailureRequest(const std::string& failureId);
    runtime::TaskHandle handleRetrySyncFailureRequest(const std::string& failureId);
    runtime::TaskHandle handleDismissSyncFailureRequest(const std::string& failureId);
    void handleFreeUpSpaceRequested(const platform::DistributedNotification& notification);
    void handleReleaseOfflineStorageRequest();
    // Sets activeDomainId to the domain of the console that is current in the identity app (the first
    // credential whose identifier is that console id); a keychain that cannot be read, no current console or
    // no such credential leave it as it is, with one warning.
    void refreshActiveDomainIdFromOVX();
    // The identity app waits for the completion: it is called exactly once, once the preparation has
    // ended, also when the controller is gone, the preparation throws or the task goes unfinished.
    runtime::TaskHandle handlePrepareForShutdownRequest(std::function<void()> completion);
    void handleSetOnDemandSyncRequest(bool enabled);

    // Finder actions on whatever domains are registered when they run; they use none of the controller's
    // state, report nothing to the identity app and never fail (every problem is logged). Opening the root
    // folder falls back from the identity app's current console's domain to the first domain; a reveal from
    // the failed item to its domain's root, then to the current domain (opened by a new main-thread task,
    // not awaited). A retry marks the failure's errors resolved (serverUnreachable, then insufficientQuota or
    // notAuthenticated by the failure's error code) and signals the working set, stopping at the first
    // error; true when every signal succeeded. Main thread.
    static asio::awaitable<void> openRootFolderInFinder(ControllerServices services);
    static asio::awaitable<void> revealSyncFailure(ControllerServices services,
                                                   std::optional<std::string> domainId,
                                                   std::optional<std::string> itemIdentifier);
    static asio::awaitable<bool> retrySyncFailure(ControllerServices services,
                                                  std::optional<common::SyncRevealTarget> target);
    ControllerServices services() const;
    // An upload refused for quota (the refused quarn's identifier when the console named it), and an upload
    // accepted: they keep the console's refusal record and run a quota pass when it changed.
    asio::awaitable<void> handleQuotaRefusal(std::string consoleId, std::optional<std::string> quarnId);
    asio::awaitable<void> handleUploadSucceeded(std::string consoleId);
    // The local disk's banner "storage.local.low": posted at a warning or error level, again when the level
    // changes, cleared when there is enough space. The alert opens at the error level at most once per 2 s
    // of the timer service's monotonic clock.
    void checkLocalStorage();
    void showLowStorageAlertIfCritical();
    // The folder-loading banner: every loading report posts it; a report that the listing is over starts
    // the console's clear task, which clears it once every domain of the console is stable (or after
    // 1800 s). Any report cancels the console's pending clear task first. Main thread.
    void postFolderLoading(const std::string& consoleId, bool loading);
    // The clear task's body: holds the controller weakly while it waits; a cancelled task, or a controller
    // gone, leaves the banner.
    static asio::awaitable<void> clearFolderLoadingWhenSettled(std::weak_ptr<QuarnAppController> weak,
                                                               std::string consoleId);
    // Returns when every domain of the console is stable, at one deadline 1800 s after its start on the
    // timer service's clock (for all the domains together), or when its task is cancelled.
    static asio::awaitable<void> waitForFolderListingToSettle(ControllerServices services,
                                                              std::string consoleId);
    // Opens the locked-quarn alert unless it was opened less than 2 s before, on the timer service's
    // monotonic clock (a wall clock set back delays nothing).
    void handleLockedQuarnOpen(const std::string& name);
    void postConnectionStatus();
    // Tells the identity app which consoles' Quarn access was added, or else removed, between two passes'
    // maps of domain id to console name.
    void reportAccessChanges(const std::map<std::string, std::string>& old,
                             const std::map<std::string, std::string>& current);
    void setAuthorizedDomainIds(std::set<std::string> domainIds);
    // Reachability posts and polling.
    void deliverReachabilityPosts(const std::vector<common::ConsoleReachabilityReporter::Post>& posts);
    void scheduleReachabilityGraceReport(const std::string& consoleId, runtime::WallTime deadline);
    void settleReachability(const std::set<std::string>& dialled,
                            const std::map<std::string, runtime::WallTime>& verifiedAt,
                            const std::set<std::string>& failed);
    // Quota polling: a pass 30 s after the start and every 30 s after it, each followed by the local disk
    // check; a pass and its check run shielded, so a loop cancelled in its sleep or mid-pass still finishes
    // one pass and one check before it ends.
    void startQuotaPolling();
    // Syncing counts and sync failures, posted to the identity app only when they differ from what was last
    // posted (a failure list only once the identity app took it). Main thread.
    // start: (re)starts the loop: stale in-progress rows are cancelled on the pool, then a poll runs at once
    // and 1 s after each poll has finished; cancelling the loop cancels only its sleep, so a poll it has
    // begun finishes and may post. stop: ends the loop, withdraws what was posted (zeros, empty lists) and
    // forgets it, so the next poll posts every value once. A poll posts only when no other poll began and
    // no stop came while it awaited the sync log; from that check to its last post nothing suspends.
    void startSyncingCountPolling();
    void stopSyncingCountPolling();
    // One quota pass over the client's connected consoles: quota then pools of each, one after the other,
    // the refusal review, then the banners of every console in ascending byte order of ids. Never fails.
    asio::awaitable<void> pollQuota();
    // Posts, keeps or clears one quota banner of a console (`now` on the timer service's clock).
    void postQuotaBanner(common::OVXEventId id, const std::string& consoleId,
                         const std::set<std::string>& keys, const QuotaBannerTexts& message,
                         runtime::SteadyTime now);
    // Every quota banner's cooldown ends now: the next pass posts again each banner whose keys are not empty.
    void resetQuotaBannerCooldowns();
    asio::awaitable<void> pollSyncingCount();
    // The domain ids of the consoles that consoleToDomainMap knows, in console order.
    std::vector<std::string> domainIds(const std::set<std::string>& consoleIds) const;
    // consoleToDomainMap's entries whose domain is in authorizedDomainIds.
    std::map<std::string, std::string> authorizedConsoleDomains() const;
    static std::vector<common::SyncFailure> syncFailures(const std::vector<common::SyncFailure>& failures,
                                                         const std::string& domainId);
    // Withdraws a console's posted count and list when they were not zero or empty, and drops its smoother.
    void withdrawConsoleSyncPosts(const std::string& consoleId);
    // The storage check after a console's storage events: asks the console, records the result and posts or
    // clears the one storage-missing banner. The banner is cleared only when no console is seen missing.
    asio::awaitable<void> checkStorage(std::string consoleId, std::string name);
    void postStorageMissingAlert();
    // Forgets the console's storage state (user switch off, credential removed); clears the storage-missing
    // banner when it was the last console seen missing.
    void forgetConsoleStorage(const std::string& consoleId);

    const ControllerContext& context() const { return context_; }

    // Observable state.
    ConnectionState connectionState = ConnectionState::initializing();
    common::QuarnConnectionType sdkConnectionType = common::QuarnConnectionType::none;
    std::optional<std::string> activeDomainId;

    std::vector<platform::FileProviderDomain> activeDomains;
    std::map<std::string, std::string> consoleToDomainMap;
    std::set<std::string> adminDisabledConsoleIds;
    std::set<std::string> onDemandSyncRecheckInFlight;
    std::map<std::string, bool> adminEnabledByConsole;
    std::set<std::string> adminUnreadConsoleIds;
    std::set<std::string> pendingAdminRereadConsoleIds;
    bool hasStarted = false;
    bool isConnecting = false;
    bool pendingReconnect = false;
    std::optional<platform::ObserverToken> clockFixObserver;
    runtime::TaskHandle clockFixPollTask;
    bool clockFixRecovering = false;
    common::OVXNotificationSender ovxSender;
    common::OVXNotificationListener ovxListener;
    std::shared_ptr<common::QuarnService> quarnService;
    std::shared_ptr<FileProviderConnectionManager> connectionManager;
    std::shared_ptr<LanTransportManager> lanTransportManager;
    std::shared_ptr<ChangePollMonitor> changePollMonitor;
    runtime::Timer connectionTypeTimer;
    common::ConsoleReachabilityReporter reachability{std::chrono::duration<double>(60.0)};
    std::map<std::string, runtime::TaskHandle> reachabilityGraceTasks;
    std::map<std::string, std::int64_t> reachabilityGraceGenerations;
    runtime::Timer identityCheckTimer;
    runtime::TaskHandle quotaPollingTask;
    runtime::TaskHandle syncingCountPollingTask;
    std::optional<int> lastPostedSyncingCount;
    std::optional<int> lastPostedSyncFailedCount;
    std::optional<std::vector<common::SyncFailure>> lastPostedSyncFailures;
    std::map<std::string, std::pair<int, int>> lastPostedConsoleSyncCounts;
    std::map<std::string, std::vector<common::SyncFailure>> lastPostedConsoleSyncFailures;
    std::map<std::string, common::SyncingCountSmoother> consoleSyncingCountSmoothers;
    std::set<std::string> authorizedDomainIds;
    std::int64_t syncPollGeneration = 0;
    common::SyncingCountSmoother syncingCountSmoother{3};
    std::optional<std::map<std::string, std::string>> lastQuarnConsoles;
    bool lowStorageBannerActive = false;
    std::optional<common::StorageLevel> lastLowStorageLevel;
    // When the low-storage alert was last requested, on the timer service's monotonic clock.
    runtime::SteadyTime lastLowStorageAlertAt = runtime::SteadyTime::min();
    // Measures the local disk; tests replace it.
    std::shared_ptr<common::LocalStorageMonitor> localStorageMonitor;
    // When the locked-quarn alert was last opened, on the timer service's monotonic clock.
    runtime::SteadyTime lastLockedQuarnAlertAt = runtime::SteadyTime::min();
    std::map<common::OVXEventId, std::map<std::string, QuotaBannerState>> quotaBanners;
    std::map<std::string, std::vector<common::StoragePoolInfo>> lastPoolsByConsole;
    std::map<std::string, std::string> refusedQuarnIdByConsole;
    std::map<std::string, std::set<std::string>> quotaRefusedConsoles;
    std::map<std::string, common::QuarnQuotaResult> lastQuotaByConsole;
    // The time of each console's last quota refusal, on the timer service's monotonic clock.
    std::map<std::string, runtime::SteadyTime> lastQuotaRefusalAt;
    // The number of the latest quota pass begun: a pass that a newer one overtook while it waited for the
    // console leaves the records and the banners to the newer pass.
    std::int64_t quotaPassGeneration = 0;
    std::map<std::string, runtime::TaskHandle> pendingStorageChecks;
    const std::shared_ptr<common::StorageStateMonitor> storageMonitor;
    Callback openClockSkewAlert;
    Callback closeClockSkewAlert;
    Callback openLowStorageAlert;
    Callback closeLowStorageAlert;
    TextCallback openLockedQuarnAlert;
    const std::shared_ptr<PendingItemsMonitor> pendingMonitor;
    ShareLinkCallback openShareLinkWindow;
    TextCallback openFreeUpSpaceWindow;
    TextCallback confirmFreeUpSpace;
    std::optional<platform::DistributedNotificationCenter::ObserverToken> freeUpSpaceObserver;
    std::map<std::string, runtime::TaskHandle> folderLoadingClearTasks;
    // How many times each domain was registered: a delayed registry removal is skipped when its domain was
    // registered again after the removal was asked for.
    std::map<std::string, std::uint64_t> registrationCounts;
    // The shared sync log and the clock-skew measurement.
    const std::shared_ptr<common::SyncLogManager> syncLog;
    const std::shared_ptr<common::ClockSkewDetector> clockSkewDetector;

  private:
    // The working sets of one connection pass: made before its first console, filled by the consoles'
    // paths and read at its end.
    struct ConnectionPass {
        // The console client and the connection manager, as the pass found them.
        std::shared_ptr<common::QuarnService> service;
        std::shared_ptr<FileProviderConnectionManager> manager;
        std::vector<common::OrvexConsoleCredential> quarnCredentials;
        bool userSyncEnabled = true;
        std::vector<platform::FileProviderDomain> listedDomains;
        std::map<std::string, std::string> connectedSnapshot;
        std::set<std::string> dialled;
        std::set<std::string> failed;
        std::vector<std::string> failedDomainIds;
        std::map<std::string, runtime::WallTime> verifiedAt;
        std::vector<LanTransportStatus::Row> lanRows;
        std::vector<LanTransportManager::Target> lanTargets;
        int mountedCount = 0;
        int adminDisabledCount = 0;
        int noDesktopSyncCount = 0;
        int userOffCount = 0;
        bool clockSkewFound = false;
        bool clockSkewChecked = false;
    };
    // One console's place in its pass.
    struct PassConsole {
        std::size_t index = 0;
        std::size_t count = 0;
        common::OrvexConsoleCredential credential;

        // "[" position "/" count "] ", the position counted from 1.
        std::string prefix() const;
        // The console name, or "Unknown".
        std::string logName() const;
    };

    // connect() on the main thread.
    asio::awaitable<void> connectOnMainThread();
    // lanDialURLLookup() on the main thread.
    asio::awaitable<std::optional<std::string>> lanDialURLOnMainThread(std::string consoleId) const;

    // The phases of a pass. Each throws what ends the pass (preparation) or the console (the others).
    asio::awaitable<void> runConnectionPass();
    asio::awaitable<ConnectionPass> prepareConnectionPass();
    std::vector<common::OrvexConsoleCredential> filterQuarnCredentials(
        const std::vector<common::OrvexConsoleCredential>& credentials) const;
    asio::awaitable<void> disconnectRemovedConsoles(std::map<std::string, std::string> connectedSnapshot,
                                                    std::set<std::string> keptConsoleIds);
    void forgetAdminStateOfRemovedConsoles(const std::set<std::string>& keptConsoleIds);
    // Each console path answers the console's status row.
    asio::awaitable<LanTransportStatus::Row> dialConsole(ConnectionPass& pass, PassConsole console);
    asio::awaitable<LanTransportStatus::Row> disableConsoleByAdmin(ConnectionPass& pass, PassConsole console);
    asio::awaitable<LanTransportStatus::Row> verifyAndMount(ConnectionPass& pass, PassConsole console,
                                                            DesktopSyncSupport support);
    asio::awaitable<LanTransportStatus::Row> mountConsole(ConnectionPass& pass, PassConsole console);
    asio::awaitable<LanTransportStatus::Row> handleConsoleFailure(ConnectionPass& pass, PassConsole console,
                                                                  std::string error);
    // A row of a console that is not mounted: its first candidate URL, or "—".
    LanTransportStatus::Row unmountedRow(const common::OrvexConsoleCredential& credential,
                                         LanTransportStatus::State state) const;
    // The loop end: warnings, summary, rows, targets and the outcome. Throws when every console failed.
    void completeConnectionPass(ConnectionPass& pass);
    void endConnectionPass(const std::exception_ptr& error);
    // The localised description of what was thrown.
    static std::string describeError(const std::exception_ptr& error);

    // On-demand sync switch helpers.
    bool userSyncSwitchOn() const;
    // Starts a main-thread task that marks the console's domain's authentication error resolved.
    void startLanAuthRecoveredSignal(const std::string& consoleId);
    asio::awaitable<void> rereadSwitchAfterLanAuth(std::string consoleId);
    // The console name the last pass knew for the domain, and the last admin switch value of a console.
    std::optional<std::string> consoleNameForDomain(const std::string& domainId) const;
    std::optional<bool> adminEnabledFor(const std::string& consoleId) const;

    // Starts `body` as a task on the main thread.
    runtime::TaskHandle onMain(asio::awaitable<void> body);

    // Starts a main-thread task that runs `action` on the controller while it still exists.
    template <class Action>
    static runtime::TaskHandle onMainWhileAlive(const std::weak_ptr<QuarnAppController>& weak,
                                                Action action) {
        const auto self = weak.lock();
        if (!self) {
            return {};
        }
        return self->onMain(runWhileAlive(weak, std::move(action)));
    }

    template <class Action>
    static asio::awaitable<void> runWhileAlive(std::weak_ptr<QuarnAppController> weak, Action action) {
        const auto self = weak.lock();
        if (self) {
            co_await action(*self);
        }
    }

    ControllerContext context_;
    // Opens folders in the file manager, through the context's workspace actions.
    const platform::Workspace workspace_;
    // The main thread of context_'s main loop, which the controller's state belongs to.
    const runtime::SequenceChecker mainThread_;
};

}  // namespace quarn
