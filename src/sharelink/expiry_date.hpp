#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// The instant of an expiry text, in whole seconds since 1970-01-01T00:00:00Z (rounded down). Only the
// internet date-and-time form is read: "yyyy-MM-ddTHH:mm:ss", an optional fraction ("." and one or more
// digits), then "Z" or "+hh:mm" / "-hh:mm", every field in range (a real day of its month in the
// Gregorian calendar, hours 0 to 23, minutes and seconds 0 to 59, offsets up to 23:59). Computed in UTC
// arithmetic, without the C library's time zone. None for anything else.
std::optional<std::int64_t> parseExpiryInstant(std::string_view text);

// An expiry as the share-link window shows it: the instant's date as "dd/MM/yyyy" (ASCII digits, Gregorian)
// in the process's local time zone ($TZ, else the system's), read anew at each call; a text that
// parseExpiryInstant() refuses comes back as received.
std::string expiryDisplayText(std::string_view text);

}  // namespace quarn
