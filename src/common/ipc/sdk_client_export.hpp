#pragma once

#include <memory>

#include "common/ipc/sdk_client_protocol.hpp"
#include "platform/xpc/xpc_exported_object.hpp"

namespace quarn::common {

// Serves an SDKClientProtocol on a connection whose exported interface is
// XPCInterfaceFactory::clientInterface() (the extension's side): each incoming message becomes a call of the
// matching method with its arguments unchanged, and the ping and cancel replies go back as reply values.
// The client is held weakly: once it is gone, one-way messages are dropped and calls are answered with the
// connection's reply-dropped error.
class SDKClientExport final : public platform::xpc::XPCExportedObject {
  public:
    explicit SDKClientExport(std::weak_ptr<SDKClientProtocol> client);

    void receive(platform::xpc::XPCIncomingMessage message) override;

  private:
    std::weak_ptr<SDKClientProtocol> client_;
};

}  // namespace quarn::common
