#pragma once

#include <chrono>
#include <compare>
#include <optional>

#include "runtime/wall_clock.hpp"

namespace quarn::platform {

// A day of the Gregorian calendar.
struct CalendarDay {
    int year = 1970;
    unsigned month = 1;  // 1...12
    unsigned day = 1;    // 1...31

    auto operator<=>(const CalendarDay&) const = default;
};

// A moment as the clock on the wall of a time zone shows it.
struct LocalDateTime {
    CalendarDay date;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    // Below the second (what the wall clock's ticks carry).
    std::chrono::nanoseconds subsecond{0};

    bool operator==(const LocalDateTime&) const = default;
};

// The user's calendar: Gregorian, in one time zone. Every answer may be absent, as a calendar may give no
// date for a moment outside what it can represent; callers say what they do then.
//
// Wall-clock fields that name no moment or two moments are resolved the same way everywhere:
// - a time that falls in a skipped stretch (clocks set forward) moves forward by the length of the
//   stretch: 02:30 on a night that skips 02:00 to 03:00 is 03:30;
// - a time that the clocks show twice (set back) is the first of the two moments.
class Calendar {
  public:
    virtual ~Calendar() = default;

    // The wall-clock fields of a moment.
    virtual std::optional<LocalDateTime> localDateTime(runtime::WallTime moment) const = 0;
    // The moment that wall-clock fields name. Fields out of their range carry over (day 32 is the first of
    // the next month, month 13 January of the next year).
    virtual std::optional<runtime::WallTime> date(const LocalDateTime& fields) const = 0;

    // The first moment of the day that contains `moment`: local midnight, or the first moment after it
    // when the day's midnight was skipped.
    std::optional<runtime::WallTime> startOfDay(runtime::WallTime moment) const;
    // `days` calendar days after `moment` (before, when negative), at the same wall-clock time of day: not a
    // multiple of 86,400 seconds across a change of the zone's offset.
    std::optional<runtime::WallTime> addingDays(int days, runtime::WallTime moment) const;

    // Gregorian in the process's local time zone: the one the TZ variable names (the system's zone when it
    // is unset), read again at every call, so that every date shown or computed in local time follows one
    // source and tests can fix it.
    static const Calendar& current();
};

// The calendar of the process's local time zone (see Calendar::current()).
class LocalZoneCalendar final : public Calendar {
  public:
    std::optional<LocalDateTime> localDateTime(runtime::WallTime moment) const override;
    std::optional<runtime::WallTime> date(const LocalDateTime& fields) const override;
};

}  // namespace quarn::platform
