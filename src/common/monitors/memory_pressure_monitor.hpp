#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/timer.hpp"

namespace quarn::platform {
struct Environment;
}

namespace quarn::common {

// The "avg10" figure of the "some" line of the kernel's memory pressure information
// ("some avg10=1.50 avg60=0.80 avg300=0.10 total=12345"): the share, in percent, of the last ten seconds
// in which at least one task waited for memory. None when the text has no such line or figure.
std::optional<double> parseMemoryPressureSomeAvg10(std::string_view text);

// Watches the kernel's memory pressure and logs when it becomes high and when it is back to normal. Where
// the kernel gives no pressure information the monitor logs that once and does nothing else.
//
// Bound to the main loop: start() and stop() are called on it and the samples are taken there (reading the
// pressure file is a single short read of kernel memory).
class MemoryPressureMonitor {
  public:
    struct Options {
        std::filesystem::path file = "/proc/pressure/memory";
        std::chrono::seconds interval = std::chrono::seconds(30);
        // "some avg10" at or above this is high pressure.
        double highThreshold = 10.0;
    };

    // The application's monitor, with the default options. It lives until the process ends and is never
    // destroyed; stop() it before the environment it was started with ends.
    static MemoryPressureMonitor& shared();

    explicit MemoryPressureMonitor(Options options);
    ~MemoryPressureMonitor();
    MemoryPressureMonitor(const MemoryPressureMonitor&) = delete;
    MemoryPressureMonitor& operator=(const MemoryPressureMonitor&) = delete;

    // Takes a first sample at once and then one every interval on the environment's main loop. A second
    // call before stop() does nothing, also when the first found no pressure information. Call stop()
    // before the environment's main loop and timers end.
    void start(const platform::Environment& environment);
    void stop();

    // Whether samples are being taken.
    bool isStarted() const { return static_cast<bool>(timer_); }
    bool isHigh() const { return high_; }

  private:
    // False when the information could not be read.
    bool sample();

    Options options_;
    runtime::Timer timer_;
    bool started_ = false;
    bool high_ = false;
    bool readFailureLogged_ = false;
};

}  // namespace quarn::common
