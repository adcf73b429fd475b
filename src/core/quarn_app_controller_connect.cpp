#include "common/quarn_log.hpp"
#include "common/shared_transfer_paths.hpp"
#include "core/quarn_app_controller.hpp"

namespace quarn {

using common::LogTag;
using common::QuarnLog;

// The connection pass. So far it runs its entry steps (the re-entrance guard, the check that the console
// client exists, the clean-up of stale transfer files and the switch to the connecting state) and ends.
asio::awaitable<void> QuarnAppController::connect() {
    if (isConnecting) {
        pendingReconnect = true;
        QuarnLog::info(LogTag::mainApp, "connect() already in progress, will re-run after completion");
        co_return;
    }
    isConnecting = true;
    if (!quarnService || !connectionManager) {
        QuarnLog::error(LogTag::mainApp, "connect() called but SDK not initialized");
        connectionState = ConnectionState::failed("SDK not initialized");
        finishConnect();
        co_return;
    }
    QuarnLog::info(LogTag::mainApp, "Starting auto-connection process (In-Process SDK)...");
    common::SharedTransferPaths(context().environment).cleanStaleFiles(std::chrono::seconds(3600));
    connectionState = ConnectionState::connecting();
    activeDomains.clear();
    finishConnect();
}

void QuarnAppController::finishConnect() {
    isConnecting = false;
    if (pendingReconnect) {
        pendingReconnect = false;
        onMainWhileAlive(weak_from_this(), [](QuarnAppController& self) { return self.connect(); });
    }
}

}  // namespace quarn
