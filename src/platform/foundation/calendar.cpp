#include "platform/foundation/calendar.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

namespace quarn::platform {

namespace {

using std::chrono::days;
using std::chrono::seconds;

// The zone's offset from UTC at a moment, in seconds east; none when the C library cannot convert it.
std::optional<long> utcOffsetAt(seconds sinceEpoch, std::tm& fields) {
    if (sinceEpoch.count() < std::numeric_limits<std::time_t>::min() ||
        sinceEpoch.count() > std::numeric_limits<std::time_t>::max()) {
        return std::nullopt;
    }
    const std::time_t time = static_cast<std::time_t>(sinceEpoch.count());
    if (::localtime_r(&time, &fields) == nullptr) {
        return std::nullopt;
    }
    return fields.tm_gmtoff;
}

std::optional<long> utcOffsetAt(seconds sinceEpoch) {
    std::tm fields{};
    return utcOffsetAt(sinceEpoch, fields);
}

// The fields read as if they were UTC: seconds since the epoch of the local wall-clock reading.
std::optional<seconds> wallSeconds(const LocalDateTime& fields) {
    using namespace std::chrono;
    if (fields.date.year < -30000 || fields.date.year > 30000) {
        return std::nullopt;
    }
    // Months and days carry over: normalise the month first, then count the days from its first.
    const year_month first = year{fields.date.year} / month{1} + months{fields.date.month} - months{1};
    if (!first.ok()) {
        return std::nullopt;
    }
    const sys_days day = sys_days{first / std::chrono::day{1}} + days{fields.date.day} - days{1};
    return duration_cast<seconds>(day.time_since_epoch()) + hours{fields.hour} + minutes{fields.minute} +
           seconds{fields.second};
}

}  // namespace

std::optional<runtime::WallTime> Calendar::startOfDay(runtime::WallTime moment) const {
    const auto fields = localDateTime(moment);
    if (!fields) {
        return std::nullopt;
    }
    return date(LocalDateTime{fields->date, 0, 0, 0, {}});
}

std::optional<runtime::WallTime> Calendar::addingDays(int days, runtime::WallTime moment) const {
    auto fields = localDateTime(moment);
    if (!fields) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day day{year{fields->date.year} / month{fields->date.month} /
                             std::chrono::day{fields->date.day}};
    if (!day.ok()) {
        return std::nullopt;
    }
    const year_month_day shifted{sys_days{day} + std::chrono::days{days}};
    fields->date = CalendarDay{static_cast<int>(shifted.year()), static_cast<unsigned>(shifted.month()),
                               static_cast<unsigned>(shifted.day())};
    return date(*fields);
}

const Calendar& Calendar::current() {
    static const LocalZoneCalendar calendar;
    return calendar;
}

std::optional<LocalDateTime> LocalZoneCalendar::localDateTime(runtime::WallTime moment) const {
    ::tzset();
    const auto whole = std::chrono::floor<seconds>(moment);
    std::tm fields{};
    if (!utcOffsetAt(whole.time_since_epoch(), fields)) {
        return std::nullopt;
    }
    return LocalDateTime{
        CalendarDay{fields.tm_year + 1900, static_cast<unsigned>(fields.tm_mon + 1),
                    static_cast<unsigned>(fields.tm_mday)},
        static_cast<unsigned>(fields.tm_hour),
        static_cast<unsigned>(fields.tm_min),
        // A leap second reads as the last second of its minute.
        static_cast<unsigned>(std::min(fields.tm_sec, 59)),
        std::chrono::duration_cast<std::chrono::nanoseconds>(moment - whole),
    };
}

std::optional<runtime::WallTime> LocalZoneCalendar::date(const LocalDateTime& fields) const {
    ::tzset();
    const auto wall = wallSeconds(fields);
    if (!wall) {
        return std::nullopt;
    }
    // The zone's offset changes at most once around any reading: try the offsets in force a day before and
    // a day after it. A moment fits when the zone has that offset at that moment.
    const auto before = utcOffsetAt(*wall - days{1});
    const auto after = utcOffsetAt(*wall + days{1});
    if (!before || !after) {
        return std::nullopt;
    }
    std::optional<seconds> found;
    for (const long offset : {*before, *after}) {
        const seconds candidate = *wall - seconds{offset};
        const auto actual = utcOffsetAt(candidate);
        if (actual && *actual == offset && (!found || candidate < *found)) {
            found = candidate;
        }
    }
    // No moment shows this reading: it lies in a stretch the clocks skipped. Read with the offset before
    // the change, it names the moment that far past the change.
    const seconds chosen = found ? *found : *wall - seconds{*before};
    return runtime::WallTime{std::chrono::duration_cast<runtime::WallTime::duration>(chosen) +
                             std::chrono::duration_cast<runtime::WallTime::duration>(fields.subsecond)};
}

}  // namespace quarn::platform
