#include "core/quarn_app_controller.hpp"

namespace quarn {

// Re-reads of a console's on-demand-sync switch.
asio::awaitable<void> QuarnAppController::recheckOnDemandSyncAfterLanAuth(std::string /*consoleId*/) {
    co_return;
}

asio::awaitable<void> QuarnAppController::handleDesktopSyncDisabledByAdmin(std::string /*consoleId*/) {
    co_return;
}

}  // namespace quarn
