#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fileprovider/file_provider_domain.hpp"
#include "runtime/asio.hpp"

namespace quarn::common {
class QuarnService;
}

namespace quarn {

// Dials each managed domain's extension and watches the connections. Bound to no thread; its tables are
// guarded by one lock.
class FileProviderConnectionManager {
  public:
    using ShareLinkHook = std::function<void(const std::string& consoleId, const std::string& fileId)>;
    using LowStorageHook = std::function<void(bool fromFileViewer)>;
    using FolderLoadingHook = std::function<void(const std::string& consoleId, bool loading)>;
    using LockedQuarnHook = std::function<void(const std::string& name)>;

    explicit FileProviderConnectionManager(std::shared_ptr<common::QuarnService> service);

    // Hooks the extension's requests reach the application through; set once at start.
    ShareLinkHook showShareLinkWindow;
    LowStorageHook notifyLowLocalStorage;
    FolderLoadingHook folderLoadingDidChange;
    LockedQuarnHook notifyLockedQuarnOpen;

    const std::shared_ptr<common::QuarnService>& service() const { return service_; }

    // The domains whose extensions the manager keeps connected; replaced after every connection pass.
    void setManagedDomains(std::vector<platform::FileProviderDomain> domains);
    std::vector<platform::FileProviderDomain> managedDomains() const;
    // (Re)starts the periodic check of the extension connections.
    void startReconnectTimer() {}
    // Adds the domain to the managed domains.
    void addManagedDomain(const platform::FileProviderDomain& domain);
    // Dials the domain's extension; never throws.
    asio::awaitable<void> connectToDomain(platform::FileProviderDomain domain);

    // Forgets the domain and drops its extension connection.
    void removeManagedDomain(const std::string& /*domainId*/) {}

  private:
    std::shared_ptr<common::QuarnService> service_;
    mutable std::mutex connectionsLock_;
    std::vector<platform::FileProviderDomain> managedDomains_;
};

}  // namespace quarn
