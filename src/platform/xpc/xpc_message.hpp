#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xpc/xpc_value.hpp"

namespace quarn::platform::xpc {

// What a frame carries. The numbers are the kinds on the wire.
enum class XPCMessageKind : std::uint8_t {
    call = 1,    // a message that expects one reply with the same id
    oneWay = 2,  // a message without a reply
    reply = 3,   // the reply values of the call with the same id
    failedReply =
        4,  // the call with the same id failed on the receiving side: one error value, no reply values
};

// "call", "one-way", "reply", "failed reply".
std::string_view kindName(XPCMessageKind kind);

// One message. Calls and one-way messages name their selector; replies answer by id and carry no selector.
struct XPCMessage {
    XPCMessageKind kind = XPCMessageKind::oneWay;
    std::uint64_t id = 0;
    std::string selector;
    std::vector<XPCValue> values;

    bool operator==(const XPCMessage&) const = default;
};

}  // namespace quarn::platform::xpc
