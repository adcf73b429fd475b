#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/xpc/xpc_reply_block.hpp"
#include "platform/xpc/xpc_value.hpp"

namespace quarn::platform::xpc {

// One incoming message, checked against the exported interface: its values fit the declared arguments.
struct XPCIncomingMessage {
    std::string selector;
    std::vector<XPCValue> arguments;
    // Set for a call; none for a one-way message.
    std::optional<XPCReplyBlock> reply;
};

// The object a connection hands its incoming messages to. receive() runs on the connection's strand, one
// message at a time, with currentConnection() naming the connection; it should return soon and answer the
// reply later when the work takes time. An exception escaping it is logged and the reply block, destroyed
// unanswered, answers the caller with an error. Calls not yet answered count against the connection's limit
// of calls in flight (XPCConnectionOptions::maxIncomingCallsInFlight): at the limit, the calls that follow,
// and the one-way messages behind them, wait undelivered in the connection until one of them is answered.
class XPCExportedObject {
  public:
    virtual ~XPCExportedObject() = default;
    virtual void receive(XPCIncomingMessage message) = 0;
};

}  // namespace quarn::platform::xpc
