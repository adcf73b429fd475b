#include "core/quarn_app_controller.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/fileprovider/file_provider_system.hpp"

namespace quarn {
namespace {

// One child of the exit group: pauses its domain until the application runs again; a failure is dropped.
asio::awaitable<void> disconnectTemporarily(std::shared_ptr<platform::FileProviderManager> manager,
                                            std::string reason) {
    try {
        co_await manager->disconnect(std::move(reason), platform::DisconnectOptions{true});
    } catch (const std::exception&) {
    }
}

}  // namespace

std::vector<asio::awaitable<void>> QuarnAppController::disconnectDomainsInGroup(
    const std::vector<platform::FileProviderDomain>& domains, const std::string& reason) {
    std::vector<asio::awaitable<void>> children;
    for (const auto& domain : domains) {
        if (auto manager = context_.fileProvider.managerForDomain(domain)) {
            children.push_back(disconnectTemporarily(std::move(manager), reason));
        }
    }
    return children;
}

}  // namespace quarn
