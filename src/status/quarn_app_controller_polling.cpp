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

constexpr auto kSyncingCountPollInterval = 1s;
constexpr std::chrono::duration<double> kStaleInProgress{86400.0};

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

asio::awaitable<void> QuarnAppController::pollSyncingCounts() {
    co_return;
}

}  // namespace quarn
