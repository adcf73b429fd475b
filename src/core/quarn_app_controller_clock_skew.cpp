/*
 * Detects a wrong system clock, warns about it and brings syncing back once the clock is right
 * again. A skew arrives either as an event for one console or as a measurement after a failed
 * connection; both routes show the alert, post the events and arm one watcher. The watcher has two
 * triggers, the system's clock-change notification and a timed poll, and both end in
 * clockFixCheck(). That check measures again, reconnects and, once connected, disarms the watcher
 * and re-imports the active domains. clockFixObserver marks the watcher as armed;
 * clockFixRecovering keeps two recoveries from overlapping.
 */
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "common/log/localized_text.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/network/clock_skew_detector.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "core/quarn_app_controller.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "platform/foundation/system_clock_change_watcher.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_service.hpp"

namespace quarn {

using common::LocalizedText;
using common::LogTag;
using common::LogText;
using common::QuarnLog;
using namespace std::chrono_literals;

namespace {

constexpr double kToleranceSeconds = 300.0;
// The first poll comes 60 s after arming, so 30 polls cover at least 30 minutes, plus the time the
// checks take.
constexpr int kPollBudget = 30;
constexpr auto kPollInterval = 60s;
constexpr auto kReconnectWait = 60s;
constexpr auto kReconnectCheckInterval = 500ms;

constexpr common::TextKey kClockSkewTitle{"alert.clockSkew.title", "Unable to Sync"};
constexpr common::TextKey kClockSkewMessage{
    "banner.clockSkew.message",
    "Make sure your computer’s date and time are correct. We recommend enabling automatic date and time in "
    "your "
    "computer’s system settings. Frequently switching between Windows and macOS can cause time mismatches."};

bool beyondTolerance(double skew) {
    return std::fabs(skew) > kToleranceSeconds;
}

// Whole seconds of a skew, the fraction dropped and the sign kept.
long long wholeSeconds(double skew) {
    return static_cast<long long>(std::trunc(skew));
}

asio::awaitable<void> checkAfterClockChange(std::weak_ptr<QuarnAppController> weak) {
    if (const auto self = weak.lock()) {
        co_await self->clockFixCheck("NSSystemClockDidChange");
    }
}

// Re-measures every 60 s, at most 30 times; its end leaves the clock-change observer armed.
asio::awaitable<void> clockFixPollLoop(std::weak_ptr<QuarnAppController> weak) {
    for (int poll = 1;; ++poll) {
        // The wait comes before the lock, so a sleeping loop holds no strong reference and the
        // controller can be destroyed meanwhile.
        co_await runtime::sleepQuietly(kPollInterval);
        const bool cancelled = co_await runtime::isCancelled();
        const auto self = weak.lock();
        if (cancelled || !self) {
            co_return;
        }
        const std::string trigger = "poll #" + std::to_string(poll);
        // True means there is nothing left to poll for: recovered, disarmed, or another check is
        // recovering. False, after a failed measurement, a remaining skew or a failed reconnect,
        // leads to the next poll.
        const bool done = co_await self->clockFixCheck(trigger);
        if (done) {
            co_return;
        }
        if (poll == kPollBudget) {
            QuarnLog::warn(
                LogTag::mainApp,
                "Clock-fix watcher: poll budget exhausted — NSSystemClockDidChange observer stays armed");
            co_return;
        }
    }
}

}  // namespace

// Handles a skew reported for one console. Alert, events and watcher concern the whole app, while
// the sync-log warning belongs to the console's domain and is skipped when no domain is known for
// the id.
void QuarnAppController::handleClockSkewEvent(const std::string& consoleId) {
    if (openClockSkewAlert) {
        openClockSkewAlert();
    }
    reportClockSkew();
    armClockFixWatcher();
    if (const auto domainId = domainIdForConsole(consoleId)) {
        syncLog->addTimeMismatchWarning(*domainId);
    }
}

void QuarnAppController::reportClockSkew() {
    ovxSender.postEventMessage(common::OVXEventId::connectionClockSkew, std::nullopt,
                               common::OVXEventType::warning, LocalizedText::localized(kClockSkewTitle),
                               LocalizedText::localized(kClockSkewMessage), std::nullopt, std::nullopt, {});
    ovxSender.postUnableToConnect();
}

// Arms both triggers together. A call while already armed does nothing, so repeated skew events do
// not stack up observers or poll loops.
void QuarnAppController::armClockFixWatcher() {
    if (clockFixObserver) {
        return;
    }
    QuarnLog::info(LogTag::mainApp,
                   LogText::join("Clock skew: arming clock-fix watcher (NSSystemClockDidChange + ",
                                 kPollInterval.count(), "s poll)"));
    const std::weak_ptr<QuarnAppController> weak = weak_from_this();
    clockFixObserver = context_.notifications.addObserver(
        std::string(platform::kSystemClockDidChangeNotification), [weak](const platform::Notification&) {
            // The callback only schedules the check through onMain(), since the check touches
            // controller state that the connection pass uses on the main thread.
            if (const auto self = weak.lock()) {
                self->onMain(checkAfterClockChange(weak));
            }
        });
    clockFixPollTask = onMain(clockFixPollLoop(weak));
}

// Disarms both triggers and may be called when nothing is armed. Because clockFixCheck() calls it,
// it can run inside the very poll task it cancels.
void QuarnAppController::stopClockFixWatcher() {
    if (clockFixObserver) {
        context_.notifications.removeObserver(*clockFixObserver);
        clockFixObserver.reset();
    }
    if (clockFixPollTask) {
        clockFixPollTask.cancel();
        clockFixPollTask = {};
    }
}

// Tells whether a wrong clock goes with a failed connection. Only a measured skew beyond the limit
// gives true; a measurement that failed counts as no finding.
asio::awaitable<bool> QuarnAppController::checkClockSkewAfterConnectionFailure() {
    const std::optional<double> skew = co_await clockSkewDetector->measureClockSkew();
    if (!skew) {
        QuarnLog::info(LogTag::mainApp,
                       context_.environment.settings.timeServers.empty()
                           ? "Clock skew check: no time servers configured (the timeServers setting is empty)"
                           : "Clock skew check: unable to reach time servers");
        co_return false;
    }
    if (!beyondTolerance(*skew)) {
        QuarnLog::info(LogTag::mainApp,
                       LogText::join("Clock skew within tolerance: ", LogText::number(*skew), "s"));
        co_return false;
    }
    // Full minutes without the sign, for the log only: -754.2 s gives 754.2 / 60 = 12.57, so 12.
    const auto minutes = static_cast<long long>(std::trunc(std::fabs(*skew) / 60.0));
    QuarnLog::error(LogTag::mainApp, LogText::join("Clock skew detected after connection failure: ",
                                                   LogText::number(*skew), "s (", minutes, " min)"));
    if (openClockSkewAlert) {
        openClockSkewAlert();
    }
    reportClockSkew();
    armClockFixWatcher();
    co_return true;
}

// One check of the armed watcher. Once the clock is right again it runs a pass and, when that pass ends
// connected, stops the watcher and has every active domain re-imported; the re-import finishes even when
// stopping the watcher cancelled the task this check runs in.
asio::awaitable<bool> QuarnAppController::clockFixCheck(std::string trigger) {
    if (!clockFixObserver || clockFixRecovering) {
        co_return true;
    }
    const auto self = shared_from_this();
    const std::optional<double> skew = co_await clockSkewDetector->measureClockSkew();
    if (!skew) {
        QuarnLog::info(LogTag::mainApp,
                       LogText::join("Clock-fix check (", trigger,
                                     context_.environment.settings.timeServers.empty()
                                         ? "): no time servers configured (the timeServers setting is empty)"
                                         : "): time servers unreachable, will retry"));
        co_return false;
    }
    if (beyondTolerance(*skew)) {
        QuarnLog::info(LogTag::mainApp, LogText::join("Clock-fix check (", trigger, "): still skewed by ",
                                                      wholeSeconds(*skew), "s"));
        co_return false;
    }
    // The measurement suspended, so a poll and a notification can both have got this far. The
    // state is tested again, and nothing suspends between this test and setting the flag, so only
    // one check goes on to reconnect.
    if (!clockFixObserver || clockFixRecovering) {
        co_return true;
    }
    clockFixRecovering = true;
    QuarnLog::info(LogTag::mainApp, LogText::join("Clock-fix check (", trigger, "): skew back to ",
                                                  wholeSeconds(*skew), "s — reconnecting"));
    co_await connect();
    const auto& timers = context_.environment.timers;
    const auto deadline = timers.now() + kReconnectWait;
    // connect() returns at once when a pass is already running and just marks pendingReconnect, so
    // its return does not prove that the wanted pass has ended. Both flags are watched until they
    // clear or 60 s are over.
    while ((isConnecting || pendingReconnect) && timers.now() < deadline) {
        const bool slept = co_await runtime::sleepQuietly(kReconnectCheckInterval);
        if (!slept) {
            break;
        }
    }
    if (connectionState.isConnected()) {
        // Stopping comes first so that no later poll or notification starts another recovery while
        // the re-import is suspended.
        stopClockFixWatcher();
        co_await runtime::shielded(reimportAllDomains("clock fix"));
        clockFixRecovering = false;
        co_return true;
    }
    QuarnLog::warn(LogTag::mainApp, LogText::join("Clock-fix check (", trigger,
                                                  "): clock is back but reconnect did not succeed (",
                                                  connectionState.description(), ") — watcher stays armed"));
    clockFixRecovering = false;
    co_return false;
}

asio::awaitable<void> QuarnAppController::reimportAllDomains(std::string reason) {
    // Works on a copy, because a connection pass that starts during one of the awaits clears
    // activeDomains.
    const auto domains = activeDomains;
    for (const auto& domain : domains) {
        const auto manager = context_.fileProvider.managerForDomain(domain);
        if (!manager) {
            continue;
        }
        // A failure is kept per domain and logged, so the remaining domains still get their
        // re-import.
        std::optional<std::string> failure;
        try {
            co_await manager->reimportItems(std::string(platform::kRootContainerItemIdentifier));
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (failure) {
            QuarnLog::warn(LogTag::mainApp, LogText::join("Reimport (", reason, ") failed for ",
                                                          domain.displayName, ": ", *failure));
        } else {
            QuarnLog::info(LogTag::mainApp,
                           LogText::join("Reimport (", reason, ") requested for ", domain.displayName));
        }
    }
}

}  // namespace quarn
