#include <chrono>
#include <memory>

#include "common/log/quarn_log.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "core/quarn_app_controller.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"

namespace quarn {

using common::LogTag;
using common::QuarnLog;
using namespace std::chrono_literals;

namespace {

constexpr auto kQuotaPollInterval = 30s;
constexpr auto kSyncingCountPollInterval = 1s;
constexpr std::chrono::duration<double> kStaleInProgress{86400.0};

// Polls the quota and checks the local storage every 30 s; a wait ended by cancellation still runs one
// last poll and check.
asio::awaitable<void> quotaPollLoop(std::weak_ptr<QuarnAppController> weak) {
    for (;;) {
        const bool slept = co_await runtime::sleepQuietly(kQuotaPollInterval);
        const auto self = weak.lock();
        if (!self) {
            co_return;
        }
        co_await self->pollQuota();
        self->checkLocalStorage();
        if (!slept) {
            co_return;
        }
    }
}

// Polls the syncing counts at once and then every second until cancelled.
asio::awaitable<void> syncingCountPollLoop(std::weak_ptr<QuarnAppController> weak) {
    for (;;) {
        if (const auto self = weak.lock()) {
            co_await self->pollSyncingCounts();
        } else {
            co_return;
        }
        const bool slept = co_await runtime::sleepQuietly(kSyncingCountPollInterval);
        if (!slept) {
            co_return;
        }
    }
}

}  // namespace

void QuarnAppController::startQuotaPolling() {
    quotaPollingTask.cancel();
    quotaPollingTask = onMain(quotaPollLoop(weak_from_this()));
    QuarnLog::info(LogTag::mainApp, "Quarn quota polling started (every 30s, cooldown 10min)");
}

void QuarnAppController::startSyncingCountPolling() {
    syncingCountPollingTask.cancel();
    syncingCountSmoother.reset();
    syncLog->cancelStaleInProgress(kStaleInProgress);
    syncingCountPollingTask = onMain(syncingCountPollLoop(weak_from_this()));
    QuarnLog::info(LogTag::mainApp, "Syncing count polling started (every 1s)");
}

void QuarnAppController::stopSyncingCountPolling() {
    syncingCountPollingTask.cancel();
    syncingCountPollingTask = {};
    syncingCountSmoother.reset();
    ++syncPollGeneration;
    lastPostedSyncingCount = 0;
    lastPostedSyncFailedCount = 0;
    lastPostedSyncFailures.reset();
    lastPostedConsoleSyncCounts.clear();
    lastPostedConsoleSyncFailures.clear();
    consoleSyncingCountSmoothers.clear();
    QuarnLog::info(LogTag::mainApp, "Syncing count polling stopped");
}

asio::awaitable<void> QuarnAppController::pollQuota() {
    co_return;
}

asio::awaitable<void> QuarnAppController::pollSyncingCounts() {
    co_return;
}

asio::awaitable<void> QuarnAppController::checkStorage(std::string /*consoleId*/, std::string /*name*/) {
    co_return;
}

}  // namespace quarn
