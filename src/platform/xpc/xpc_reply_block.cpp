/*
 * Answers one incoming call at most once, through a weak link to the connection. The answered flag
 * gates each path: reply and fail set it before they send, a move hands it to the new block, and
 * destroying or overwriting an unanswered block sends a failure in its place.
 */
#include "platform/xpc/xpc_reply_block.hpp"

#include <utility>

#include "platform/xpc/xpc_connection_error.hpp"
#include "platform/xpc/xpc_frame.hpp"

namespace quarn::platform::xpc {

XPCReplyBlock::XPCReplyBlock(std::weak_ptr<detail::XPCConnectionCore> connection, std::uint64_t id,
                             XPCInterface interface, const XPCSelectorDeclaration& declaration)
    : connection_(std::move(connection)),
      id_(id),
      interface_(std::move(interface)),
      declaration_(&declaration),
      answered_(false) {}

XPCReplyBlock::~XPCReplyBlock() {
    dropUnanswered();
}

// The source is marked answered, so its destructor sends nothing for a call it no longer owns.
XPCReplyBlock::XPCReplyBlock(XPCReplyBlock&& other) noexcept
    : connection_(std::move(other.connection_)),
      id_(other.id_),
      interface_(std::move(other.interface_)),
      declaration_(other.declaration_),
      answered_(std::exchange(other.answered_, true)) {}

XPCReplyBlock& XPCReplyBlock::operator=(XPCReplyBlock&& other) noexcept {
    if (this != &other) {
        // The call held so far is about to be forgotten, so it is failed first, while its id and
        // connection are still here.
        dropUnanswered();
        connection_ = std::move(other.connection_);
        id_ = other.id_;
        interface_ = std::move(other.interface_);
        declaration_ = other.declaration_;
        answered_ = std::exchange(other.answered_, true);
    }
    return *this;
}

void XPCReplyBlock::reply(std::vector<XPCValue> values) {
    // The flag stays set even when the connection is gone, so a later fail() does nothing either.
    if (std::exchange(answered_, true)) {
        return;
    }
    if (const auto connection = connection_.lock()) {
        connection->sendReply(id_, *declaration_, std::move(values));
    }
}

void XPCReplyBlock::fail(XPCError error) {
    if (std::exchange(answered_, true)) {
        return;
    }
    if (const auto connection = connection_.lock()) {
        connection->sendFailedReply(id_, std::move(error));
    }
}

bool XPCReplyBlock::fits(const std::vector<XPCValue>& values) {
    return fitsInFrame(frameSize(std::string_view(), values));
}

void XPCReplyBlock::dropUnanswered() {
    if (!answered_) {
        fail(makeConnectionError(XPCConnectionErrorCode::replyDropped));
    }
}

}  // namespace quarn::platform::xpc
