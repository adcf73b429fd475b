/*
 * Brings the controller up and ties it to its surroundings. start() prepares the SDK, makes one
 * console client, builds the File Provider connection manager, the LAN manager and the change
 * poller around it, and finally hands off connect(). Callbacks hold the controller weakly and lock
 * it when they run; many first hop to the main loop, where the handlers do their work. Requests
 * from the identity app come in by a second path, wired in setupOVXListener(). Two repeating
 * timers post the connection status and check the identity app until the destructor stops them.
 */
#include "core/quarn_app_controller.hpp"

#include "common/identity_app/ovx_bus_names.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/network/clock_skew_detector.hpp"
#include "common/network/lan_credential_gate.hpp"
#include "common/service/quarn_sdk_client.hpp"
#include "common/service/quarn_service.hpp"
#include "common/sync/shared_transfer_paths.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "fileprovider/change_poll_monitor.hpp"
#include "fileprovider/file_provider_connection_manager.hpp"
#include "fileprovider/system_extension_service_source.hpp"
#include "lan/lan_transport_manager.hpp"
#include "platform/appkit/xdg_open_workspace_actions.hpp"
#include "platform/network/name_lookup.hpp"
#include "platform/network/netlink_path_monitor.hpp"
#include "runtime/main_executor.hpp"
#include "runtime/run_on.hpp"
#include "status/pending_items_monitor.hpp"

namespace quarn {

using common::LogTag;
using common::QuarnLog;
using namespace std::chrono_literals;

// Texts with advice have two parts split by a blank line ("\n\n"): what happened, then what to do
// or why. The switch has no default, so a compiler can warn when a new Kind lacks its text.
std::string QuarnAppError::errorDescription(Kind kind) {
    switch (kind) {
        case Kind::noConsoles:
            return "No Orvex consoles found in Keychain.\n\nPlease launch OVX Desktop and log in first.";
        case Kind::noQuarnFeature:
            return "No Orvex consoles with Quarn feature found.\n\nQuarn may not be enabled on your console.";
        case Kind::allConsolesFailed:
            return "Failed to connect to any console.";
    }
    // Reached only by a value outside the named kinds, for instance one made by a cast; the caller
    // then gets an empty string.
    return {};
}

// Picks the text by the type that the variant holds, so a new alternative needs its own overload
// here or std::visit does not compile. Only Failed carries data: the message "no route" gives
// failed("no route"), with quotes inside the message left unescaped.
std::string ConnectionState::description() const {
    struct Describe {
        std::string operator()(const Failed& failed) const { return "failed(\"" + failed.message + "\")"; }
        std::string operator()(const Initializing&) const { return "initializing"; }
        std::string operator()(const Connecting&) const { return "connecting"; }
        std::string operator()(const Connected&) const { return "connected"; }
        std::string operator()(const Disconnected&) const { return "disconnected"; }
    };
    return std::visit(Describe{}, value_);
}

// The members set up before context_ read the parameter `context`; workspace_ and mainThread_ read
// context_, because the parameter's pointers are empty once it has been moved. C++ initialises
// members in the order the class declares them, not in the order of this list, so the declarations
// must keep context_ after the first group and before workspace_ and mainThread_. The optional
// parts of the context are replaced by system-backed ones when null.
QuarnAppController::QuarnAppController(ControllerContext context)
    : ovxSender(context.bus),
      ovxListener(context.bus),
      storageMonitor(std::make_shared<common::StorageStateMonitor>()),
      pendingMonitor(
          std::make_shared<PendingItemsMonitor>(context.environment.mainLoop, context.fileProvider)),
      syncLog(std::make_shared<common::SyncLogManager>(context.environment)),
      clockSkewDetector(context.clockSkewDetector
                            ? context.clockSkewDetector
                            : std::make_shared<common::SntpClockSkewDetector>(context.environment)),
      context_(std::move(context)),
      workspace_(context_.environment.folders,
                 context_.workspaceActions
                     ? context_.workspaceActions
                     : std::make_shared<platform::XdgOpenWorkspaceActions>(context_.environment.pool)),
      mainThread_(runtime::SequenceChecker::mainThread(context_.environment.mainLoop)) {
    // Reads the folder through context_, since `context` has been moved from by the time the body
    // runs.
    localStorageMonitor =
        std::make_shared<common::DiskStorageMonitor>(context_.environment.folders.domainsDir());
}

// Stops the timers and asks the running tasks to cancel, without waiting for them to finish. By
// now the last shared owner is gone, so a callback that still fires fails to lock its weak pointer
// and does nothing.
QuarnAppController::~QuarnAppController() {
    connectionTypeTimer.invalidate();
    identityCheckTimer.invalidate();
    quotaPollingTask.cancel();
    syncingCountPollingTask.cancel();
    clockFixPollTask.cancel();
    // Both maps hold one task per console id, so each entry has to be cancelled separately.
    for (const auto& [consoleId, task] : reachabilityGraceTasks) {
        task.cancel();
    }
    for (const auto& [consoleId, task] : folderLoadingClearTasks) {
        task.cancel();
    }
}

// The workspace is copied into the result while the other two are passed as references, so the
// result can be used after the controller is gone, for as long as the environment and the File
// Provider system exist.
ControllerServices QuarnAppController::services() const {
    return ControllerServices{context_.environment, context_.fileProvider, workspace_};
}

namespace {

// Coroutines that callbacks return: their state lives in their parameters, never in a lambda's captures.
asio::awaitable<std::optional<std::string>> dialURLWhileAlive(std::weak_ptr<QuarnAppController> weak,
                                                              std::string consoleId) {
    // The strong pointer lives in the coroutine's frame, so the controller stays alive until the
    // lookup it awaits has finished. Without it the controller could be destroyed while the lookup
    // is suspended.
    const auto self = weak.lock();
    if (!self) {
        co_return std::nullopt;
    }
    co_return co_await self->lanDialURLLookup(std::move(consoleId));
}

// Hands one of the console client's reports to the LAN transport manager, which runs it on its strand.
asio::awaitable<void> reportToLan(std::weak_ptr<LanTransportManager> weakLan, std::string consoleId,
                                  asio::awaitable<void> (LanTransportManager::*report)(std::string)) {
    // The manager is held across the await for the same reason; if it is already gone, the report
    // is dropped. The member pointer lets one coroutine serve each kind of report that takes a
    // console id.
    if (const auto lan = weakLan.lock()) {
        co_await ((*lan).*report)(std::move(consoleId));
    }
}

// Gives handlers that finish synchronously something to return where a callback has to yield an
// awaitable.
asio::awaitable<void> noWork() {
    co_return;
}

asio::awaitable<void> disabledByAdminWhileAlive(std::weak_ptr<QuarnAppController> weak,
                                                std::string consoleId) {
    // An asio awaitable does not start until it is awaited, so this lock is taken when the body
    // runs and not when the call is made. A controller destroyed in between is noticed here.
    if (const auto self = weak.lock()) {
        co_await self->handleDesktopSyncDisabledByAdmin(std::move(consoleId));
    }
}

// The change feed's hand-over, from the monitor's strand: the whole handling runs on the main thread.
asio::awaitable<void> disabledByAdminOnMain(std::weak_ptr<QuarnAppController> weak, runtime::MainLoop& loop,
                                            std::string consoleId) {
    // The loop is passed separately because reaching it through the controller would need a lock
    // on the monitor's strand, before the hop.
    co_await runtime::runOn(runtime::MainExecutor(loop),
                            disabledByAdminWhileAlive(std::move(weak), std::move(consoleId)));
}

}  // namespace

// The body is not tied to the controller's lifetime here: one that uses members must hold a
// pointer of its own or be cancelled through the returned handle.
runtime::TaskHandle QuarnAppController::onMain(asio::awaitable<void> body) {
    return runtime::spawn(runtime::MainExecutor(context_.environment.mainLoop), std::move(body));
}

void QuarnAppController::start() {
    // A second call has no effect. The flag is set before the first step that can fail, so a call
    // after a failed SDK initialisation does not try again.
    if (hasStarted) {
        return;
    }
    hasStarted = true;

    // A failure ends start() before the client, the listeners and the timers exist, so
    // connectionState is what tells the user. With the error "bad key" both the log and the state
    // read "SDK initialization failed: bad key".
    try {
        context_.sdkClient.initializeSDK();
    } catch (const std::exception& error) {
        const std::string text = std::string("SDK initialization failed: ") + error.what();
        QuarnLog::error(LogTag::mainApp, text);
        connectionState = ConnectionState::failed(text);
        return;
    }

    // Comes before the transfer files are cleaned and before anything listens or posts, so a
    // second copy that ends here has not yet touched what the running one uses.
    terminateIfAnotherInstanceIsRunning();

    common::SharedTransferPaths(context_.environment).cleanStaleFiles(std::chrono::seconds(0));

    // Works only when a shared_ptr owns the controller; otherwise the pointer is empty and the
    // callbacks below do nothing. They must not capture a strong pointer: the controller keeps the
    // client, the client keeps its callbacks, and that ring would never be freed.
    const std::weak_ptr<QuarnAppController> weakSelf = weak_from_this();

    auto service = context_.makeQuarnService();
    // Answers the client directly on the calling thread, as it needs the value at once. Once the
    // controller is gone the client is told that there is no token.
    service->tokenProvider = [weakSelf](const std::string& consoleId) -> std::optional<std::string> {
        const auto self = weakSelf.lock();
        return self ? self->credentialTokenLookup(consoleId) : std::nullopt;
    };
    service->lanCredentialProvider =
        [weakSelf](const std::string& consoleId) -> std::optional<common::LANUserToken> {
        const auto self = weakSelf.lock();
        return self ? self->lanCredentialLookup(consoleId) : std::nullopt;
    };
    quarnService = service;

    connectionManager = FileProviderConnectionManager::create(
        service, context_.environment,
        FileProviderConnectionManager::Dependencies{
            std::make_shared<SystemExtensionServiceSource>(context_.fileProvider), syncLog, nullptr});

    auto& environment = context_.environment;
    // The gate's cooldown is a duration: it runs on the monotonic clock, never on the wall clock.
    common::LanCredentialGate gate([timers = environment.timers.ref()] { return timers.now(); });
    // The outer lock serves only to reach launchMainThreadHook. The inner lambdas capture the weak
    // pointer again, so a hook waiting for the main thread does not keep the controller alive.
    const auto onAuthRecovered = [weakSelf](const std::string& consoleId) {
        if (const auto self = weakSelf.lock()) {
            self->launchMainThreadHook(consoleId, [weakSelf](std::string id) {
                return runWhileAlive(weakSelf, [id](QuarnAppController& controller) {
                    return controller.handleLanAuthRecovered(id);
                });
            });
        }
    };
    // The default goes into a local copy; context_ keeps what the caller supplied, null included.
    auto pathMonitor = context_.pathMonitor;
    if (!pathMonitor) {
        pathMonitor = std::make_shared<platform::NetlinkPathMonitor>(
            environment.pool, environment.timers, environment.settings.lanPathMonitorLabel,
            [](const std::string& line) { QuarnLog::warn(LogTag::mainApp, "[LAN] " + line); });
    }
    auto nameLookup = context_.nameLookup;
    if (!nameLookup) {
        nameLookup = std::make_shared<platform::BlockingNameLookup>();
    }
    // The manager gets a strand of its own from the pool: its work is serialised, yet can run in
    // parallel with the change poller, which gets another strand below.
    lanTransportManager = std::make_shared<LanTransportManager>(
        service, std::move(gate), onAuthRecovered,
        LanTransportManager::Services{environment.pool.makeStrand(), environment.mainLoop, environment.timers,
                                      std::move(pathMonitor), std::move(nameLookup),
                                      LanTransportStatus::shared()});

    // A plain lambda that calls a coroutine, so the weak pointer and the id are stored in the
    // coroutine's frame. A lookup still pending is unharmed if the client replaces or destroys
    // this callback.
    service->lanDialURLProvider = [weakSelf](std::string consoleId) {
        return dialURLWhileAlive(weakSelf, std::move(consoleId));
    };

    // The client's notices go to the main loop, then to the manager's strand, each in a task of its own.
    const std::weak_ptr<LanTransportManager> weakLan = lanTransportManager;
    // Captured by reference and not through the controller: the two hooks below need only the LAN
    // manager and the loop, which belongs to the environment and outlives both.
    auto& hookLoop = environment.mainLoop;
    service->onConsoleReconnected = [weakLan, &hookLoop](const std::string& consoleId) {
        runtime::spawn(runtime::MainExecutor(hookLoop),
                       reportToLan(weakLan, consoleId, &LanTransportManager::consoleReconnected));
    };
    service->onLanUnauthorized = [weakLan, &hookLoop](const std::string& consoleId) {
        runtime::spawn(runtime::MainExecutor(hookLoop),
                       reportToLan(weakLan, consoleId, &LanTransportManager::handleUnauthorized));
    };
    // Copies both arguments, because the references are valid only during the call while the
    // handler runs later. The quarnId may be empty and is passed on like that.
    service->onQuotaRefused = [weakSelf](const std::string& consoleId,
                                         const std::optional<std::string>& quarnId) {
        onMainWhileAlive(weakSelf, [consoleId, quarnId](QuarnAppController& self) {
            return self.handleQuotaRefusal(consoleId, quarnId);
        });
    };
    service->onUploadSucceeded = [weakSelf](const std::string& consoleId) {
        if (const auto self = weakSelf.lock()) {
            self->launchMainThreadHook(consoleId, [weakSelf](std::string id) {
                return runWhileAlive(weakSelf, [id](QuarnAppController& controller) {
                    return controller.handleUploadSucceeded(id);
                });
            });
        }
    };

    changePollMonitor =
        std::make_shared<ChangePollMonitor>(service, context_.fileProvider, environment.pool.makeStrand());
    auto& mainLoop = environment.mainLoop;
    // Hands the awaitable back to the monitor instead of starting a task, so the monitor decides
    // when the handling runs.
    changePollMonitor->onServiceDisabled = [weakSelf, &mainLoop](std::string consoleId) {
        return disabledByAdminOnMain(weakSelf, mainLoop, std::move(consoleId));
    };

    // The factory's result is tested before its hooks are set; with no manager, start() carries on
    // with the rest.
    if (connectionManager) {
        auto& loop = environment.mainLoop;
        connectionManager->showShareLinkWindow = [weakSelf, &loop](const std::string& consoleId,
                                                                   const std::string& fileId) {
            // The ids are copied into the closure and the controller is locked inside it, on the
            // main loop, so a window request that outlives the controller is dropped.
            loop.post([weakSelf, consoleId, fileId] {
                const auto self = weakSelf.lock();
                // The window opener is a hook that may be unset; the request is then ignored,
                // where calling an empty function would throw.
                if (self && self->openShareLinkWindow) {
                    self->openShareLinkWindow(consoleId, fileId);
                }
            });
        };
        connectionManager->notifyLowLocalStorage = [weakSelf, &loop](bool fromFileViewer) {
            loop.post([weakSelf, fromFileViewer] {
                if (const auto self = weakSelf.lock()) {
                    // Every notice triggers the check; the alert follows it, and only for notices
                    // that come from the file viewer.
                    self->checkLocalStorage();
                    if (fromFileViewer) {
                        self->showLowStorageAlertIfCritical();
                    }
                }
            });
        };
        connectionManager->folderLoadingDidChange = [weakSelf, &loop](const std::string& consoleId,
                                                                      bool loading) {
            loop.post([weakSelf, consoleId, loading] {
                if (const auto self = weakSelf.lock()) {
                    self->postFolderLoading(consoleId, loading);
                }
            });
        };
        // The string handed to launchMainThreadHook here is a name and not a console id; it is
        // simply passed on to the closure. The handler is synchronous, hence noWork().
        connectionManager->notifyLockedQuarnOpen = [weakSelf](const std::string& name) {
            if (const auto self = weakSelf.lock()) {
                self->launchMainThreadHook(name, [weakSelf](std::string quarnName) {
                    return runWhileAlive(weakSelf, [quarnName](QuarnAppController& controller) {
                        controller.handleLockedQuarnOpen(quarnName);
                        return noWork();
                    });
                });
            }
        };
    }

    // Calls the handler on whichever thread delivers the event, with no hop to the main loop here.
    // Only the console id and the message type are used.
    service->addEventHandler("main-app",
                             [weakSelf](const std::string& consoleId, const std::string& messageType,
                                        const std::string& /*eventType*/, const std::string& /*payload*/) {
                                 if (const auto self = weakSelf.lock()) {
                                     self->handleConsoleEvent(consoleId, messageType);
                                 }
                             });

    // The order matters: handlers are set before listening starts, and listening starts before the
    // launch is announced, so a reply to the announcement finds its handler in place.
    setupOVXListener();
    ovxListener.startListening();
    QuarnLog::info(LogTag::mainApp, "Started listening for OVX notifications");
    ovxSender.postLaunch();
    startConnectionTypeTimer();
    startIdentityCheckTimer();

    // Left to the end so that the client's callbacks are set before the first connection is tried.
    // start() does not wait for the outcome.
    onMainWhileAlive(weakSelf, [](QuarnAppController& self) { return self.connect(); });
}

void QuarnAppController::setupOVXListener() {
    const std::weak_ptr<QuarnAppController> weakSelf = weak_from_this();
    // Turns an action on a live controller into a callback that is harmless after its death. For
    // example, onSetOnDemandSync(true) locks the pointer and calls action(*self, true), which ends
    // in handleSetOnDemandSyncRequest(true). Arguments are forwarded and not stored, so a handler
    // that defers work must copy what it needs.
    const auto withSelf = [weakSelf](auto action) {
        return [weakSelf, action](auto&&... args) {
            if (const auto self = weakSelf.lock()) {
                action(*self, std::forward<decltype(args)>(args)...);
            }
        };
    };
    ovxListener.onCredentialsChanged =
        withSelf([](QuarnAppController& self) { self.handleCredentialsChanged(); });
    ovxListener.onOpenRootFolder =
        withSelf([](QuarnAppController& self) { self.handleOpenRootFolderRequest(); });
    ovxListener.onRevealSyncFailure = withSelf(
        [](QuarnAppController& self, const std::string& id) { self.handleRevealSyncFailureRequest(id); });
    ovxListener.onRetrySyncFailure = withSelf(
        [](QuarnAppController& self, const std::string& id) { self.handleRetrySyncFailureRequest(id); });
    ovxListener.onDismissSyncFailure = withSelf(
        [](QuarnAppController& self, const std::string& id) { self.handleDismissSyncFailureRequest(id); });
    // Registered on the bus itself and not as a hook of ovxListener, so the handler receives the
    // whole notification and reads the details from it.
    freeUpSpaceObserver = context_.bus.addObserver(
        std::string(common::QuarnDistributedNotification::freeUpSpaceRequested),
        withSelf([](QuarnAppController& self, const platform::DistributedNotification& notification) {
            self.handleFreeUpSpaceRequested(notification);
        }));
    ovxListener.onReleaseOfflineStorage =
        withSelf([](QuarnAppController& self) { self.handleReleaseOfflineStorageRequest(); });
    // The completion is moved along the chain, so the handler owns it and can call it after this
    // callback has returned.
    ovxListener.onPrepareForShutdown =
        withSelf([](QuarnAppController& self, std::function<void()> completion) {
            self.handlePrepareForShutdownRequest(std::move(completion));
        });
    ovxListener.onSetOnDemandSync =
        withSelf([](QuarnAppController& self, bool enabled) { self.handleSetOnDemandSyncRequest(enabled); });
}

// Stopping the old timer first means that a repeated call leaves one timer running and not two.
void QuarnAppController::startConnectionTypeTimer() {
    connectionTypeTimer.invalidate();
    const std::weak_ptr<QuarnAppController> weakSelf = weak_from_this();
    connectionTypeTimer = runtime::Timer::onMainLoop(context_.environment.mainLoop, 30s, true,
                                                     runtime::RunLoopModes::defaultMode, [weakSelf] {
                                                         if (const auto self = weakSelf.lock()) {
                                                             self->postConnectionStatus();
                                                         }
                                                     });
    // A repeating timer first fires after a full interval, so this call supplies the status at 0
    // s; the timer follows at 30 s, 60 s and so on.
    postConnectionStatus();
}

void QuarnAppController::startIdentityCheckTimer() {
    identityCheckTimer.invalidate();
    const std::weak_ptr<QuarnAppController> weakSelf = weak_from_this();
    // Uses the common modes where the connection timer uses the default mode, so the check is not
    // limited to times when the loop runs in its default mode. There is no immediate call: the
    // first checks come at 10 s, 20 s and 30 s.
    identityCheckTimer = runtime::Timer::onMainLoop(
        context_.environment.mainLoop, 10s, true, runtime::RunLoopModes::common, [weakSelf] {
            onMainWhileAlive(weakSelf, [](QuarnAppController& self) {
                self.checkIdentityAppRunning();
                return noWork();
            });
        });
}

}  // namespace quarn
