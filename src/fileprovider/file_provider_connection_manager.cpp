#include "fileprovider/file_provider_connection_manager.hpp"

namespace quarn {

FileProviderConnectionManager::FileProviderConnectionManager(std::shared_ptr<common::QuarnService> service)
    : service_(std::move(service)) {}

void FileProviderConnectionManager::setManagedDomains(std::vector<platform::FileProviderDomain> domains) {
    std::lock_guard lock(connectionsLock_);
    managedDomains_ = std::move(domains);
}

void FileProviderConnectionManager::addManagedDomain(const platform::FileProviderDomain& domain) {
    std::lock_guard lock(connectionsLock_);
    for (const auto& managed : managedDomains_) {
        if (managed.identifier == domain.identifier) {
            return;
        }
    }
    managedDomains_.push_back(domain);
}

asio::awaitable<void> FileProviderConnectionManager::connectToDomain(
    platform::FileProviderDomain /*domain*/) {
    co_return;
}

std::vector<platform::FileProviderDomain> FileProviderConnectionManager::managedDomains() const {
    std::lock_guard lock(connectionsLock_);
    return managedDomains_;
}

}  // namespace quarn
