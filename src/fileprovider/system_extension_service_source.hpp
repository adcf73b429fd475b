#pragma once

#include <memory>

#include "fileprovider/extension_service_source.hpp"

namespace quarn::platform {
class FileProviderSystem;
}

namespace quarn {

// The extensions of the application's File Provider system: a domain's manager, its getServiceWithName and
// the service's getFileProviderConnection, passed through unchanged. The system must outlive it.
class SystemExtensionServiceSource final : public ExtensionServiceSource {
  public:
    explicit SystemExtensionServiceSource(platform::FileProviderSystem& system) : system_(system) {}

    std::shared_ptr<ExtensionServiceManager> managerForDomain(
        const platform::FileProviderDomain& domain) override;

  private:
    platform::FileProviderSystem& system_;
};

}  // namespace quarn
