#include <cmath>
#include <string>

#include "common/identity_app/ovx_notification_sender.hpp"
#include "common/log/localized_text.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "core/quarn_app_controller.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::QuarnLog;
using common::StorageLevel;
using namespace std::chrono_literals;

namespace {

constexpr common::TextKey kLowStorageTitle{"alert.lowStorage.title", "Low Mac Storage"};
constexpr auto kLowStorageAlertInterval = 2s;

// The percentage as a whole number truncated toward zero when it is finite and fits; otherwise (NaN,
// infinite, too large) the number's shortest form, so that no value stops the line.
std::string wholePercentage(double percentage) {
    constexpr double kLimit = 9.2e18;  // below 2^63: the truncated value fits a long long
    if (std::isfinite(percentage) && percentage > -kLimit && percentage < kLimit) {
        return std::to_string(static_cast<long long>(percentage));
    }
    return LogText::number(percentage);
}

}  // namespace

void QuarnAppController::checkLocalStorage() {
    mainThread_.check();
    if (!localStorageMonitor) {
        return;
    }
    const auto info = localStorageMonitor->checkDiskSpace();
    if (info.level != StorageLevel::ok) {
        if (lastLowStorageLevel == info.level) {
            return;
        }
        QuarnLog::warn(LogTag::mainApp,
                       LogText::join("Low storage (", info.level == StorageLevel::error ? "error" : "warning",
                                     "): ", info.freeGB, "GB free / ", info.totalGB, "GB total (",
                                     wholePercentage(info.percentageFree), "%) — notifying OVX"));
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
    lastLowStorageLevel.reset();
    QuarnLog::info(LogTag::mainApp,
                   LogText::join("Local storage recovered: ", info.freeGB, "GB free — clearing OVX banner"));
    ovxSender.postEventClear(common::OVXEventId::storageLocalLow, std::nullopt);
    if (closeLowStorageAlert) {
        closeLowStorageAlert();
    }
}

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
    lastLowStorageAlertAt = now;
    if (openLowStorageAlert) {
        openLowStorageAlert();
    }
}

// The extension's other hooks act once folder-loading and locked-quarn reporting are in place.
void QuarnAppController::postFolderLoading(const std::string& /*consoleId*/, bool /*loading*/) {}

void QuarnAppController::handleLockedQuarnOpen(const std::string& /*name*/) {}

}  // namespace quarn
