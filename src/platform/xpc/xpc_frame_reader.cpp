/*
 * Received bytes sit in one buffer as a window from begin_ to end_, and whole frames are taken
 * from its front. A read goes through prepare(), which makes room behind the window, and commit(),
 * which extends it; next() then decodes the frame at begin_ and moves the window past it. The
 * length prefix is read again on each call, so no parse state is kept between reads.
 */
#include "platform/xpc/xpc_frame_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/xpc/xpc_frame.hpp"

namespace quarn::platform::xpc {

namespace {

// A buffer grown for a large frame goes back to this size once it is empty again.
constexpr std::size_t kKeptCapacity = 4 * XPCFrameReader::kReadChunk;

// Lowest byte first, so 00 01 00 00 gives 256. The casts precede the shifts because a promoted
// byte of 80 hex or above would reach the sign bit of an int.
std::uint32_t lengthPrefix(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

std::optional<std::size_t> XPCFrameReader::pendingFrameSize() const {
    if (buffered() < kXPCFrameHeaderBytes) {
        return std::nullopt;
    }
    // Capped, not refused, so that prepare() does not size the buffer from a bad length; next()
    // reports it.
    const std::size_t body = std::min<std::size_t>(lengthPrefix(data_.get() + begin_), kXPCMaxFrameBytes);
    return kXPCFrameHeaderBytes + body;
}

void XPCFrameReader::reserveTail(std::size_t need) {
    if (capacity_ - end_ >= need) {
        return;
    }
    const std::size_t kept = buffered();
    // Sliding the window to the front is enough when the consumed space covers the need. The
    // ranges may overlap, hence memmove.
    if (begin_ > 0 && capacity_ - kept >= need) {
        std::memmove(data_.get(), data_.get() + begin_, kept);
        begin_ = 0;
        end_ = kept;
        return;
    }
    // Exactly what is asked: prepare() already asks in doubling steps while a frame comes in.
    const std::size_t capacity = kept + need;
    // Allocated before any member changes, so std::bad_alloc leaves the buffered bytes as they
    // were.
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (kept > 0) {
        std::memcpy(grown.get(), data_.get() + begin_, kept);
    }
    data_ = std::move(grown);
    capacity_ = capacity;
    begin_ = 0;
    end_ = kept;
}

std::span<std::uint8_t> XPCFrameReader::prepare(std::size_t minimum) {
    std::size_t need = std::max<std::size_t>(minimum, 1);
    if (const auto frame = pendingFrameSize(); frame && *frame > buffered()) {
        // As much again as has arrived, up to the rest of the frame: the buffer doubles with the bytes the
        // peer has actually sent.
        const std::size_t missing = *frame - buffered();
        // With 64 KiB buffered of a frame with a 1 MiB body this asks for 64 KiB more, then for
        // 128 KiB once 128 KiB are there.
        need = std::max(need, std::min(missing, std::max(buffered(), kReadChunk)));
    }
    reserveTail(need);
    return {data_.get() + end_, capacity_ - end_};
}

void XPCFrameReader::commit(std::size_t count) {
    end_ = std::min(end_ + count, capacity_);
}

std::optional<XPCMessage> XPCFrameReader::next(std::size_t maxValues) {
    if (buffered() < kXPCFrameHeaderBytes) {
        return std::nullopt;
    }
    const std::uint32_t length = lengthPrefix(data_.get() + begin_);
    if (length == 0) {
        throw XPCFrameError("empty frame");
    }
    if (length > kXPCMaxFrameBytes) {
        throw XPCFrameError("frame length " + std::to_string(length) + " exceeds the limit of " +
                            std::to_string(kXPCMaxFrameBytes) + " bytes");
    }
    if (buffered() - kXPCFrameHeaderBytes < length) {
        checkFrameHead({data_.get() + begin_ + kXPCFrameHeaderBytes, buffered() - kXPCFrameHeaderBytes},
                       maxValues);
        return std::nullopt;
    }
    auto message = decodeFrameBody({data_.get() + begin_ + kXPCFrameHeaderBytes, length}, maxValues);
    // Moved only after decoding succeeded; a throw leaves begin_ on the malformed frame.
    begin_ += kXPCFrameHeaderBytes + length;
    if (begin_ == end_) {
        begin_ = end_ = 0;
        if (capacity_ > kKeptCapacity) {
            // The capacity must drop to 0 with the buffer, or reserveTail() would offer space that
            // is no longer there.
            data_.reset();
            capacity_ = 0;
        }
    }
    return message;
}

}  // namespace quarn::platform::xpc
