/*
 * Checks Base64 in both directions against fixed pairs of bytes and text, then checks that
 * decoding refuses text which is not in the one canonical form. Both decoders, to bytes and to
 * text, must agree on every input.
 */
#include "common/ipc/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.hpp"

namespace quarn::common {
namespace {

using testing::textOf;

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
    // The last entry gives its length of 5 because a plain literal would end at the NUL byte. Its
    // text holds both + and /.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
    };
    for (const auto& [bytes, text] : vectors) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Base64::encode(std::string_view(bytes)), text);
        EXPECT_EQ(Base64::encodedSize(bytes.size()), text.size());
        std::vector<std::uint8_t> appended{'>'};  // appended after what the buffer holds
        Base64::append(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), appended);
        EXPECT_EQ(textOf(appended), ">" + text);
        const auto decoded = Base64::decode(text);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(textOf(*decoded), bytes);
        EXPECT_EQ(Base64::decodeText(text), bytes);
    }
}

TEST(Base64Test, RefusesAnythingButCanonicalPaddedText) {
    // Zh== has good padding but leaves unused bits set: h is 33, binary 100001, and its low four
    // bits must be zero, as in Zg==. Zm9= fails likewise on two bits.
    for (const char* text : {"Zg", "Zg=", "Zm9", "Z===", "====", "Zg==Zg==", "Zm9v\n", "Zm 9v", "Zm9-",
                             "Zm9_", "Zh==", "Zm9=", "=Zm9", "Zm=v"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Base64::decode(text));
        EXPECT_FALSE(Base64::decodeText(text));
    }
}

}  // namespace
}  // namespace quarn::common
