/*
 * Turns the expiry text of a link into an instant and into a date for display.
 * parseExpiryInstant() checks the fixed layout and ranges, counts days with daysFromCivil() and
 * removes the UTC offset. expiryDisplayText() converts that instant to local time and falls back
 * to the received text wherever a step fails.
 */
#include "sharelink/expiry_date.hpp"

#include <time.h>

namespace quarn {

namespace {

// Reads exactly `count` ASCII digits at `at`.
std::optional<int> expiryDigits(std::string_view text, std::size_t at, std::size_t count) {
    // Checked before any character is read, so callers may pass a position beyond the end of the
    // text.
    if (at + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table.
int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date, in the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, which puts the leap day at the end: January and February
    // belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // Rounds down for negative years too: January of year 0000 counts as year -1, giving era -1
    // and year 399 of that era.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // The fraction gives the days before the month, counted from March: 0 for March, 31 for April,
    // 61 for May.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For 1970-01-01 the era is 4 and the day of the era 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

}  // namespace

std::optional<std::int64_t> parseExpiryInstant(std::string_view text) {
    // yyyy-MM-ddTHH:mm:ss is 19 characters.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':') {
        return std::nullopt;
    }
    const auto year = expiryDigits(text, 0, 4);
    const auto month = expiryDigits(text, 5, 2);
    const auto day = expiryDigits(text, 8, 2);
    const auto hour = expiryDigits(text, 11, 2);
    const auto minute = expiryDigits(text, 14, 2);
    const auto second = expiryDigits(text, 17, 2);
    // The month's range is tested before daysInMonth() uses it.
    if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 ||
        *day > daysInMonth(*year, *month) || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }

    std::size_t at = 19;
    if (text[at] == '.') {
        // The fraction is skipped, not added, which rounds the instant down; a dot without digits
        // is refused.
        const std::size_t first = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
        if (at == first) {
            return std::nullopt;
        }
    }
    if (at >= text.size()) {
        return std::nullopt;
    }
    std::int64_t offsetSeconds = 0;
    if (text[at] == 'Z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        const auto offsetHours = expiryDigits(text, at + 1, 2);
        const auto offsetMinutes = expiryDigits(text, at + 4, 2);
        // The length is tested before the colon is read.
        if (at + 3 >= text.size() || text[at + 3] != ':' || !offsetHours || !offsetMinutes ||
            *offsetHours > 23 || *offsetMinutes > 59) {
            return std::nullopt;
        }
        offsetSeconds = (*offsetHours * 3600 + *offsetMinutes * 60) * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    const std::int64_t days =
        daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    // Local time ahead of UTC has a positive offset, hence the subtraction:
    // 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
    return days * 86400 + *hour * 3600 + *minute * 60 + *second - offsetSeconds;
}

std::string expiryDisplayText(std::string_view text) {
    const auto instant = parseExpiryInstant(text);
    if (!instant) {
        return std::string(text);
    }
    // The local time zone as it is now: $TZ may have changed since the last call.
    tzset();
    const auto time = static_cast<time_t>(*instant);
    struct tm local {};
    if (localtime_r(&time, &local) == nullptr) {
        return std::string(text);
    }
    const long long year = static_cast<long long>(local.tm_year) + 1900;
    // The offset can push a parsed date out of four digits: 9999-12-31T23:59:59Z falls in year
    // 10000 in a zone ahead of UTC.
    if (year < 0 || year > 9999) {
        return std::string(text);
    }
    // Holds for 0 to 99, which is why the year is written as two halves.
    const auto twoDigits = [](int value) {
        return std::string{static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
    };
    return twoDigits(local.tm_mday) + "/" + twoDigits(local.tm_mon + 1) + "/" +
           twoDigits(static_cast<int>(year / 100)) + twoDigits(static_cast<int>(year % 100));
}

}  // namespace quarn
