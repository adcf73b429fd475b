#pragma once

#include <string>

#include "platform/foundation/calendar.hpp"
#include "runtime/wall_clock.hpp"

namespace quarn {

// Local midnight at the start of the day after the one that contains `moment`, in `calendar`: the start of
// that day plus one calendar day (where the day began after a skipped midnight, the result keeps that
// hour). When the calendar gives no date, `moment` itself plus 86,400 seconds.
runtime::WallTime startOfNextDay(runtime::WallTime moment,
                                 const platform::Calendar& calendar = platform::Calendar::current());

// The date field's text of a moment: "dd/MM/yyyy" in the calendar's zone, whatever the user's locale (empty
// when the calendar gives no date). Nothing is kept between calls: no formatter is built per call.
std::string shareLinkFormDateText(runtime::WallTime moment, const platform::Calendar& calendar);

// The expiry a form sends: an ISO 8601 internet date-time in UTC, without fractional seconds (they are cut,
// not rounded), written with a Z: "2025-06-02T22:00:00Z".
std::string shareLinkFormISOText(runtime::WallTime moment);

}  // namespace quarn
