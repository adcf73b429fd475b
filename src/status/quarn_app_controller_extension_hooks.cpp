/*
 * Turns disk space readings, locked-item opens and folder listing signals into banners and alerts,
 * with state in the controller that keeps them from repeating. The storage check remembers the
 * last level it announced and sends a clear once the level is ok again. Alerts are opened through
 * optional hooks and spaced by the time of the last one. A folder listing posts its banner at
 * once, while its end starts a task per console that waits for the domains to settle before it
 * clears the banner. A newer signal for the same console cancels that task.
 */
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/identity_app/ovx_notification_sender.hpp"
#include "common/log/localized_text.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "core/quarn_app_controller.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "runtime/task.hpp"
#include "status/stabilization_wait.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::QuarnLog;
using common::StorageLevel;
using namespace std::chrono_literals;

namespace {

constexpr common::TextKey kLowStorageTitle{"alert.lowStorage.title", "Low Mac Storage"};
// The limit is inclusive: a request exactly 2 s after the last accepted one is still dropped.
constexpr auto kLowStorageAlertInterval = 2s;
constexpr auto kLockedQuarnAlertInterval = 2s;
constexpr common::TextKey kFolderLoadingTitle{"alert.folderLoading.title", "Loading Files"};
constexpr common::TextKey kFolderLoadingMessage{
    "alert.folderLoading.message", "Finder is listing all files. Sync runs slower until it finishes."};
// One deadline for all of a console's domains, from the start of the wait.
constexpr auto kFolderListingSettleCap = 1800s;

// The percentage as a whole number truncated toward zero when it is finite and fits; otherwise (NaN,
// infinite, too large) the number's shortest form, so that no value stops the line.
std::string wholePercentage(double percentage) {
    constexpr double kLimit = 9.2e18;  // below 2^63: the truncated value fits a long long
    if (std::isfinite(percentage) && percentage > -kLimit && percentage < kLimit) {
        // The cast drops the fraction: 12.9 gives "12" and -0.5 gives "0". The range test above is
        // needed because converting a double that does not fit is undefined behaviour.
        return std::to_string(static_cast<long long>(percentage));
    }
    return LogText::number(percentage);
}

}  // namespace

// Acts on changes of level, not on every reading: starting with no banner, the readings warning,
// warning, error, ok post twice (first warning, error) and then clear once.
void QuarnAppController::checkLocalStorage() {
    mainThread_.check();
    if (!localStorageMonitor) {
        return;
    }
    const auto info = localStorageMonitor->checkDiskSpace();
    if (info.level != StorageLevel::ok) {
        // A repeated level ends here without a log line or a post; a step from warning to error,
        // or back, goes on and posts again under the same event id.
        if (lastLowStorageLevel == info.level) {
            return;
        }
        QuarnLog::warn(LogTag::mainApp,
                       LogText::join("Low storage (", info.level == StorageLevel::error ? "error" : "warning",
                                     "): ", info.freeGB, "GB free / ", info.totalGB, "GB total (",
                                     wholePercentage(info.percentageFree), "%) — notifying OVX"));
        // The flag tells a later ok reading that there is a banner to clear; the level stored with
        // it silences repeats. Both must be set and reset together.
        lowStorageBannerActive = true;
        lastLowStorageLevel = info.level;
        ovxSender.postEventMessage(common::OVXEventId::storageLocalLow, std::nullopt,
                                   common::OVXEventType::warning,
                                   common::LocalizedText::localized(kLowStorageTitle),
                                   common::LocalStorageMonitor::bannerMessage(info), std::nullopt,
                                   std::nullopt, {common::OVXEventAction::freeUpSpace});
        return;
    }
    if (!lowStorageBannerActive) {
        return;
    }
    lowStorageBannerActive = false;
    // If the old level were kept, the next drop to that same level would look like a repeat and
    // post nothing.
    lastLowStorageLevel.reset();
    QuarnLog::info(LogTag::mainApp,
                   LogText::join("Local storage recovered: ", info.freeGB, "GB free — clearing OVX banner"));
    ovxSender.postEventClear(common::OVXEventId::storageLocalLow, std::nullopt);
    if (closeLowStorageAlert) {
        closeLowStorageAlert();
    }
}

// Asks the monitor itself instead of using lastLowStorageLevel, so it does not depend on an
// earlier checkLocalStorage(). A warning level opens nothing.
void QuarnAppController::showLowStorageAlertIfCritical() {
    mainThread_.check();
    if (!localStorageMonitor || localStorageMonitor->checkDiskSpace().level != StorageLevel::error) {
        return;
    }
    const auto now = context_.environment.timers.now();
    // Added to the earlier time, never subtracted from now: the distant past is the clock's minimum.
    if (now <= lastLowStorageAlertAt + kLowStorageAlertInterval) {
        return;
    }
    // Stored before the hook is called, so a further request made while the hook runs is measured
    // against this one.
    lastLowStorageAlertAt = now;
    if (openLowStorageAlert) {
        openLowStorageAlert();
    }
}

// One time serves all names: a second name within the interval is dropped even if it differs from
// the first.
void QuarnAppController::handleLockedQuarnOpen(const std::string& name) {
    mainThread_.check();
    const auto now = context_.environment.timers.now();
    // Added to the earlier time, never subtracted from now: the distant past is the clock's minimum.
    if (now <= lastLockedQuarnAlertAt + kLockedQuarnAlertInterval) {
        return;
    }
    lastLockedQuarnAlertAt = now;
    if (openLockedQuarnAlert) {
        openLockedQuarnAlert(name);
    }
}

// Either value first withdraws the console's pending clear. Without that, a wait left from an
// earlier listing could remove the banner of a new one.
void QuarnAppController::postFolderLoading(const std::string& consoleId, bool loading) {
    mainThread_.check();
    if (const auto pending = folderLoadingClearTasks.find(consoleId);
        pending != folderLoadingClearTasks.end()) {
        // The handle is copied out and its entry erased before the cancel, so the iterator is no
        // longer needed once cancel() runs.
        const auto task = pending->second;
        folderLoadingClearTasks.erase(pending);
        task.cancel();
    }
    if (loading) {
        ovxSender.postEventMessage(
            common::OVXEventId::syncFolderLoading, consoleId, common::OVXEventType::information,
            common::LocalizedText::localized(kFolderLoadingTitle),
            common::LocalizedText::localized(kFolderLoadingMessage), std::nullopt, std::nullopt, {});
        return;
    }
    // The task gets a weak pointer, so a wait that can last half an hour does not keep the
    // controller alive. Its handle is stored for the next call to cancel.
    folderLoadingClearTasks[consoleId] = onMain(clearFolderLoadingWhenSettled(weak_from_this(), consoleId));
}

asio::awaitable<void> QuarnAppController::clearFolderLoadingWhenSettled(
    std::weak_ptr<QuarnAppController> weak, std::string consoleId) {
    // The strong reference ends with the if block; during the wait the task works from the
    // services alone.
    std::optional<ControllerServices> services;
    if (const auto self = weak.lock()) {
        services.emplace(self->services());
    }
    if (services) {
        co_await waitForFolderListingToSettle(*services, consoleId);
    }
    // Both facts can change during the wait, so they are read after it. A cancelled task must
    // leave the map alone: the entry under this console may already belong to a newer task, and
    // the banner to a newer listing.
    const bool cancelled = co_await runtime::isCancelled();
    const auto self = weak.lock();
    if (cancelled || !self) {
        co_return;
    }
    self->folderLoadingClearTasks.erase(consoleId);
    self->ovxSender.postEventClear(common::OVXEventId::syncFolderLoading, consoleId);
}

asio::awaitable<void> QuarnAppController::waitForFolderListingToSettle(ControllerServices services,
                                                                       std::string consoleId) {
    const auto& timers = services.environment.timers;
    // Taken before the domains are listed, so the time of that call counts toward the cap.
    const auto start = timers.now();
    std::vector<platform::FileProviderDomain> domains;
    try {
        domains = co_await services.fileProvider.getDomains();
    } catch (const std::exception&) {
        // Returning early means there is nothing to wait for: the caller goes on and clears the
        // banner at once. The same holds when no domain of the console has a manager.
        co_return;
    }
    std::vector<std::shared_ptr<platform::FileProviderManager>> managers;
    for (const auto& domain : domainsOfConsole(domains, consoleId)) {
        if (auto manager = services.fileProvider.managerForDomain(domain)) {
            managers.push_back(std::move(manager));
        }
    }
    if (managers.empty()) {
        co_return;
    }
    // The domains are awaited one after another against this fixed time: if the first takes 1700
    // s, 100 s remain for the second.
    const auto deadline = start + kFolderListingSettleCap;
    for (const auto& manager : managers) {
        if (const bool cancelled = co_await runtime::isCancelled(); cancelled) {
            co_return;
        }
        const bool stable = co_await waitForStabilization(manager, deadline);
        // Counted from the common start, so a later domain's figure includes the waits before it.
        const auto seconds =
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timers.now() - start).count());
        // Asked again because the wait may have ended through cancellation; its result would then
        // be logged as a stable or timed-out domain.
        if (const bool cancelled = co_await runtime::isCancelled(); cancelled) {
            QuarnLog::info(LogTag::mainApp,
                           LogText::join("Folder listing: stabilisation wait given up after ", seconds,
                                         " s — a new listing began"),
                           consoleId);
            co_return;
        }
        // Both outcomes only log and go on to the next domain; the banner is cleared by the caller
        // after the whole loop.
        if (stable) {
            QuarnLog::info(
                LogTag::mainApp,
                LogText::join("Folder listing: domain stable after ", seconds, " s — clearing OVX banner"),
                consoleId);
        } else {
            QuarnLog::info(LogTag::mainApp,
                           LogText::join("Folder listing: domain not stable after ", seconds,
                                         " s, cap reached — clearing OVX banner"),
                           consoleId);
        }
    }
}

}  // namespace quarn
