#pragma once

#include <memory>
#include <string>

#include "platform/fileprovider/file_provider_domain.hpp"
#include "runtime/asio.hpp"

namespace quarn::platform::xpc {
class XPCConnection;
}

namespace quarn {

// The File Provider service that a domain's extension announces under the service name of the settings:
// what a service lookup answers once the extension instance is up.
class ExtensionService {
  public:
    virtual ~ExtensionService() = default;

    // A new connection to the extension instance, neither set up nor resumed: the caller sets its interfaces,
    // exported object and handlers and then resumes it. Never null. Throws when the system refuses; what() of
    // the error is its localised description.
    virtual asio::awaitable<std::shared_ptr<platform::xpc::XPCConnection>> getFileProviderConnection() = 0;
};

// The File Provider manager of one registered domain, as far as the extension connections reach through it.
class ExtensionServiceManager {
  public:
    virtual ~ExtensionServiceManager() = default;

    // One lookup of the service named `serviceName` for the item `itemIdentifier` of the domain. Three
    // answers: the service; null, when the system answered neither a service nor an error (the extension
    // instance has not bound its socket yet); or a thrown error, whose what() is its localised description.
    virtual asio::awaitable<std::shared_ptr<ExtensionService>> getService(std::string serviceName,
                                                                          std::string itemIdentifier) = 0;
};

// The File Provider system as FileProviderConnectionManager reaches the domains' extensions through it. The
// application adapts its File Provider stand-in to this; tests script it. Safe from any thread.
class ExtensionServiceSource {
  public:
    virtual ~ExtensionServiceSource() = default;

    // The manager of the domain, or null when the system yields none (the domain is not registered).
    virtual std::shared_ptr<ExtensionServiceManager> managerForDomain(
        const platform::FileProviderDomain& domain) = 0;
};

}  // namespace quarn
