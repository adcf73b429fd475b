/*
 * Pins the exact text that LogText produces for log lines: shortened identifiers, numbers, dates,
 * absent values and joined arguments. Identifier helpers cut by character and not by byte, so the
 * cases place multi-byte characters right at the limits. The join function applies the same forms
 * as the single-value functions, and several tests check both on the same value. Most cases sit in
 * tables that name the failing rule or value.
 */
#include "common/log/log_text.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_xdg_environment.hpp"

namespace quarn::common {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// The function pointer lets one loop cover helpers that differ in limit, direction and decoration.
struct IdentifierCase {
    const char* rule;
    std::string (*format)(std::string_view);
    std::string input;
    std::string expected;
};

std::string repeated(char c, std::size_t count) {
    return std::string(count, c);
}

TEST(LogTextTest, IdentifiersKeepWholeCodePointsAndTheirDecoration) {
    const std::string e = "\u00e9";          // 2 bytes
    const std::string euro = "\u20ac";       // 3 bytes
    const std::string emoji = "\U0001F600";  // 4 bytes
    const std::string ellipsis = "\u2026";
    // consoleId and fileId keep the first 20 characters, operationId the first 8 and changeAnchor
    // the first 16. deleteAnchor keeps the last 12. The two anchors carry their ellipsis even when
    // nothing was cut, so "abc" becomes "...abc" as a delete anchor, and an empty one is the
    // ellipsis alone.
    const std::vector<IdentifierCase> cases = {
        {"consoleId empty", &LogText::consoleId, "", ""},
        {"consoleId exactly 20", &LogText::consoleId, repeated('c', 20), repeated('c', 20)},
        {"consoleId 21", &LogText::consoleId, repeated('c', 20) + "X", repeated('c', 20)},
        {"consoleId 2-byte 20th", &LogText::consoleId, repeated('c', 19) + e + "X", repeated('c', 19) + e},
        {"consoleId 2-byte 21st", &LogText::consoleId, repeated('c', 20) + e, repeated('c', 20)},
        {"consoleId all multi-byte", &LogText::consoleId,
         [&] {
             // 25 characters of three bytes are 75 bytes. A limit counted in bytes would stop
             // after 20 bytes, in the middle of the seventh character.
             std::string s;
             for (int i = 0; i < 25; ++i) {
                 s += euro;
             }
             return s;
         }(),
         [&] {
             // The expected 20 characters take 60 bytes.
             std::string s;
             for (int i = 0; i < 20; ++i) {
                 s += euro;
             }
             return s;
         }()},
        {"fileId exactly 20", &LogText::fileId, repeated('f', 20), repeated('f', 20)},
        {"fileId 21", &LogText::fileId, repeated('f', 21), repeated('f', 20)},
        {"fileId 4-byte 20th", &LogText::fileId, repeated('f', 19) + emoji + "X", repeated('f', 19) + emoji},
        {"operationId empty", &LogText::operationId, "", ""},
        {"operationId short", &LogText::operationId, "op", "op"},
        {"operationId exactly 8", &LogText::operationId, "12345678", "12345678"},
        {"operationId 9", &LogText::operationId, "123456789", "12345678"},
        {"operationId 4-byte 8th", &LogText::operationId, "1234567" + emoji + "9", "1234567" + emoji},
        {"changeAnchor empty", &LogText::changeAnchor, "", ellipsis},
        {"changeAnchor short", &LogText::changeAnchor, "abc", "abc" + ellipsis},
        {"changeAnchor exactly 16", &LogText::changeAnchor, repeated('a', 16), repeated('a', 16) + ellipsis},
        {"changeAnchor 17", &LogText::changeAnchor, repeated('a', 17), repeated('a', 16) + ellipsis},
        {"changeAnchor 3-byte 16th", &LogText::changeAnchor, repeated('a', 15) + euro + "zz",
         repeated('a', 15) + euro + ellipsis},
        {"deleteAnchor empty", &LogText::deleteAnchor, "", "..."},
        {"deleteAnchor short", &LogText::deleteAnchor, "abc", "...abc"},
        {"deleteAnchor exactly 12", &LogText::deleteAnchor, repeated('d', 12), "..." + repeated('d', 12)},
        {"deleteAnchor 13", &LogText::deleteAnchor, "X" + repeated('d', 12), "..." + repeated('d', 12)},
        {"deleteAnchor 2-byte 12th from end", &LogText::deleteAnchor, "XY" + e + repeated('d', 11),
         "..." + e + repeated('d', 11)},
        {"deleteAnchor 2-byte 13th from end", &LogText::deleteAnchor, "X" + e + repeated('d', 12),
         "..." + repeated('d', 12)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.format(c.input), c.expected) << c.rule;
    }
}

TEST(LogTextTest, MalformedUtf8IsCutWithoutReadingPastTheText) {
    // Stray continuation bytes count with the character before them; nothing is lost or invented.
    const std::string stray =
        "ab\x80\x80"
        "cd";
    // The two stray bytes belong to the "b", so the first two characters are "a" and "b" with its
    // strays, four bytes in all.
    EXPECT_EQ(LogText::firstCharacters(stray, 2), "ab\x80\x80");
    // Counted from the end, the characters are "d", "c" and "b" with its two stray bytes.
    EXPECT_EQ(LogText::lastCharacters(stray, 3),
              "b\x80\x80"
              "cd");
    // With no character before them, the stray bytes together count as one, from either end.
    EXPECT_EQ(LogText::firstCharacters("\x80\x80", 1), "\x80\x80");
    EXPECT_EQ(LogText::lastCharacters("\x80\x80", 1), "\x80\x80");
    // A count of zero gives an empty text and not the whole of it.
    EXPECT_EQ(LogText::lastCharacters("abc", 0), "");
}

TEST(LogTextTest, DoublesUseShortestRoundTripFormWithWholeNumbersMarked) {
    // Whole numbers get ".0" so that they can be told from integers, but the exponent form does
    // not: 1e300 is "1e+300". The sign of a NaN is dropped, while that of an infinity is kept.
    const struct {
        double value;
        const char* expected;
    } cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-3.0, "-3.0"},
        {0.25, "0.25"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456789.0, "123456789.0"},
        {1e-05, "1e-05"},
        {1e300, "1e+300"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        // Both routes are checked, since a value passed to join must read the same as one
        // formatted directly.
        EXPECT_EQ(LogText::number(c.value), c.expected) << c.expected;
        EXPECT_EQ(LogText::join(c.value), c.expected) << c.expected;
    }
    // A float keeps its own shortest form rather than the digits of its widened double.
    EXPECT_EQ(LogText::join(0.1f), "0.1");
    // The mark for whole numbers applies to floats too.
    EXPECT_EQ(LogText::join(2.0f), "2.0");
}

TEST(LogTextTest, BooleansAndIntegers) {
    EXPECT_EQ(LogText::join(true, " ", false), "true false");
    // The lowest 64-bit value has no positive counterpart, so a conversion that negates first
    // would overflow.
    EXPECT_EQ(LogText::join(0, " ", -42, " ", std::numeric_limits<std::int64_t>::min()),
              "0 -42 -9223372036854775808");
    EXPECT_EQ(LogText::join(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    // uint8_t is a character type in C++, and a stream would print the value 200 as a raw byte.
    // Here it must come out as digits.
    EXPECT_EQ(LogText::join(static_cast<std::uint8_t>(200), " ", static_cast<short>(-7)), "200 -7");
}

class LogTextDateTest : public quarn::testing::XdgTest {
  protected:
    // A local zone nine hours ahead of UTC, so that a date written in local time would show.
    void SetUp() override {
        // POSIX zone strings count westwards, so "-9" means nine hours ahead of UTC. tzset then
        // makes the C library read the variable again.
        xdg_.set("TZ", "QRN-9");
        ::tzset();
    }
};

TEST_F(LogTextDateTest, DatesAreWrittenInUtcToTheSecond) {
    const auto epoch = system_clock::time_point{};
    // 2026-12-17 04:41:54 UTC.
    const auto known = epoch + std::chrono::seconds(1797482514);
    // Fractions are rounded down, not towards zero. Half a second before the epoch is therefore
    // 23:59:59 of the day before, where plain truncation would give 00:00:00 on 1970-01-01. For
    // the same reason 999 ms after a second still shows that second.
    const struct {
        system_clock::time_point time;
        const char* expected;
    } cases[] = {
        {epoch, "1970-01-01 00:00:00 +0000"},         {known, "2026-12-17 04:41:54 +0000"},
        {known + 999ms, "2026-12-17 04:41:54 +0000"}, {epoch - 1s, "1969-12-31 23:59:59 +0000"},
        {epoch - 500ms, "1969-12-31 23:59:59 +0000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogText::date(c.time), c.expected) << c.expected;
        EXPECT_EQ(LogText::join(c.time), c.expected) << c.expected;
    }
    // A time point counted in whole seconds is a different type from system_clock::time_point, and
    // join must accept it as a date too.
    const std::chrono::time_point<system_clock, std::chrono::seconds> coarse{
        std::chrono::seconds(1797482514)};
    EXPECT_EQ(LogText::join(coarse), "2026-12-17 04:41:54 +0000");
}

TEST(LogTextTest, AbsentOptionalsAreNil) {
    EXPECT_EQ(LogText::join(std::optional<std::string>{}), "nil");
    EXPECT_EQ(LogText::join(std::optional<std::string>{"console-1"}), "console-1");
    EXPECT_EQ(LogText::join(std::optional<int>{}), "nil");
    EXPECT_EQ(LogText::join(std::optional<int>{5}), "5");
    // A present false must not be mistaken for an absent value.
    EXPECT_EQ(LogText::join(std::optional<bool>{false}), "false");
    // Building a string from a null pointer would be undefined behaviour, so join has to test for
    // it first.
    EXPECT_EQ(LogText::join(static_cast<const char*>(nullptr)), "nil");
}

TEST(LogTextTest, JoinWritesEachArgumentInItsDefaultForm) {
    const std::string name = "Report";
    const std::string_view kind = "file";
    const std::filesystem::path path = "/tmp/a b";
    // Mixes the argument kinds in one call to show that nothing is added between them. The path
    // appears without quotes, which a stream would put around it.
    EXPECT_EQ(
        LogText::join("Uploaded ", kind, " '", name, "' (", 3, " parts, ", 0.5, " MiB, done=", true, ", at ",
                      system_clock::time_point{}, ", console ", std::optional<std::string>{}, ") to ", path,
                      '.'),
        "Uploaded file 'Report' (3 parts, 0.5 MiB, done=true, at 1970-01-01 00:00:00 +0000, console nil) "
        "to /tmp/a b.");
    // No arguments give an empty text.
    EXPECT_EQ(LogText::join(), "");
}

TEST(LogTextTest, JoinNeverReadsItsArgumentsAsAFormat) {
    // These hold printf and brace forms. Each goes in as a std::string and as a string_view, and
    // must come out unchanged both times.
    const char* names[] = {"%", "%s", "%d%n%x", "{}", "{0}", "{:>10}", "}{", "100% {} done %s"};
    for (const std::string name : names) {
        EXPECT_EQ(LogText::join("Renamed '", name, "' to '", std::string_view(name), "'"),
                  "Renamed '" + name + "' to '" + name + "'");
        EXPECT_EQ(LogText::join(name), name);
    }
}

}  // namespace
}  // namespace quarn::common
