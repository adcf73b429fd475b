/*
 * Closes a connection pass and prepares the controller for the next one. While the pass runs,
 * handleConsoleFailure adds failed consoles to the shared ConnectionPass; completeConnectionPass
 * then turns its counts into a connection state, or throws when no console counts as reached.
 * endConnectionPass takes that error, or null, and hands over to finishConnect. There isConnecting
 * is cleared first, and only then is the work that was put off during the pass queued on the main
 * thread.
 */
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/identity_app/ovx_keychain_repository.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "core/quarn_app_controller.hpp"
#include "fileprovider/domain_lookups.hpp"
#include "runtime/main_executor.hpp"
#include "runtime/task.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::QuarnLog;
using State = LanTransportStatus::State;

namespace {

// Replaces the shown rows; runs as a main-thread task after the pass.
asio::awaitable<void> publishRows(std::vector<LanTransportStatus::Row> rows) {
    LanTransportStatus::shared().setRows(std::move(rows));
    co_return;
}

// Gives the pass's targets to the LAN transport manager, which takes them on its strand.
asio::awaitable<void> handTargets(std::shared_ptr<LanTransportManager> manager,
                                  std::vector<LanTransportManager::Target> targets) {
    co_await manager->setTargets(std::move(targets));
}

}  // namespace

// A console whose processing threw: recorded and posted as it stands, and the pass goes on.
asio::awaitable<LanTransportStatus::Row> QuarnAppController::handleConsoleFailure(ConnectionPass& pass,
                                                                                  PassConsole console,
                                                                                  std::string error) {
    // This reference stays valid across the awaits below because console is a by-value parameter
    // kept in the coroutine frame.
    const auto& credential = console.credential;
    const std::string consoleId = credential.consoleID;
    QuarnLog::ConsoleLogger(consoleId).error(
        LogTag::mainApp, LogText::join(console.prefix(), "Console connection failed: ", error));
    // Both keys are needed later: domain ids address the time mismatch warnings, console ids go to
    // settleReachability.
    pass.failedDomainIds.push_back(credential.domainId());
    pass.failed.insert(consoleId);

    const auto domain = firstDomainWithIdentifier(pass.listedDomains, credential.domainId());
    std::optional<std::string> root;
    if (domain) {
        root = co_await rootPath(*domain);
    }
    ovxSender.postOnDemandSyncState(consoleId, credential.consoleName, adminEnabledFor(consoleId), true,
                                    domain.has_value(), root);
    // A failed console still becomes a LAN target if it has a LAN token and at least one candidate
    // address, so a failed connection does not remove it from the list given to the transport
    // manager.
    const auto candidates = candidateBaseURLs(credential);
    if (credential.lanToken && !candidates.empty()) {
        pass.lanTargets.push_back(LanTransportManager::Target{consoleId, candidates});
    }
    // The clock result belongs to the pass, not to the console: once one check has finished, later
    // failures reuse it.
    if (!pass.clockSkewChecked) {
        pass.clockSkewFound = co_await checkClockSkewAfterConnectionFailure();
        pass.clockSkewChecked = true;
    }
    co_return unmountedRow(credential, State::connectFailed);
}

// Picks one of three outcomes from the pass's counts. All consoles off by user gives disconnected;
// at least one mounted, disabled by admin or without desktop sync gives connected; anything else
// throws. The rows and targets are moved out of the pass, so call this once per pass.
void QuarnAppController::completeConnectionPass(ConnectionPass& pass) {
    mainThread_.check();
    const auto count = pass.quarnCredentials.size();
    // A skewed clock concerns the whole pass, so every failed console's domain gets the warning,
    // not just the one whose failure started the check.
    if (pass.clockSkewFound) {
        for (const auto& domainId : pass.failedDomainIds) {
            syncLog->addTimeMismatchWarning(domainId);
        }
    }
    // Zero counts are left out. With 4 credentials, 2 mounted, 1 disabled by admin and 1 off by
    // user, the line reads "Mounted 2/4 console(s), 1 disabled by admin, 1 off by user".
    std::string summary = LogText::join("Mounted ", pass.mountedCount, "/", count, " console(s)");
    if (pass.adminDisabledCount > 0) {
        summary += LogText::join(", ", pass.adminDisabledCount, " disabled by admin");
    }
    if (pass.noDesktopSyncCount > 0) {
        summary += LogText::join(", ", pass.noDesktopSyncCount, " without desktop sync");
    }
    if (pass.userOffCount > 0) {
        summary += LogText::join(", ", pass.userOffCount, " off by user");
    }
    QuarnLog::info(LogTag::mainApp, summary);

    // Rows and targets are handed over before the outcome is chosen, so they go out even when this
    // method ends by throwing.
    onMain(publishRows(std::move(pass.lanRows)));
    if (const auto manager = lanTransportManager) {
        onMain(handTargets(manager, std::move(pass.lanTargets)));
    }

    // This must come before the connected test. With no credentials at all, 0 equals 0 and this
    // branch is taken too.
    if (static_cast<std::size_t>(pass.userOffCount) == count) {
        stopClockFixWatcher();
        quotaPollingTask.cancel();
        quotaPollingTask = {};
        QuarnLog::info(LogTag::mainApp, "Quarn quota polling stopped");
        stopSyncingCountPolling();
        sdkConnectionType = common::QuarnConnectionType::none;
        ovxSender.postConnectionType(sdkConnectionType);
        connectionState = ConnectionState::disconnected();
        QuarnLog::info(LogTag::mainApp, LogText::join("On-demand sync off by user — ", count,
                                                      " console(s) left unmounted and undialled"));
        return;
    }
    // A console that is disabled by admin or has no desktop sync counts as connected even though
    // nothing was mounted for it.
    if (pass.noDesktopSyncCount > 0 || pass.mountedCount > 0 || pass.adminDisabledCount > 0) {
        connectionState = ConnectionState::connected();
        sdkConnectionType = common::QuarnConnectionType::inProcess;
        settleReachability(pass.dialled, pass.verifiedAt, pass.failed);
        postConnectionStatus();
        ovxSender.postEventClear(common::OVXEventId::connectionClockSkew, std::nullopt);
        ovxSender.postAvailableToConnect();
        if (closeClockSkewAlert) {
            closeClockSkewAlert();
        }
        startQuotaPolling();
        startSyncingCountPolling();
        QuarnLog::info(LogTag::mainApp, "Auto-connection completed successfully!");
        return;
    }
    // Example: 3 credentials, 1 off by user and 2 failed. 1 is not 3 and the other counts are 0,
    // so control arrives here.
    throw QuarnAppError(QuarnAppError::Kind::allConsolesFailed);
}

// The pass's end: the outer catch for an error of the whole pass, then finishConnect() in every case.
void QuarnAppController::endConnectionPass(const std::exception_ptr& error) {
    if (error) {
        std::string description = describeError(error);
        bool keychainError = false;
        // The exception is rethrown only to learn its type, which selects the log prefix; the
        // empty catch-all keeps other types from escaping before finishConnect runs.
        try {
            std::rethrow_exception(error);
        } catch (const common::OVXKeychainError&) {
            keychainError = true;
        } catch (...) {
        }
        QuarnLog::error(
            LogTag::mainApp,
            LogText::join(keychainError ? "Keychain error: " : "Connection failed: ", description));
        sdkConnectionType = common::QuarnConnectionType::none;
        ovxSender.postConnectionType(sdkConnectionType);
        connectionState = ConnectionState::failed(std::move(description));
    }
    finishConnect();
}

// The flag goes down before anything is queued, because a re-read that finds isConnecting set puts
// its console back into the pending set.
void QuarnAppController::finishConnect() {
    isConnecting = false;
    rereadPendingAdminSwitches();
    if (pendingReconnect) {
        // Cleared before the new connect() is queued, so a request made during that next pass can
        // set it again. Several requests within one pass lead to a single rerun.
        pendingReconnect = false;
        QuarnLog::info(LogTag::mainApp, "Re-running connect() due to pending credential change");
        onMainWhileAlive(weak_from_this(), [](QuarnAppController& self) { return self.connect(); });
    }
}

// Empties the pending set and queues a re-read for those consoles whose switch is still unread.
// With A and B pending and only B unread, B is queued and A is dropped. The set is cleared before
// the launches because a re-read may insert its console again.
void QuarnAppController::rereadPendingAdminSwitches() {
    std::vector<std::string> due;
    for (const auto& consoleId : pendingAdminRereadConsoleIds) {
        if (adminUnreadConsoleIds.contains(consoleId)) {
            due.push_back(consoleId);
        }
    }
    pendingAdminRereadConsoleIds.clear();
    for (const auto& consoleId : due) {
        onMainWhileAlive(weak_from_this(), [consoleId](QuarnAppController& self) {
            return self.recheckOnDemandSyncAfterLanAuth(consoleId);
        });
    }
}

}  // namespace quarn
