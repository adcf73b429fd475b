/*
 * Checks that XPC messages survive encoding and decoding, and that damaged or oversized ones end
 * in XPCFrameError. Helpers build messages and raw bytes; encodeFrame turns a message into a
 * length-prefixed frame, and the bytes go either straight to decodeFrameBody, without the prefix,
 * or through an XPCFrameReader. The reader is driven in a fixed order: prepare offers space, the
 * bytes are copied in, commit says how many were written, and next yields a message or nullopt
 * while one is incomplete. Random input comes from generators with fixed seeds.
 */
#include "platform/xpc/xpc_frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/foundation/utf8.hpp"
#include "platform/xpc/xpc_frame_reader.hpp"

namespace quarn::platform::xpc {
namespace {

using ::testing::HasSubstr;

// More values than any message of these tests carries.
constexpr std::size_t kMaxValues = 16;

// Thirteen values, within kMaxValues, chosen for the edges of their types: empty and multi-byte
// text, the extremes of the integers, both booleans, empty bytes, and bytes with zeros inside that
// would be cut short if handled as a C string. Adding values past sixteen would make the decoder
// refuse the message in the tests that share it.
XPCMessage everyValueType() {
    XPCMessage message;
    message.kind = XPCMessageKind::call;
    message.id = std::numeric_limits<std::uint64_t>::max() - 1;
    message.selector = "everyValue:reply:";
    message.values = {
        XPCValue::nil(),
        XPCValue::text(""),
        XPCValue::text("Grüße, 世界 🌍"),
        XPCValue::i32(std::numeric_limits<std::int32_t>::min()),
        XPCValue::i32(-1),
        XPCValue::u32(std::numeric_limits<std::uint32_t>::max()),
        XPCValue::u64(std::numeric_limits<std::uint64_t>::max()),
        XPCValue::boolean(true),
        XPCValue::boolean(false),
        XPCValue::bytes({}),
        XPCValue::bytes({0, 1, 0, 255}),
        XPCValue::error(XPCError{"SomeDomain", -42, "It failed."}),
        XPCValue::error(XPCError{"", std::numeric_limits<std::int64_t>::min(), ""}),
    };
    return message;
}

// Feeds a whole stream to a reader in the given chunk sizes and collects every message.
std::vector<XPCMessage> readAll(const XPCBytes& stream, std::mt19937& random, std::size_t maxChunk) {
    XPCFrameReader reader;
    std::vector<XPCMessage> messages;
    std::size_t offset = 0;
    while (offset < stream.size()) {
        // The draw starts at 1 so that every pass moves forward, and the minimum keeps the last
        // chunk from running past the end of the stream.
        const std::size_t chunk = std::min<std::size_t>(
            std::uniform_int_distribution<std::size_t>(1, maxChunk)(random), stream.size() - offset);
        const auto space = reader.prepare(chunk);
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(offset), chunk, space.begin());
        reader.commit(chunk);
        offset += chunk;
        // One chunk may complete several frames or none, so the reader is drained until it returns
        // nullopt before more bytes go in.
        while (auto message = reader.next(kMaxValues)) {
            messages.push_back(std::move(*message));
        }
    }
    // The streams passed in end on a frame boundary, so leftover bytes would mean that a frame was
    // taken with the wrong length.
    EXPECT_EQ(reader.buffered(), 0u);
    return messages;
}

// Lays a number out in the frame's byte order, lowest byte first: 4096 becomes 00 10 00 00. Tests
// use it to write prefixes and sizes by hand, including ones that the encoder would refuse to
// produce.
XPCBytes u32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

XPCBytes join(std::initializer_list<XPCBytes> parts) {
    XPCBytes joined;
    for (const auto& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

// Hands `bytes` to `reader` in one read.
void feed(XPCFrameReader& reader, const XPCBytes& bytes) {
    const auto space = reader.prepare(bytes.size());
    std::copy(bytes.begin(), bytes.end(), space.begin());
    reader.commit(bytes.size());
}

// Drops the length prefix, since decodeFrameBody starts at the kind byte. The message must be one
// that encodeFrame accepts, or this throws.
XPCBytes bodyOf(const XPCMessage& message) {
    auto frame = encodeFrame(message);
    return XPCBytes(frame.begin() + kXPCFrameHeaderBytes, frame.end());
}

TEST(XPCFrame, EveryValueTypeAndKindRoundTripsThroughAStream) {
    std::vector<XPCMessage> sent;
    sent.push_back(everyValueType());
    sent.push_back(XPCMessage{XPCMessageKind::oneWay, 7, "note:", {XPCValue::u64(1)}});
    sent.push_back(XPCMessage{XPCMessageKind::reply, 7, "", {}});
    sent.push_back(XPCMessage{XPCMessageKind::failedReply, 8, "", {XPCValue::error(XPCError{"D", 3, "x"})}});
    XPCBytes stream;
    for (const auto& message : sent) {
        const auto frame = encodeFrame(message);
        // frameSize counts the length prefix too, as it must equal the whole encoded frame.
        EXPECT_EQ(frame.size(), frameSize(message));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }

    std::mt19937 random(7);
    // Chunks of one byte split every field, chunks of up to five cut at uneven places, and chunks
    // of up to the whole stream can bring several frames in a single commit.
    for (const std::size_t maxChunk : {std::size_t{1}, std::size_t{5}, stream.size()}) {
        EXPECT_EQ(readAll(stream, random, maxChunk), sent) << "chunks of at most " << maxChunk;
    }
}

TEST(XPCFrame, OneMebibyteBytesValueRoundTrips) {
    XPCBytes payload(1024 * 1024);
    std::mt19937 random(3);
    for (auto& byte : payload) {
        byte = static_cast<std::uint8_t>(random());
    }
    // The nil after the payload shows that decoding resumes exactly where the large value ends.
    const XPCMessage message{XPCMessageKind::reply, 1, "", {XPCValue::bytes(payload), XPCValue::nil()}};

    // Chunks of at most 300 KiB mean that the frame needs four reads or more, so it has to be put
    // together across commits.
    std::mt19937 chunks(5);
    const auto received = readAll(encodeFrame(message), chunks, 300 * 1024);

    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received.front(), message);
}

TEST(XPCFrame, MalformedBodiesAreRefusedNamingTheFault) {
    const XPCBytes good = bodyOf(XPCMessage{XPCMessageKind::call, 1, "sel:", {XPCValue::boolean(true)}});
    // Offsets in `good`: kind 0, id 1-8, selector size 9-12, selector 13-16, count 17-20, tag 21, flag 22.
    struct Case {
        const char* name;
        std::function<void(XPCBytes&)> spoil;
        const char* fault;
        // Two cases override this limit. With 200, a count of 200 passes the limit and is then
        // measured against the 2 bytes left; with 0, the single value of the untouched body is
        // already too many.
        std::size_t maxValues = kMaxValues;
    };
    // Sizes are stored lowest byte first, so setting one byte gives a predictable number. Selector
    // size 4 with 0x10 in its second byte is 4 + 4096 = 4100, and count 1 with 0xFF in its top
    // byte is 4278190081. That last case expects the message about the limit, not the one about
    // the bytes left, which fixes the order of the two checks.
    const std::vector<Case> cases{
        {"unknown kind", [](XPCBytes& b) { b[0] = 9; }, "unknown message kind 9"},
        {"unknown type tag", [](XPCBytes& b) { b[21] = 8; }, "value 1: unknown type tag 8"},
        {"bool neither 0 nor 1", [](XPCBytes& b) { b[22] = 2; }, "value 1 (bool): 2 is neither 0 nor 1"},
        {"selector not UTF-8", [](XPCBytes& b) { b[13] = 0xC0; }, "selector is not valid UTF-8"},
        {"trailing bytes", [](XPCBytes& b) { b.push_back(0); }, "1 trailing bytes"},
        {"count beyond the body", [](XPCBytes& b) { b[17] = 200; },
         "value count 200 exceeds the 2 bytes left", 200},
        {"count beyond what the receiver takes", [](XPCBytes&) {},
         "value count 1 exceeds the 0 values a message may carry", 0},
        {"count beyond what the receiver takes, before the body", [](XPCBytes& b) { b[20] = 0xFF; },
         "value count 4278190081 exceeds the 16 values"},
        {"selector size beyond the limit", [](XPCBytes& b) { b[10] = 0x10; },
         "selector of 4100 bytes exceeds"},
        {"selector beyond the body", [](XPCBytes& b) { b[9] = 100; }, "truncated frame: selector needs 100"},
        {"call without selector",
         [](XPCBytes& b) {
             // The encoder refuses a call without a selector, so a valid reply is encoded and its
             // kind byte is changed afterwards.
             b = bodyOf(XPCMessage{XPCMessageKind::reply, 1, "", {}});
             b[0] = 1;
         },
         "call without a selector"},
        {"reply with selector", [](XPCBytes& b) { b[0] = 3; }, "reply with a selector"},
        {"failed reply without an error",
         [](XPCBytes& b) {
             // Same approach: the boolean is legal in a reply, and only the new kind byte makes it
             // wrong.
             b = bodyOf(XPCMessage{XPCMessageKind::reply, 1, "", {XPCValue::boolean(true)}});
             b[0] = 4;
         },
         "failed reply without exactly one error value"},
    };
    for (const auto& c : cases) {
        XPCBytes body = good;
        c.spoil(body);
        try {
            decodeFrameBody(body, c.maxValues);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const XPCFrameError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.fault)) << c.name;
        }
    }

    XPCMessage text{XPCMessageKind::oneWay, 1, "t:", {XPCValue::text("ab")}};
    XPCBytes badText = bodyOf(text);
    // The text is the only value, so its last byte is also the last of the body. Replacing 'b'
    // with 0xFF, which no UTF-8 text contains, leaves the sizes right and spoils only the content.
    badText.back() = 0xFF;
    EXPECT_THROW(decodeFrameBody(badText, kMaxValues), XPCFrameError);
}

TEST(XPCFrame, EveryTruncationOfABodyIsRefused) {
    const XPCBytes body = bodyOf(everyValueType());
    // Stops one byte short of the full body, which is valid. Size 0 covers an empty body.
    for (std::size_t size = 0; size < body.size(); ++size) {
        EXPECT_THROW(decodeFrameBody({body.data(), size}, kMaxValues), XPCFrameError)
            << "first " << size << " bytes";
    }
}

TEST(XPCFrame, EncodingRefusesWhatTheDecoderWouldRefuse) {
    EXPECT_THROW(encodeFrame(XPCMessage{XPCMessageKind::oneWay, 1, "t:", {XPCValue::text("\xC3")}}),
                 XPCFrameError);
    EXPECT_THROW(encodeFrame(XPCMessage{XPCMessageKind::call, 1, "", {}}), XPCFrameError);
    EXPECT_THROW(encodeFrame(XPCMessage{XPCMessageKind::reply, 1, "sel:", {}}), XPCFrameError);

    XPCMessage oversize{XPCMessageKind::reply, 1, "", {}};
    // The payload alone is as large as the limit, so the fields around it push the frame over.
    oversize.values.push_back(XPCValue::bytes(XPCBytes(kXPCMaxFrameBytes)));
    EXPECT_FALSE(fitsInFrame(frameSize(oversize)));
    try {
        encodeFrame(oversize);
        ADD_FAILURE() << "encoded an oversize frame";
    } catch (const XPCFrameError& error) {
        EXPECT_THAT(error.what(), HasSubstr("exceeds the frame limit of 67108864 bytes"));
    }
}

// What a length prefix or the head of a body already shows to be wrong is refused as soon as it has arrived,
// without waiting for the rest of a frame that can never be taken.
TEST(XPCFrameReader, RefusesAFrameAsSoonAsItsPrefixOrHeadShowsItWrong) {
    // Parentheses matter here: they give eight zero bytes, while braces would give the two bytes 8
    // and 0.
    const XPCBytes id(8, 0);
    const XPCBytes largest = u32(kXPCMaxFrameBytes);
    struct Case {
        XPCBytes start;
        const char* fault;
    };
    // Apart from the first three, the cases announce the largest length allowed, so the prefix
    // passes and the refusal has to come from the few head bytes that follow.
    const std::vector<Case> cases{
        {u32(0), "empty frame"},
        {u32(kXPCMaxFrameBytes + 1), "frame length 67108865 exceeds the limit"},
        {u32(~std::uint32_t{0}), "frame length 4294967295 exceeds the limit"},
        {join({largest, {9}}), "unknown message kind 9"},
        {join({largest, {1}, id, u32(4096)}), "selector of 4096 bytes exceeds 1024"},
        {join({largest, {1}, id, u32(2), {'a', ':'}, u32(kMaxValues + 1)}),
         "value count 17 exceeds the 16 values a message may carry"},
    };
    for (const auto& c : cases) {
        XPCFrameReader reader;
        feed(reader, c.start);
        try {
            reader.next(kMaxValues);
            ADD_FAILURE() << c.fault << ": not refused";
        } catch (const XPCFrameError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.fault));
        }
    }

    // A head that is fine so far waits for the rest.
    XPCFrameReader reader;
    // Sixteen values is exactly the limit, one fewer than in the refused case above, so the reader
    // has to report an incomplete frame instead of throwing.
    feed(reader, join({largest, {1}, id, u32(2), {'a', ':'}, u32(kMaxValues)}));
    EXPECT_EQ(reader.next(kMaxValues), std::nullopt);
}

// A peer that announces a large frame and sends a little of it costs a little: the space the reader offers
// stays within what has arrived (or one read chunk), and doubles as the frame comes in.
TEST(XPCFrameReader, GrowsWithTheBytesThatArriveNotWithTheAnnouncedLength) {
    XPCMessage message{XPCMessageKind::reply, 1, "", {XPCValue::bytes(XPCBytes(8 * 1024 * 1024, 0x5A))}};
    const XPCBytes stream = encodeFrame(message);
    XPCFrameReader reader;
    std::size_t offset = 0;
    std::size_t reads = 0;
    std::optional<XPCMessage> received;
    while (!received) {
        // A read fills the space offered, as a socket that has more than enough bytes waiting would.
        const auto space = reader.prepare();
        EXPECT_LE(space.size(),
                  std::max(reader.buffered(), XPCFrameReader::kReadChunk) + XPCFrameReader::kReadChunk)
            << "with " << reader.buffered() << " bytes buffered";
        const std::size_t count = std::min(space.size(), stream.size() - offset);
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(offset), count, space.begin());
        reader.commit(count);
        offset += count;
        ++reads;
        received = reader.next(kMaxValues);
    }
    EXPECT_EQ(*received, message);
    // If every read doubles what is buffered, the eighth reaches 8 MiB and a ninth brings the few
    // bytes beyond the payload. The bound leaves some slack, but growth by a fixed chunk would
    // need over a hundred reads.
    EXPECT_LE(reads, 12u);  // doubling from one chunk: 64 KiB, 128 KiB, ... 8 MiB

    // The largest frame announced, and the first bytes of its body.
    XPCFrameReader announced;
    feed(announced, join({u32(kXPCMaxFrameBytes), {1}, XPCBytes(8, 0)}));
    EXPECT_EQ(announced.next(kMaxValues), std::nullopt);
    // Only 13 bytes have arrived, so the space offered must stay at one chunk even though 64 MiB
    // were announced.
    EXPECT_LE(announced.prepare().size(), XPCFrameReader::kReadChunk);
}

TEST(XPCUtf8, AcceptsWellFormedTextOnly) {
    EXPECT_TRUE(isValidUtf8(""));
    EXPECT_TRUE(isValidUtf8("plain ASCII that is longer than eight bytes"));
    // Sequences of two, three and four bytes, ending with U+10FFFF, the highest code point.
    EXPECT_TRUE(isValidUtf8("\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8C\x8D \xF4\x8F\xBF\xBF"));
    // In order: a lone continuation byte, a lead byte with nothing after it, overlong forms of '/'
    // in two and three bytes, a surrogate, a code point above U+10FFFF, a five-byte form, and a
    // bad byte after eight ASCII ones, which a check working in blocks of eight could miss.
    for (const char* bad : {"\x80", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                            "\xF8\x88\x80\x80\x80", "abcdefgh\xFF"}) {
        EXPECT_FALSE(isValidUtf8(bad)) << ::testing::PrintToString(std::string(bad));
    }
}

// Random bytes, and valid frames with bytes flipped or cut short: every input decodes or is refused with
// XPCFrameError, and whatever decodes encodes back to the same body.
TEST(XPCFrame, RandomAndSpoiledInputIsDecodedOrRefusedNeverAnythingElse) {
    std::mt19937 random(20240611);
    const XPCBytes good = bodyOf(everyValueType());
    std::size_t decoded = 0;
    for (int round = 0; round < 3000; ++round) {
        XPCBytes input;
        switch (round % 3) {
            case 0:
                input.resize(std::uniform_int_distribution<std::size_t>(0, 96)(random));
                for (auto& byte : input) {
                    byte = static_cast<std::uint8_t>(random());
                }
                break;
            case 1:
                input = good;
                for (int flips = 0; flips < 3; ++flips) {
                    // Overwrites a byte, possibly with the value it had or at a place already hit,
                    // so an input may differ in fewer than three bytes.
                    input[random() % input.size()] = static_cast<std::uint8_t>(random());
                }
                break;
            default:
                // The remainder is below the full size, so at least one byte is always cut off.
                input.assign(good.begin(),
                             good.begin() + static_cast<std::ptrdiff_t>(random() % good.size()));
                break;
        }
        try {
            const auto message = decodeFrameBody(input, kMaxValues);
            ++decoded;
            // Holds only if a message has a single encoding. A boolean byte of 2 read as true, for
            // example, would come back as 1 and differ from the input.
            EXPECT_EQ(bodyOf(message), input);
        } catch (const XPCFrameError&) {
        }
    }
    // Guards against a run in which everything is refused and the comparison above is never made.
    EXPECT_GT(decoded, 0u);  // some flips land in a value and keep the body well formed
}

}  // namespace
}  // namespace quarn::platform::xpc
