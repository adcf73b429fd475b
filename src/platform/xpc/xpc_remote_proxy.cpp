/*
 * Wraps the caller's handlers into one completion and hands each message to the shared connection
 * core. A failed message goes to the error handler that copies of the proxy share, a reply goes to
 * the call's own handler, and an empty handler is skipped.
 */
#include "platform/xpc/xpc_remote_proxy.hpp"

#include <utility>

namespace quarn::platform::xpc {

XPCRemoteProxy::XPCRemoteProxy(std::shared_ptr<detail::XPCConnectionCore> connection, XPCInterface interface,
                               ErrorHandler errorHandler)
    : connection_(std::move(connection)),
      interface_(std::move(interface)),
      errorHandler_(std::make_shared<const ErrorHandler>(std::move(errorHandler))) {}

void XPCRemoteProxy::call(std::string selector, std::vector<XPCValue> arguments, ReplyHandler onReply) const {
    // The completion holds its own share of the error handler, so a failure can still be reported
    // after this proxy is gone.
    auto done = [errorHandler = errorHandler_, onReply = std::move(onReply)](
                    std::optional<XPCError> failure, std::vector<XPCValue> reply) mutable {
        if (failure) {
            if (*errorHandler) {
                (*errorHandler)(*failure);
            }
            return;
        }
        if (onReply) {
            onReply(std::move(reply));
        }
    };
    connection_->sendCall(std::move(selector), std::move(arguments), std::move(done));
}

void XPCRemoteProxy::send(std::string selector, std::vector<XPCValue> arguments) const {
    auto failed = [errorHandler = errorHandler_](XPCError failure) {
        if (*errorHandler) {
            (*errorHandler)(failure);
        }
    };
    connection_->sendOneWay(std::move(selector), std::move(arguments), std::move(failed));
}

}  // namespace quarn::platform::xpc
