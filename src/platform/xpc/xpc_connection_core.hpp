#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/xpc/xpc_error.hpp"
#include "platform/xpc/xpc_interface.hpp"
#include "platform/xpc/xpc_value.hpp"
#include "runtime/unique_function.hpp"

namespace quarn::platform::xpc {

// How an outgoing call ended: with the error that failed it, or with its reply values (which fit the
// declared reply). Called exactly once, on the connection's strand.
using XPCCallCompletion =
    runtime::UniqueFunction<void(std::optional<XPCError> failure, std::vector<XPCValue> reply)>;
// Called, on the connection's strand, when a one-way message could not be sent.
using XPCSendFailure = runtime::UniqueFunction<void(XPCError failure)>;

namespace detail {

// What remote proxies and reply blocks need of their connection. Implemented inside XPCConnection; every
// member is safe from any thread, never blocks and never calls back inline.
class XPCConnectionCore {
  public:
    virtual ~XPCConnectionCore() = default;

    virtual void sendCall(std::string selector, std::vector<XPCValue> arguments, XPCCallCompletion done) = 0;
    virtual void sendOneWay(std::string selector, std::vector<XPCValue> arguments, XPCSendFailure failed) = 0;
    // The reply to incoming call `id` of `declaration`, checked against its declared reply.
    virtual void sendReply(std::uint64_t id, const XPCSelectorDeclaration& declaration,
                           std::vector<XPCValue> values) = 0;
    virtual void sendFailedReply(std::uint64_t id, XPCError error) = 0;
};

}  // namespace detail

}  // namespace quarn::platform::xpc
