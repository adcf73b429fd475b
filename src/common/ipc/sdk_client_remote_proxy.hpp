#pragma once

#include <memory>

#include "common/ipc/sdk_client_protocol.hpp"
#include "platform/xpc/xpc_connection.hpp"
#include "platform/xpc/xpc_remote_proxy.hpp"

namespace quarn::common {

// SDKClientProtocol over a connection (the application's side): progress and console notifications go as
// one-way messages, the ping and the cancel request as calls whose replies come back through the typed
// reply block on the connection's strand. When a message fails (not sent, the connection ended, the
// receiver dropped its reply), the proxy's error handler runs and the reply block is released without
// being called.
class SDKClientRemoteProxy final : public SDKClientProtocol {
  public:
    explicit SDKClientRemoteProxy(platform::xpc::XPCRemoteProxy proxy);

    // A proxy over `connection` when its remote interface is the client interface; null otherwise (the
    // connection does not conform, and nothing should be sent).
    static std::unique_ptr<SDKClientRemoteProxy> forConnection(
        platform::xpc::XPCConnection& connection, platform::xpc::XPCRemoteProxy::ErrorHandler errorHandler);

    void progressDidUpdate(std::string operationId, std::uint64_t current, std::uint64_t total) override;
    void quarnNotificationDidOccur(std::string consoleId, std::string messageType, std::string eventType,
                                   std::string payloadJson) override;
    void ping(PingReply reply) override;
    void cancelAllInFlightRequests(DoneReply reply) override;

  private:
    platform::xpc::XPCRemoteProxy proxy_;
};

}  // namespace quarn::common
