#include "platform/foundation/calendar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/scoped_time_zone.hpp"

namespace quarn::platform {
namespace {

using namespace std::chrono;
using runtime::WallTime;

// US Eastern: forward at 02:00 on 8 March 2026, back at 02:00 on 1 November 2026.
constexpr const char* kCalendarEastern = "EST5EDT,M3.2.0,M11.1.0";
// Three hours west; forward at midnight on the third Sunday of October (18 October 2026): that day has no
// 00:00 and begins at 01:00.
constexpr const char* kCalendarSkipsMidnight = "<-03>3<-02>,M10.3.0/0,M2.3.0/0";

WallTime calendarUtcTime(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s = 0) {
    return WallTime{sys_days{year{y} / month{mo} / day{d}}.time_since_epoch() + hours{h} + minutes{mi} +
                    seconds{s}};
}

TEST(CalendarTest, AddingDaysKeepsTheLocalTimeOfDayAndResolvesSkippedAndRepeatedTimes) {
    struct Case {
        const char* name;
        const char* zone;
        WallTime start;
        int days;
        WallTime expected;
    };
    const std::vector<Case> cases{
        {"a week in UTC is 7 x 24 hours", "UTC0", calendarUtcTime(2026, 12, 28, 23, 59, 59), 7,
         calendarUtcTime(2027, 1, 4, 23, 59, 59)},
        // 14:30 EST to 14:30 EDT: one hour less than seven days.
        {"across the change forward", kCalendarEastern, calendarUtcTime(2026, 3, 5, 19, 30), 7,
         calendarUtcTime(2026, 3, 12, 18, 30)},
        // 14:30 EDT to 14:30 EST: one hour more.
        {"across the change back", kCalendarEastern, calendarUtcTime(2026, 10, 29, 18, 30), 7,
         calendarUtcTime(2026, 11, 5, 19, 30)},
        // 02:30 EST on 1 March; 02:30 on 8 March is skipped and moves forward to 03:30 EDT.
        {"onto a skipped time", kCalendarEastern, calendarUtcTime(2026, 3, 1, 7, 30), 7,
         calendarUtcTime(2026, 3, 8, 7, 30)},
        // 01:30 EDT on 25 October; 01:30 on 1 November shows twice: the first, still EDT.
        {"onto a repeated time", kCalendarEastern, calendarUtcTime(2026, 10, 25, 5, 30), 7,
         calendarUtcTime(2026, 11, 1, 5, 30)},
        {"backwards over a month and a year", "<+14>-14", calendarUtcTime(2027, 1, 2, 0, 0), -3,
         calendarUtcTime(2026, 12, 30, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::ScopedTimeZone zone(c.zone);
        EXPECT_EQ(Calendar::current().addingDays(c.days, c.start), c.expected);
    }
}

TEST(CalendarTest, StartOfDayIsLocalMidnightOrTheFirstMomentOfADayWithoutOne) {
    struct Case {
        const char* name;
        const char* zone;
        WallTime moment;
        WallTime expected;
    };
    const std::vector<Case> cases{
        {"UTC", "UTC0", calendarUtcTime(2026, 12, 17, 23, 59, 59), calendarUtcTime(2026, 12, 17, 0, 0)},
        // 19:00 on the 17th, 14 hours east.
        {"+14:00", "<+14>-14", calendarUtcTime(2026, 12, 17, 5, 0), calendarUtcTime(2026, 12, 16, 10, 0)},
        // 00:30 on the 18th, 12 hours west.
        {"-12:00", "<-12>12", calendarUtcTime(2026, 12, 18, 12, 30), calendarUtcTime(2026, 12, 18, 12, 0)},
        // Noon on 18 October, a day that begins at 01:00 (-02:00).
        {"skipped midnight", kCalendarSkipsMidnight, calendarUtcTime(2026, 10, 18, 14, 0),
         calendarUtcTime(2026, 10, 18, 3, 0)},
        // 01:30 on 8 March: midnight was still EST.
        {"day of the change forward", kCalendarEastern, calendarUtcTime(2026, 3, 8, 6, 30),
         calendarUtcTime(2026, 3, 8, 5, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::ScopedTimeZone zone(c.zone);
        EXPECT_EQ(Calendar::current().startOfDay(c.moment), c.expected);
    }
}

TEST(CalendarTest, FieldsAndMomentsConvertBothWaysAndOutOfRangeFieldsCarryOver) {
    const testing::ScopedTimeZone zone(kCalendarEastern);
    const auto& calendar = Calendar::current();
    const auto moment = calendarUtcTime(2026, 7, 4, 16, 5, 9) + milliseconds(250);

    const auto fields = calendar.localDateTime(moment);
    ASSERT_TRUE(fields);
    EXPECT_EQ(*fields, (LocalDateTime{{2026, 7, 4}, 12, 5, 9, milliseconds(250)}));
    EXPECT_EQ(calendar.date(*fields), moment);

    // 32 July is 1 August; month 13 of 2026 is January 2027.
    EXPECT_EQ(calendar.date(LocalDateTime{{2026, 7, 32}, 0, 0, 0, {}}), calendarUtcTime(2026, 8, 1, 4, 0));
    EXPECT_EQ(calendar.date(LocalDateTime{{2026, 13, 1}, 0, 0, 0, {}}), calendarUtcTime(2027, 1, 1, 5, 0));
}

}  // namespace
}  // namespace quarn::platform
