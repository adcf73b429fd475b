#pragma once

#include <functional>
#include <string>

#include "platform/foundation/environment.hpp"
#include "platform/xpc/xpc_connection.hpp"

namespace quarn::fennor {

// What an extension program is handed once the application has connected (answered the handshake ping) and
// the root of the domain's console has been listed through the application's bridge.
//
// Everything here is valid only during the call: an action that goes on asynchronously makes its own
// common::SDKServiceRemoteProxy over `connection` (which keeps the connection's machinery, not the
// connection, alive) and copies what else it keeps.
struct ConnectedContext {
    const platform::Environment& environment;
    platform::xpc::XPCConnection& connection;  // its remote interface is the service interface
    const std::string& domainId;
    const std::string& consoleId;
    // The console's body of the root listing: {"items": [item, ...]}.
    const std::string& rootListing;
};

// Runs at most once per connection, on the connection's strand, after the root listing's line is logged;
// what it throws is logged. It must not block.
using ConnectedAction = std::function<void(const ConnectedContext& context)>;

}  // namespace quarn::fennor
