#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/xpc/xpc_message.hpp"

namespace quarn::platform::xpc {

// The largest frame body, and the longest selector, a connection sends or accepts.
inline constexpr std::size_t kXPCMaxFrameBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kXPCMaxSelectorBytes = 1024;
// The length prefix in front of every body.
inline constexpr std::size_t kXPCFrameHeaderBytes = 4;

// A frame that cannot be encoded or decoded. what() names the fault and where it is ("value 3 (bytes):
// needs 1048576 bytes, 20 left"), never the contents of a value.
class XPCFrameError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The wire form of one message. Every integer is little-endian.
//
//   frame  = length:u32 body                    length = the size of body, 1 to kXPCMaxFrameBytes
//   body   = kind:u8 id:u64 selector:string count:u32 value{count}
//   string = size:u32 UTF-8 bytes
//   value  = tag:u8 payload, the tag being the XPCValueType:
//            nil: nothing; text: string; i32, u32: 4 bytes; u64: 8 bytes; bool: one byte, 0 or 1;
//            bytes: size:u32 bytes; error: domain:string code:i64 description:string
//
// A call or one-way message has a selector of 1 to kXPCMaxSelectorBytes bytes; a reply or failed reply has
// none, and a failed reply carries exactly one error value. Decoding is strict: any other byte sequence,
// trailing bytes included, is refused with XPCFrameError.

// The size of the whole frame (length prefix included) that encodeFrame() would give, without encoding.
std::size_t frameSize(const XPCMessage& message);
// The same for a message with this selector and these values, whatever its kind.
std::size_t frameSize(std::string_view selector, const std::vector<XPCValue>& values);

// Whether a message of this frame size can be sent.
inline bool fitsInFrame(std::size_t frameBytes) {
    return frameBytes <= kXPCFrameHeaderBytes + kXPCMaxFrameBytes;
}

// The whole frame. Throws XPCFrameError when the body would exceed kXPCMaxFrameBytes or the message breaks
// a rule above (a text that is not UTF-8, a selector where none belongs).
XPCBytes encodeFrame(const XPCMessage& message);

// Decodes one body (the bytes after the length prefix). Throws XPCFrameError.
//
// `maxValues` is the most values the receiver takes in one message (the largest arity of the interfaces it
// checks messages against; see XPCInterface::largestArity). A count above it, or above the bytes left, is
// refused before anything is set aside for the values: a value costs the peer one byte on the wire and far
// more in memory, so the count a peer announces is never trusted further than the interfaces allow.
XPCMessage decodeFrameBody(std::span<const std::uint8_t> body, std::size_t maxValues);

// Checks the start of a body whose rest has not arrived: throws the XPCFrameError decodeFrameBody would
// throw for a kind, selector size or value count that the bytes present already show to be wrong, so a
// frame that cannot be accepted is refused without waiting for (and holding) its body. Passes when `start`
// is too short to tell.
void checkFrameHead(std::span<const std::uint8_t> start, std::size_t maxValues);

}  // namespace quarn::platform::xpc
