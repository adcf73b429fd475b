#pragma once

#include <memory>

#include "common/ipc/sdk_service_protocol.hpp"
#include "platform/xpc/xpc_exported_object.hpp"

namespace quarn::common {

// Serves an SDKServiceProtocol on a connection whose exported interface is
// XPCInterfaceFactory::serviceInterface(): each incoming call becomes a call of the matching method with its
// arguments unchanged, and the typed reply is sent back as the reply values. A JSON or content reply too
// large for one frame is answered with makeXPCError(generalFailure, ...) instead, and the connection stays
// up. The service is held weakly: once it is gone, every call is answered with the connection's
// reply-dropped error.
class SDKServiceExport final : public platform::xpc::XPCExportedObject {
  public:
    explicit SDKServiceExport(std::weak_ptr<SDKServiceProtocol> service);

    void receive(platform::xpc::XPCIncomingMessage message) override;

  private:
    std::weak_ptr<SDKServiceProtocol> service_;
};

}  // namespace quarn::common
