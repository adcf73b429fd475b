#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "runtime/asio.hpp"

namespace quarn::runtime {
class Pool;
}

namespace quarn::platform::xpc {
class XPCConnection;
}

namespace quarn::platform {

class FileProviderFaults;

// The service that a domain's extension publishes under a name, as a manager's getServiceWithName hands it
// out: the way to open a connection to that extension.
class FileProviderService {
  public:
    FileProviderService(std::string name, std::string domainIdentifier, std::filesystem::path socketPath,
                        runtime::Pool& pool, std::shared_ptr<FileProviderFaults> faults);

    const std::string& name() const { return name_; }
    const std::string& domainIdentifier() const { return domainIdentifier_; }
    const std::filesystem::path& socketPath() const { return socketPath_; }

    // Connects to the extension's socket and answers a connection over it that is not yet resumed: the
    // caller sets its interfaces, exported object and handlers, then resumes it (which checks the peer's
    // uid). Fails with the Cocoa error xpcConnectionInvalid (4099) when nothing accepts at the socket. The
    // answer comes through the awaiting coroutine's executor, never inline; the File Provider faults can
    // make it fail or stall (FileProviderOperation::getFileProviderConnection).
    asio::awaitable<std::shared_ptr<xpc::XPCConnection>> getFileProviderConnection();

  private:
    const std::string name_;
    const std::string domainIdentifier_;
    const std::filesystem::path socketPath_;
    runtime::Pool& pool_;
    const std::shared_ptr<FileProviderFaults> faults_;
};

}  // namespace quarn::platform
