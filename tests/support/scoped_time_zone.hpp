#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quarn::testing {

// Fixes the process's local time zone (the TZ variable) for its lifetime and restores the one before.
// Zones are written as POSIX rules, so that no zone database is needed:
//   "UTC0", "<+14>-14" (14 hours east), "<-12>12" (12 hours west), "EST5EDT,M3.2.0,M11.1.0" (clocks go
//   forward at 02:00 on the second Sunday of March and back at 02:00 on the first Sunday of November).
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const std::string& rule) {
        if (const char* previous = std::getenv("TZ")) {
            previous_ = previous;
        }
        ::setenv("TZ", rule.c_str(), 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    std::optional<std::string> previous_;
};

}  // namespace quarn::testing
