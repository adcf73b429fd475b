/*
 * Checks the cutting of text to a byte budget measured as it is written inside JSON, where an
 * escape takes more room than the character it stands for. Results are compared with the size
 * nlohmann::json really writes, so the cutting and the counting function both have to agree with
 * the serializer.
 */
#include "common/identity_app/bounded_json_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quarn::common {
namespace {

// The bus's own writing of a text, without the quotes.
std::size_t writtenBytes(const std::string& text) {
    // Strict handling throws on ill-formed UTF-8, so measuring a result also proves it
    // well-formed.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict).size() - 2;
}

TEST(BoundedJsonTextTest, CutsToTheJsonSizeAtCharacterBoundaries) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t bound;
        KeepPart keep;
        std::string expected;
    };
    // The ellipsis takes three bytes of the bound. With a bound of 8, five remain and abcdefghij
    // keeps abcde; with 6, three remain, enough for a and an escaped quote. Literals are split
    // after a hex escape where the next letter would otherwise be read as part of it.
    const std::vector<Case> cases = {
        {"fits as it is", "Docs/a.txt", 10, KeepPart::start, "Docs/a.txt"},
        {"start kept", "abcdefghij", 8, KeepPart::start, "abcde\xE2\x80\xA6"},
        {"end kept", "Docs/deep/a.txt", 8, KeepPart::end,
         "\xE2\x80\xA6"
         "a.txt"},
        {"a quote takes two bytes", "a\"b\"c", 6, KeepPart::start, "a\"\xE2\x80\xA6"},
        {"a control character takes six bytes",
         std::string("ab\x01"
                     "cd",
                     5),
         8, KeepPart::start, "ab\xE2\x80\xA6"},
        {"a two-byte character is not split", "\xC3\xA9\xC3\xA9\xC3\xA9", 4, KeepPart::start, "\xE2\x80\xA6"},
        {"ill-formed bytes become U+FFFD",
         "a\xFF"
         "b",
         10, KeepPart::start,
         "a\xEF\xBF\xBD"
         "b"},
        {"an overlong form is ill-formed", "\xC0\xAF", 10, KeepPart::start, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a surrogate is ill-formed", "\xED\xA0\x80", 20, KeepPart::start,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a bound below the ellipsis leaves nothing", "abcdef", 2, KeepPart::start, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bounded = boundedJsonText(c.text, c.bound, c.keep);
        EXPECT_EQ(bounded, c.expected);
        EXPECT_LE(writtenBytes(bounded), c.bound);
        EXPECT_EQ(jsonTextBytes(bounded), writtenBytes(bounded));
    }
}

TEST(BoundedJsonTextTest, LongHostileTextsStayWithinTheirBound) {
    std::string hostile;
    for (int i = 0; i < 400; ++i) {
        hostile += std::string("\"\\\n\x1f\xC3\xA9\xF0\x9F\x98\x80\xFF%@{}", 15);
    }
    for (const std::size_t bound : {0u, 3u, 7u, 144u, 192u}) {
        for (const auto keep : {KeepPart::start, KeepPart::end}) {
            const auto bounded = boundedJsonText(hostile, bound, keep);
            EXPECT_LE(writtenBytes(bounded), bound) << bound;
            // The longest escape here, for the byte 0x1f, takes six bytes, so a cut may stop at
            // most that far below the bound.
            EXPECT_GE(writtenBytes(bounded) + 6, bound) << "cut no shorter than one escape below the bound";
        }
    }
}

}  // namespace
}  // namespace quarn::common
