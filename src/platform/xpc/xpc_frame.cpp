/*
 * Turns messages into length-prefixed little-endian frames and reads frame bodies back. Encoding
 * checks the message's shape, adds up the frame size, refuses one over the limit and only then
 * writes through a Writer. Decoding takes a body without its length prefix, walks it with a
 * bounds-checked Reader and ends with the same shape check. The head checks can also run alone on
 * a body that has only partly arrived. Faults in a message or frame are thrown as XPCFrameError.
 */
#include "platform/xpc/xpc_frame.hpp"

#include <cstring>
#include <utility>

#include "platform/foundation/utf8.hpp"

namespace quarn::platform::xpc {

std::string_view kindName(XPCMessageKind kind) {
    switch (kind) {
        case XPCMessageKind::call:
            return "call";
        case XPCMessageKind::oneWay:
            return "one-way";
        case XPCMessageKind::reply:
            return "reply";
        case XPCMessageKind::failedReply:
            return "failed reply";
    }
    return "unknown";
}

namespace {

// A body is the kind, the message id, the selector's size and bytes, the value count, then the
// values, each led by its tag byte. The size sums, the writer and the readers all depend on this
// layout.
constexpr std::size_t kKindBytes = 1;
constexpr std::size_t kIdBytes = 8;
constexpr std::size_t kSizeBytes = 4;
constexpr std::size_t kTagBytes = 1;

std::size_t stringSize(std::string_view text) {
    return kSizeBytes + text.size();
}

// Must agree byte for byte with writeValue, because encodeFrame writes the length prefix from this
// sum before it writes any value. The text "abc" counts 1 + 4 + 3 = 8 bytes: tag, size,
// characters.
std::size_t valueSize(const XPCValue& value) {
    switch (value.type()) {
        case XPCValueType::nil:
            return kTagBytes;
        case XPCValueType::text:
            return kTagBytes + stringSize(value.asText());
        case XPCValueType::i32:
        case XPCValueType::u32:
            return kTagBytes + 4;
        case XPCValueType::u64:
            return kTagBytes + 8;
        case XPCValueType::boolean:
            return kTagBytes + 1;
        case XPCValueType::bytes:
            return kTagBytes + kSizeBytes + value.asBytes().size();
        case XPCValueType::error:
            return kTagBytes + stringSize(value.asError().domain) + 8 +
                   stringSize(value.asError().description);
    }
    return kTagBytes;
}

// Error texts number values from 1, so index 0 is reported as "value 1".
std::string at(std::size_t index) {
    return "value " + std::to_string(index + 1);
}

// Checks the rules that tie the kind to the selector and the values.
void checkShape(XPCMessageKind kind, std::size_t selectorSize, const std::vector<XPCValue>& values) {
    // Calls and one-way messages must name a selector; both kinds of reply must leave it empty.
    const bool named = kind == XPCMessageKind::call || kind == XPCMessageKind::oneWay;
    if (named && selectorSize == 0) {
        throw XPCFrameError(std::string(kindName(kind)) + " without a selector");
    }
    if (!named && selectorSize != 0) {
        throw XPCFrameError(std::string(kindName(kind)) + " with a selector");
    }
    if (selectorSize > kXPCMaxSelectorBytes) {
        throw XPCFrameError("selector of " + std::to_string(selectorSize) + " bytes exceeds " +
                            std::to_string(kXPCMaxSelectorBytes));
    }
    // The count is tested first, so front() is never reached on an empty list.
    if (kind == XPCMessageKind::failedReply &&
        (values.size() != 1 || values.front().type() != XPCValueType::error)) {
        throw XPCFrameError("failed reply without exactly one error value");
    }
}

class Writer {
  public:
    // Reserving the whole frame size up front keeps the appends from reallocating; the buffer
    // still starts empty.
    explicit Writer(std::size_t size) { out_.reserve(size); }

    void u8(std::uint8_t value) { out_.push_back(value); }
    void u32(std::uint32_t value) { little(value, 4); }
    void u64(std::uint64_t value) { little(value, 8); }
    void raw(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        out_.insert(out_.end(), bytes, bytes + size);
    }
    void string(std::string_view text, const std::string& where) {
        // Checked on the sending side too, since the decoder refuses the same text. A throw here
        // abandons the partly written frame together with the writer.
        if (!isValidUtf8(text)) {
            throw XPCFrameError(where + ": text is not valid UTF-8");
        }
        // The size counts bytes, not characters: "é" in UTF-8 is written as size 2.
        u32(static_cast<std::uint32_t>(text.size()));
        raw(text.data(), text.size());
    }

    XPCBytes take() { return std::move(out_); }

  private:
    // Puts the lowest byte first by shifting, so the result does not depend on the host's byte
    // order: 0x0102 at width 4 becomes 02 01 00 00. The width may be at most 8, the size of the
    // local array.
    void little(std::uint64_t value, std::size_t width) {
        std::uint8_t bytes[8];
        for (std::size_t i = 0; i < width; ++i) {
            bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        raw(bytes, width);
    }

    XPCBytes out_;
};

void writeValue(Writer& writer, const XPCValue& value, std::size_t index) {
    // The enumerator's number is itself the tag on the wire, so renumbering XPCValueType would
    // change the format for both peers.
    writer.u8(static_cast<std::uint8_t>(value.type()));
    switch (value.type()) {
        case XPCValueType::nil:
            break;
        case XPCValueType::text:
            writer.string(value.asText(), at(index));
            break;
        case XPCValueType::i32:
            // The bit pattern travels unchanged: -1 goes out as FF FF FF FF and readValue casts it
            // back to -1.
            writer.u32(static_cast<std::uint32_t>(value.asI32()));
            break;
        case XPCValueType::u32:
            writer.u32(value.asU32());
            break;
        case XPCValueType::u64:
            writer.u64(value.asU64());
            break;
        case XPCValueType::boolean:
            writer.u8(value.asBool() ? 1 : 0);
            break;
        case XPCValueType::bytes:
            writer.u32(static_cast<std::uint32_t>(value.asBytes().size()));
            writer.raw(value.asBytes().data(), value.asBytes().size());
            break;
        case XPCValueType::error:
            writer.string(value.asError().domain, at(index) + " (error domain)");
            writer.u64(static_cast<std::uint64_t>(value.asError().code));
            writer.string(value.asError().description, at(index) + " (error description)");
            break;
    }
}

// A cursor over bytes it does not own, which must outlive it. Each read goes through need() before
// it advances, so offset_ never passes the end and the subtraction in left() cannot wrap.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> body) : body_(body) {}

    std::size_t left() const { return body_.size() - offset_; }

    std::uint8_t u8(const std::string& what) { return static_cast<std::uint8_t>(little(1, what)); }
    std::uint32_t u32(const std::string& what) { return static_cast<std::uint32_t>(little(4, what)); }
    std::uint64_t u64(const std::string& what) { return little(8, what); }

    // Returns a view into the body rather than a copy; callers copy what they keep.
    std::span<const std::uint8_t> raw(std::size_t size, const std::string& what) {
        need(size, what);
        const auto part = body_.subspan(offset_, size);
        offset_ += size;
        return part;
    }

    std::string string(const std::string& what) {
        const std::uint32_t size = u32(what + " size");
        // The announced size is held against the bytes left before the string is allocated, so a
        // huge size in a short frame throws without claiming memory.
        const auto part = raw(size, what);
        std::string text(reinterpret_cast<const char*>(part.data()), part.size());
        if (!isValidUtf8(text)) {
            throw XPCFrameError(what + ": text is not valid UTF-8");
        }
        return text;
    }

  private:
    void need(std::size_t size, const std::string& what) const {
        // Comparing with what is left avoids adding size to the offset, a sum that could overflow.
        if (left() < size) {
            throw XPCFrameError("truncated frame: " + what + " needs " + std::to_string(size) + " bytes, " +
                                std::to_string(left()) + " left");
        }
    }

    std::uint64_t little(std::size_t width, const std::string& what) {
        need(width, what);
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            // The byte is widened before the shift: left as an int, it could not be shifted by the
            // 32 to 56 bits that the upper half of a 64-bit value needs.
            value |= static_cast<std::uint64_t>(body_[offset_ + i]) << (8 * i);
        }
        offset_ += width;
        return value;
    }

    std::span<const std::uint8_t> body_;
    std::size_t offset_ = 0;
};

// The head of a body: the rules a frame can be held to before its values arrive.
void checkKind(std::uint8_t kind) {
    // A range test, which relies on the kinds being numbered without gaps from call to
    // failedReply.
    if (kind < static_cast<std::uint8_t>(XPCMessageKind::call) ||
        kind > static_cast<std::uint8_t>(XPCMessageKind::failedReply)) {
        throw XPCFrameError("unknown message kind " + std::to_string(kind));
    }
}

// Needs only the announced size, so an oversized selector is refused before its bytes are read or
// waited for.
void checkSelectorSize(std::uint32_t size) {
    if (size > kXPCMaxSelectorBytes) {
        throw XPCFrameError("selector of " + std::to_string(size) + " bytes exceeds " +
                            std::to_string(kXPCMaxSelectorBytes));
    }
}

void checkCount(std::uint32_t count, std::size_t maxValues) {
    // A count equal to maxValues still passes.
    if (count > maxValues) {
        throw XPCFrameError("value count " + std::to_string(count) + " exceeds the " +
                            std::to_string(maxValues) + " values a message may carry");
    }
}

XPCValue readValue(Reader& reader, std::size_t index) {
    const std::string where = at(index);
    // The tag decides how many bytes follow; an unknown one has no known length, so decoding
    // cannot skip it and has to stop.
    const std::uint8_t tag = reader.u8(where + " tag");
    switch (tag) {
        case static_cast<std::uint8_t>(XPCValueType::nil):
            return XPCValue::nil();
        case static_cast<std::uint8_t>(XPCValueType::text):
            return XPCValue::text(reader.string(where + " (text)"));
        case static_cast<std::uint8_t>(XPCValueType::i32):
            return XPCValue::i32(static_cast<std::int32_t>(reader.u32(where + " (i32)")));
        case static_cast<std::uint8_t>(XPCValueType::u32):
            return XPCValue::u32(reader.u32(where + " (u32)"));
        case static_cast<std::uint8_t>(XPCValueType::u64):
            return XPCValue::u64(reader.u64(where + " (u64)"));
        case static_cast<std::uint8_t>(XPCValueType::boolean): {
            const std::uint8_t flag = reader.u8(where + " (bool)");
            // Any other byte is refused rather than read as true, so each boolean has exactly one
            // encoding.
            if (flag > 1) {
                throw XPCFrameError(where + " (bool): " + std::to_string(flag) + " is neither 0 nor 1");
            }
            return XPCValue::boolean(flag == 1);
        }
        case static_cast<std::uint8_t>(XPCValueType::bytes): {
            const std::uint32_t size = reader.u32(where + " (bytes) size");
            const auto part = reader.raw(size, where + " (bytes)");
            // Copies the bytes out, so the value does not depend on the buffer behind the body.
            return XPCValue::bytes(XPCBytes(part.begin(), part.end()));
        }
        case static_cast<std::uint8_t>(XPCValueType::error): {
            // The fields are read in separate statements to fix their order: domain, code,
            // description, as writeValue puts them.
            XPCError error;
            error.domain = reader.string(where + " (error domain)");
            error.code = static_cast<std::int64_t>(reader.u64(where + " (error code)"));
            error.description = reader.string(where + " (error description)");
            return XPCValue::error(std::move(error));
        }
        default:
            throw XPCFrameError(where + ": unknown type tag " + std::to_string(tag));
    }
}

}  // namespace

std::size_t frameSize(const XPCMessage& message) {
    return frameSize(message.selector, message.values);
}

// Gives the size of the whole frame, header included, without needing an XPCMessage. It checks no
// limit. For the selector "ping" and no values the body is 1 + 8 + (4 + 4) + 4 = 21 bytes, and the
// header comes on top.
std::size_t frameSize(std::string_view selector, const std::vector<XPCValue>& values) {
    std::size_t size = kXPCFrameHeaderBytes + kKindBytes + kIdBytes + stringSize(selector) + kSizeBytes;
    for (const auto& value : values) {
        size += valueSize(value);
    }
    return size;
}

XPCBytes encodeFrame(const XPCMessage& message) {
    checkShape(message.kind, message.selector.size(), message.values);
    const std::size_t size = frameSize(message);
    // Tested before the writer reserves its buffer, so a message that is too large costs no
    // allocation of that size.
    if (!fitsInFrame(size)) {
        throw XPCFrameError("message of " + std::to_string(size - kXPCFrameHeaderBytes) +
                            " bytes exceeds the frame limit of " + std::to_string(kXPCMaxFrameBytes) +
                            " bytes");
    }
    Writer writer(size);
    // The prefix counts the body alone, without the header: 21 for a "ping" call with no values.
    writer.u32(static_cast<std::uint32_t>(size - kXPCFrameHeaderBytes));
    writer.u8(static_cast<std::uint8_t>(message.kind));
    writer.u64(message.id);
    writer.string(message.selector, "selector");
    writer.u32(static_cast<std::uint32_t>(message.values.size()));
    for (std::size_t i = 0; i < message.values.size(); ++i) {
        writeValue(writer, message.values[i], i);
    }
    return writer.take();
}

// Takes whatever part of a body has arrived and checks as far as it reaches. Returning early means
// no fault so far, not that the head is complete. It keeps no state, so a later call with more
// bytes starts again from the kind.
void checkFrameHead(std::span<const std::uint8_t> start, std::size_t maxValues) {
    Reader reader(start);
    if (reader.left() < kKindBytes) {
        return;
    }
    checkKind(reader.u8("kind"));
    // The id and the selector size are waited for together; the size can be judged once 1 + 8 + 4
    // = 13 bytes are there.
    if (reader.left() < kIdBytes + kSizeBytes) {
        return;
    }
    reader.u64("message id");
    const std::uint32_t selectorSize = reader.u32("selector size");
    checkSelectorSize(selectorSize);
    // Waiting for the selector and the count keeps a partial head from being reported as
    // truncated. With a 4-byte selector the count is checked from 21 bytes on.
    if (reader.left() < selectorSize + kSizeBytes) {
        return;
    }
    reader.raw(selectorSize, "selector");
    checkCount(reader.u32("value count"), maxValues);
}

XPCMessage decodeFrameBody(std::span<const std::uint8_t> body, std::size_t maxValues) {
    if (body.size() > kXPCMaxFrameBytes) {
        throw XPCFrameError("frame of " + std::to_string(body.size()) + " bytes exceeds the limit of " +
                            std::to_string(kXPCMaxFrameBytes) + " bytes");
    }
    Reader reader(body);
    XPCMessage message;
    const std::uint8_t kind = reader.u8("kind");
    checkKind(kind);
    message.kind = static_cast<XPCMessageKind>(kind);
    message.id = reader.u64("message id");
    const std::uint32_t selectorSize = reader.u32("selector size");
    checkSelectorSize(selectorSize);
    // Read raw instead of through reader.string(), so that the selector's limit is applied between
    // its size and its bytes.
    const auto selector = reader.raw(selectorSize, "selector");
    message.selector.assign(reinterpret_cast<const char*>(selector.data()), selector.size());
    if (!isValidUtf8(message.selector)) {
        throw XPCFrameError("selector is not valid UTF-8");
    }
    const std::uint32_t count = reader.u32("value count");
    checkCount(count, maxValues);
    // Every value takes at least its tag byte, so a count above the bytes left cannot be right either.
    if (count > reader.left()) {
        throw XPCFrameError("value count " + std::to_string(count) + " exceeds the " +
                            std::to_string(reader.left()) + " bytes left");
    }
    // Both checks above bound the count, so this reservation cannot be driven by an announced
    // number alone.
    message.values.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        message.values.push_back(readValue(reader, i));
    }
    // The values must use up the body exactly; leftover bytes mean that the length and the
    // contents disagree.
    if (reader.left() != 0) {
        throw XPCFrameError(std::to_string(reader.left()) + " trailing bytes after the last value");
    }
    // Comes last because the rule for failed replies needs the decoded values.
    checkShape(message.kind, message.selector.size(), message.values);
    return message;
}

}  // namespace quarn::platform::xpc
