/*
 * Connects the ExtensionServiceSource interfaces to the real File Provider system through thin
 * wrappers. A domain leads to a SystemManager, its getService to a SystemService, and that to the
 * XPC connection, each wrapper holding a shared pointer to the platform object it forwards to.
 * Where the platform returns null, null is returned instead of a wrapper, so a wrapper from here
 * can always be dereferenced inside.
 */
#include "fileprovider/system_extension_service_source.hpp"

#include <string>
#include <utility>

#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/fileprovider/file_provider_service.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "platform/xpc/xpc_connection.hpp"

namespace quarn {
namespace {

// Shares ownership of the platform service, so it works on after the manager that gave it is
// released.
class SystemService final : public ExtensionService {
  public:
    explicit SystemService(std::shared_ptr<platform::FileProviderService> service)
        : service_(std::move(service)) {}

    asio::awaitable<std::shared_ptr<platform::xpc::XPCConnection>> getFileProviderConnection() override {
        co_return co_await service_->getFileProviderConnection();
    }

  private:
    std::shared_ptr<platform::FileProviderService> service_;
};

class SystemManager final : public ExtensionServiceManager {
  public:
    explicit SystemManager(std::shared_ptr<platform::FileProviderManager> manager)
        : manager_(std::move(manager)) {}

    asio::awaitable<std::shared_ptr<ExtensionService>> getService(std::string serviceName,
                                                                  std::string itemIdentifier) override {
        auto service =
            co_await manager_->getServiceWithName(std::move(serviceName), std::move(itemIdentifier));
        // Passed on as null: a SystemService around a null pointer would only fail later, when its
        // connection is asked for.
        if (!service) {
            co_return nullptr;
        }
        co_return std::make_shared<SystemService>(std::move(service));
    }

  private:
    std::shared_ptr<platform::FileProviderManager> manager_;
};

}  // namespace

std::shared_ptr<ExtensionServiceManager> SystemExtensionServiceSource::managerForDomain(
    const platform::FileProviderDomain& domain) {
    auto manager = system_.managerForDomain(domain);
    // The same rule as for services: getService relies on manager_ not being null.
    if (!manager) {
        return nullptr;
    }
    return std::make_shared<SystemManager>(std::move(manager));
}

}  // namespace quarn
