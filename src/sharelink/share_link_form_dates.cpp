/*
 * Computes the day boundary and the date texts of the share-link forms; the first two functions
 * depend on a calendar that may give no date, while the ISO text is plain UTC arithmetic.
 */
#include "sharelink/share_link_form_dates.hpp"

#include <chrono>
#include <cstdio>

namespace quarn {

runtime::WallTime startOfNextDay(runtime::WallTime moment, const platform::Calendar& calendar) {
    const auto fallback = moment + std::chrono::seconds(86'400);
    const auto start = calendar.startOfDay(moment);
    if (!start) {
        return fallback;
    }
    // A calendar day may last 23 or 25 hours when clocks change, so the day is added by the
    // calendar and not as 86,400 seconds.
    return calendar.addingDays(1, *start).value_or(fallback);
}

std::string shareLinkFormDateText(runtime::WallTime moment, const platform::Calendar& calendar) {
    const auto fields = calendar.localDateTime(moment);
    if (!fields) {
        return {};
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02u/%02u/%04d", fields->date.day, fields->date.month,
                  fields->date.year);
    return buffer;
}

std::string shareLinkFormISOText(runtime::WallTime moment) {
    using namespace std::chrono;
    // floor rounds towards the past even before 1970, so the time of day is never negative: half a
    // second before the epoch gives 23:59:59 of the previous day.
    const auto whole = floor<seconds>(moment);
    const auto day = floor<days>(whole);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{whole - day};
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    return buffer;
}

}  // namespace quarn
