#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/xpc/xpc_connection_core.hpp"
#include "platform/xpc/xpc_error.hpp"
#include "platform/xpc/xpc_interface.hpp"
#include "platform/xpc/xpc_value.hpp"
#include "runtime/unique_function.hpp"

namespace quarn::platform::xpc {

// Sends messages of the connection's remote interface to the peer's exported object. Copies share the
// connection and the error handler; a proxy keeps the connection's machinery alive but not its owner's
// handle. Safe from any thread; never blocks and never calls back inline.
class XPCRemoteProxy {
  public:
    using ErrorHandler = std::function<void(const XPCError& error)>;
    using ReplyHandler = runtime::UniqueFunction<void(std::vector<XPCValue> reply)>;

    XPCRemoteProxy(std::shared_ptr<detail::XPCConnectionCore> connection, XPCInterface interface,
                   ErrorHandler errorHandler);

    // Sends a call. Exactly one of `onReply` (with values that fit the declared reply) and the error handler
    // (when the call fails: not sent, the connection ended, the receiver failed or dropped its reply block)
    // runs, on the connection's strand.
    void call(std::string selector, std::vector<XPCValue> arguments, ReplyHandler onReply) const;
    // Sends a one-way message; the error handler runs when it cannot be sent.
    void send(std::string selector, std::vector<XPCValue> arguments) const;

    // The remote interface of the connection when the proxy was made.
    const XPCInterface& interface() const { return interface_; }

  private:
    std::shared_ptr<detail::XPCConnectionCore> connection_;
    XPCInterface interface_;
    std::shared_ptr<const ErrorHandler> errorHandler_;
};

}  // namespace quarn::platform::xpc
