#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/ipc/sdk_client_remote_proxy.hpp"
#include "common/ipc/sdk_service_protocol.hpp"
#include "platform/xpc/xpc_connection.hpp"

namespace quarn::testing {

// The application's end of a connection to an extension: it exports `bridge` under the service interface
// and calls the extension's client protocol, as the connection manager does. The connection is resumed
// here and invalidated when this goes.
class ApplicationSide {
  public:
    ApplicationSide(std::shared_ptr<platform::xpc::XPCConnection> connection,
                    std::shared_ptr<common::SDKServiceProtocol> bridge);
    ~ApplicationSide();
    ApplicationSide(const ApplicationSide&) = delete;
    ApplicationSide& operator=(const ApplicationSide&) = delete;

    // Sends the ping and waits (real time, a few seconds at most) for the answer: the value replied, or
    // none when the proxy's error handler ran or nothing came.
    std::optional<bool> ping();

    common::SDKClientProtocol& client() { return *client_; }
    platform::xpc::XPCConnection& connection() { return *connection_; }

  private:
    struct Answers {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<bool> pings;
        int errors = 0;
    };

    std::shared_ptr<platform::xpc::XPCConnection> connection_;
    std::shared_ptr<common::SDKServiceProtocol> bridge_;
    std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
    std::unique_ptr<common::SDKClientRemoteProxy> client_;
};

// Waits (real time, a few seconds at most) until the file holds `text`.
bool waitForText(const std::filesystem::path& path, const std::string& text);

}  // namespace quarn::testing
