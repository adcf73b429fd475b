#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/xpc/xpc_connection_core.hpp"
#include "platform/xpc/xpc_error.hpp"
#include "platform/xpc/xpc_interface.hpp"
#include "platform/xpc/xpc_value.hpp"

namespace quarn::platform::xpc {

// The reply to one incoming call, given to the exported object with the call. Move-only; answer it once,
// now or later, from any thread:
// - reply(values) sends the reply values; values that do not fit the declared reply are a fault of the
//   receiver and send the caller a messageRefused error instead, and a reply too large for one frame sends
//   it replyTooLarge;
// - fail(error) sends the caller `error` in place of a reply;
// - a block destroyed without an answer sends the caller replyDropped, so no caller is left waiting.
// Later answers do nothing, and so does any answer once the connection has ended.
class XPCReplyBlock {
  public:
    XPCReplyBlock(std::weak_ptr<detail::XPCConnectionCore> connection, std::uint64_t id,
                  XPCInterface interface, const XPCSelectorDeclaration& declaration);
    ~XPCReplyBlock();
    XPCReplyBlock(XPCReplyBlock&& other) noexcept;
    XPCReplyBlock& operator=(XPCReplyBlock&& other) noexcept;
    XPCReplyBlock(const XPCReplyBlock&) = delete;
    XPCReplyBlock& operator=(const XPCReplyBlock&) = delete;

    void reply(std::vector<XPCValue> values);
    void fail(XPCError error);

    bool isAnswered() const { return answered_; }
    const XPCSelectorDeclaration& declaration() const { return *declaration_; }

    // Whether a reply with these values fits in one frame.
    static bool fits(const std::vector<XPCValue>& values);

  private:
    void dropUnanswered();

    std::weak_ptr<detail::XPCConnectionCore> connection_;
    std::uint64_t id_ = 0;
    XPCInterface interface_;  // keeps `declaration_` alive
    const XPCSelectorDeclaration* declaration_ = nullptr;
    bool answered_ = true;
};

}  // namespace quarn::platform::xpc
