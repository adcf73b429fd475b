/*
 * Checks that an expiry timestamp is shown as a day/month/year date in the local zone, and that
 * text which cannot be parsed is shown unchanged. Each parameterised case sets TZ through a scope
 * object before calling the code, and the destructor puts the old zone back. The instant itself is
 * tested without setting a zone, because it must not depend on one.
 */
#include "sharelink/expiry_date.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quarn {
namespace {

// Sets $TZ for the test and puts the earlier value back.
class TimeZoneScope {
  public:
    explicit TimeZoneScope(const char* zone) {
        // Copied into a string, because the later setenv may invalidate the storage getenv points
        // to.
        if (const char* old = std::getenv("TZ")) {
            previous_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZoneScope() {
        // A TZ that was absent is removed again, since an empty value is not the same as an unset
        // one.
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

  private:
    std::optional<std::string> previous_;
};

struct DisplayCase {
    const char* zone;
    const char* text;
    const char* shown;
};

class ExpiryDisplayTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(ExpiryDisplayTest, ShowsTheLocalDate) {
    const TimeZoneScope zone(GetParam().zone);
    EXPECT_EQ(expiryDisplayText(GetParam().text), GetParam().shown);
}

// The day follows from the instant, not from the digits: 23:30 at -02:00 is 01:30 UTC on 2 March,
// and 01:30 at +05:30 is 20:00 UTC on 28 February.
INSTANTIATE_TEST_SUITE_P(
    Zones, ExpiryDisplayTest,
    ::testing::Values(DisplayCase{"UTC", "2026-03-01T10:00:00Z", "01/03/2026"},
                      DisplayCase{"UTC", "2026-03-01T10:00:00.123456Z", "01/03/2026"},
                      DisplayCase{"UTC", "2026-03-01T23:30:00-02:00", "02/03/2026"},
                      DisplayCase{"UTC", "2026-03-01T01:30:00.5+05:30", "28/02/2026"},
                      DisplayCase{"UTC", "2024-02-29T12:00:00Z", "29/02/2024"},
                      // +14:00 and -12:00 put the same instant on different local days.
                      DisplayCase{"Pacific/Kiritimati", "2026-06-30T12:00:00Z", "01/07/2026"},
                      DisplayCase{"Etc/GMT+12", "2026-06-30T11:00:00Z", "29/06/2026"},
                      // Daylight saving time: 22:30 UTC is 00:30 the next day in Berlin's summer (+02:00) but
                      // 23:30 the same day in its winter (+01:00).
                      DisplayCase{"Europe/Berlin", "2026-07-14T22:30:00Z", "15/07/2026"},
                      DisplayCase{"Europe/Berlin", "2026-01-14T22:30:00Z", "14/01/2026"},
                      DisplayCase{"America/New_York", "2026-07-15T03:30:00Z", "14/07/2026"}));

class ExpiryRejectedTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ExpiryRejectedTest, IsShownAsReceived) {
    const TimeZoneScope zone("UTC");
    EXPECT_EQ(parseExpiryInstant(GetParam()), std::nullopt);
    EXPECT_EQ(expiryDisplayText(GetParam()), GetParam());
}

// Some texts have the right shape but name no real day, as 2025-02-29; others miss the shape by
// one sign, as a lower-case z.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ExpiryRejectedTest,
    ::testing::Values("", "2026-03-01", "2026-03-01T10:00:00", "2026-03-01 10:00:00Z", "2026-02-30T10:00:00Z",
                      "2025-02-29T10:00:00Z", "2026-13-01T10:00:00Z", "2026-00-01T10:00:00Z",
                      "2026-03-00T10:00:00Z", "2026-03-01T24:00:00Z", "2026-03-01T10:60:00Z",
                      "2026-03-01T10:00:60Z", "2026-03-01T10:00:00.Z", "2026-03-01T10:00:00+0100",
                      "2026-03-01T10:00:00+24:00", "2026-03-01T10:00:00+01:60", "2026-03-01T10:00:00Zjunk",
                      "2026-03-01T10:00:00z", "+2026-03-01T10:00:00Z", "٢٠٢٦-03-01T10:00:00Z",
                      "2026-3-1T10:00:00Z", "tomorrow"));

TEST(ExpiryInstantTest, IsComputedInUtcArithmetic) {
    EXPECT_EQ(parseExpiryInstant("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(parseExpiryInstant("1970-01-01T01:00:00+01:00"), 0);
    // 11017 days of 86400 seconds, counting 29 February 2000.
    EXPECT_EQ(parseExpiryInstant("2000-03-01T00:00:00Z"), 951868800);
    // The fraction is dropped downwards; cutting -0.001 toward zero would give 0.
    EXPECT_EQ(parseExpiryInstant("1969-12-31T23:59:59.999Z"), -1);
}

}  // namespace
}  // namespace quarn
