#include "core/quarn_app_controller.hpp"

namespace quarn {

// The extension's hooks and the console client's quota hooks; they act once local storage, quota and
// folder-loading reporting are in place.
void QuarnAppController::checkLocalStorage() {}

void QuarnAppController::showLowStorageAlertIfCritical() {}

void QuarnAppController::postFolderLoading(const std::string& /*consoleId*/, bool /*loading*/) {}

void QuarnAppController::handleLockedQuarnOpen(const std::string& /*name*/) {}

asio::awaitable<void> QuarnAppController::handleQuotaRefusal(std::string /*consoleId*/,
                                                             std::optional<std::string> /*quarnId*/) {
    co_return;
}

asio::awaitable<void> QuarnAppController::handleUploadSucceeded(std::string /*consoleId*/) {
    co_return;
}

}  // namespace quarn
