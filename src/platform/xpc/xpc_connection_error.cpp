/*
 * Builds the errors a connection reports about itself: a code picks its fixed sentence, which is
 * joined with the shared domain and the code's number in an XPCError.
 */
#include "platform/xpc/xpc_connection_error.hpp"

#include <string>

namespace quarn::platform::xpc {

namespace {

std::string describe(XPCConnectionErrorCode code) {
    switch (code) {
        case XPCConnectionErrorCode::interrupted:
            return "The connection was interrupted.";
        case XPCConnectionErrorCode::invalid:
            return "The connection is invalid.";
        case XPCConnectionErrorCode::replyDropped:
            return "The receiver released the reply block without replying.";
        case XPCConnectionErrorCode::replyTooLarge:
            return "The reply is too large to send in one message.";
        case XPCConnectionErrorCode::messageRefused:
            return "The message does not fit its interface and was not sent.";
    }
    // Reached only by a number cast to the enum that matches no enumerator; every named code has
    // returned above.
    return "The connection failed.";
}

}  // namespace

XPCError makeConnectionError(XPCConnectionErrorCode code) {
    return XPCError{std::string(kXPCConnectionErrorDomain), static_cast<std::int64_t>(code), describe(code)};
}

}  // namespace quarn::platform::xpc
