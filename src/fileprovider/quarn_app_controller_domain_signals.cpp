#include "core/quarn_app_controller.hpp"

namespace quarn {

// The children of the exit sequence's group: one per domain that has a File Provider manager, each
// disconnecting its domain temporarily with the reason. No domain has a manager until domains are
// registered with the File Provider system.
std::vector<asio::awaitable<void>> QuarnAppController::disconnectDomainsInGroup(
    const std::vector<platform::FileProviderDomain>& /*domains*/, const std::string& /*reason*/) {
    return {};
}

}  // namespace quarn
