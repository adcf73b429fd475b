#pragma once

#include <memory>
#include <utility>

#include "common/ipc/sdk_service_export.hpp"
#include "common/ipc/sdk_service_protocol.hpp"
#include "common/ipc/xpc_interface_factory.hpp"
#include "platform/xpc/xpc_connection.hpp"
#include "runtime/pool.hpp"

namespace quarn::bench {

// The application's end of an extension link on `socketFd`, resumed: `service` exported as the application
// exports the bridge on an extension's connection.
inline std::shared_ptr<platform::xpc::XPCConnection> openApplicationEnd(
    runtime::Pool& pool, int socketFd, std::shared_ptr<common::SDKServiceProtocol> service) {
    auto connection = platform::xpc::XPCConnection::adopt(pool, socketFd);
    connection->setExportedInterface(common::XPCInterfaceFactory::serviceInterface());
    connection->setExportedObject(std::make_shared<common::SDKServiceExport>(std::move(service)));
    connection->setRemoteObjectInterface(common::XPCInterfaceFactory::clientInterface());
    connection->resume();
    return connection;
}

// The extension's end of the link on `socketFd`, resumed, ready for the service's typed proxy.
inline std::shared_ptr<platform::xpc::XPCConnection> openExtensionEnd(runtime::Pool& pool, int socketFd) {
    auto connection = platform::xpc::XPCConnection::adopt(pool, socketFd);
    connection->setExportedInterface(common::XPCInterfaceFactory::clientInterface());
    connection->setRemoteObjectInterface(common::XPCInterfaceFactory::serviceInterface());
    connection->resume();
    return connection;
}

}  // namespace quarn::bench
