#pragma once

#include <cstdint>
#include <string_view>

#include "platform/xpc/xpc_error.hpp"

namespace quarn::platform::xpc {

// The domain of the errors a connection reports itself (as opposed to errors that a peer sends as values).
inline constexpr std::string_view kXPCConnectionErrorDomain = "XPCConnectionErrorDomain";

enum class XPCConnectionErrorCode : std::int64_t {
    interrupted = 1,    // the peer went away (it closed the socket or exited)
    invalid = 2,        // the connection is over: invalidated, refused, never connected, or broken by a fault
    replyDropped = 3,   // the receiver released the reply block without calling it
    replyTooLarge = 4,  // the receiver's reply did not fit in one frame
    messageRefused = 5,  // the message did not fit the interface or a frame, and was not sent
};

// An error of kXPCConnectionErrorDomain with the code and its fixed description.
XPCError makeConnectionError(XPCConnectionErrorCode code);

}  // namespace quarn::platform::xpc
