#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/xpc/xpc_message.hpp"

namespace quarn::platform::xpc {

// Cuts the bytes of a stream into messages. Read into prepare(), commit() what was read, then take messages
// with next() until it gives none.
//
// Memory follows what has arrived, never what a length prefix announces: while a frame is incomplete, the
// space prepare() offers is at most as large as the part of it already buffered (or one read chunk), so the
// buffer doubles as the body comes in and a peer that announces 64 MiB and sends a little costs a little.
// A large body then arrives in reads that double in size, and the buffer is copied about once more in all.
class XPCFrameReader {
  public:
    static constexpr std::size_t kReadChunk = 64 * 1024;

    XPCFrameReader() = default;
    XPCFrameReader(const XPCFrameReader&) = delete;
    XPCFrameReader& operator=(const XPCFrameReader&) = delete;

    // Space for the next read: at least `minimum` bytes, and, for a frame whose length is already known,
    // room for as much more of it as has arrived (no more than the rest of it). Never throws for a bad
    // length (next() reports it); throws std::bad_alloc when the buffer cannot grow.
    std::span<std::uint8_t> prepare(std::size_t minimum = kReadChunk);
    // Marks `count` bytes of the span from prepare() as read.
    void commit(std::size_t count);

    // The next whole message, or none when more bytes are needed. Throws XPCFrameError for a length prefix
    // of 0 or above kXPCMaxFrameBytes and for a head that shows the frame malformed (a value count above
    // `maxValues` included; see checkFrameHead), both as soon as they have arrived, and for a malformed
    // body (see decodeFrameBody); after that the stream cannot be trusted and the reader must not be used
    // again.
    std::optional<XPCMessage> next(std::size_t maxValues);

    std::size_t buffered() const { return end_ - begin_; }

  private:
    // The size of the whole frame at begin_, once its prefix is buffered; capped at the largest frame.
    std::optional<std::size_t> pendingFrameSize() const;
    void reserveTail(std::size_t need);

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace quarn::platform::xpc
