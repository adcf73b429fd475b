#include "common/log/localized_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_service.hpp"
#include "core/quarn_app_controller.hpp"
#include "fileprovider/change_poll_monitor.hpp"
#include "runtime/when_all.hpp"

namespace quarn {

using common::LogTag;
using common::QuarnLog;

// Pauses every active domain and disconnects every console before the process ends. Runs on the main thread
// (callers elsewhere use runtime::runOn), and so do the disconnect children of its group, which are started
// on its executor.
asio::awaitable<void> QuarnAppController::pauseDomainsBeforeExit() {
    mainThread_.check();
    const std::string reason = common::LocalizedText::localized(
        "provider.disconnectReason.appTerminated", "Orvex Quarn needs to be running in order to sync files.");
    const auto snapshot = activeDomains;
    co_await runtime::whenAll(disconnectDomainsInGroup(snapshot, reason));
    mainThread_.check();
    QuarnLog::info(LogTag::mainApp,
                   "Paused " + std::to_string(snapshot.size()) + " provider domain(s) before exit");

    if (const auto monitor = changePollMonitor) {
        co_await monitor->stopAll();
    }
    if (const auto service = quarnService) {
        try {
            co_await service->disconnect("");
        } catch (const std::exception&) {
        }
        mainThread_.check();
        QuarnLog::info(LogTag::mainApp, "Consoles disconnected before exit");
    }
}

}  // namespace quarn
