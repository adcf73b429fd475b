#include "fileprovider/file_provider_connection_manager.hpp"

namespace quarn {

FileProviderConnectionManager::FileProviderConnectionManager(std::shared_ptr<common::QuarnService> service)
    : service_(std::move(service)) {}

void FileProviderConnectionManager::setManagedDomains(std::vector<platform::FileProviderDomain> domains) {
    std::lock_guard lock(connectionsLock_);
    managedDomains_ = std::move(domains);
}

std::vector<platform::FileProviderDomain> FileProviderConnectionManager::managedDomains() const {
    std::lock_guard lock(connectionsLock_);
    return managedDomains_;
}

}  // namespace quarn
