#pragma once

#include <optional>

#include "runtime/asio.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::platform {
struct Environment;
}

namespace quarn::common {

// Measures how far this computer's clock is from the time servers' clock.
class ClockSkewDetector {
  public:
    virtual ~ClockSkewDetector() = default;

    // The signed difference in seconds between this computer's clock and the time servers' (positive: this
    // computer is ahead), or none when no server answered. Never throws (cancellation of the awaiting task
    // excepted).
    virtual asio::awaitable<std::optional<double>> measureClockSkew() = 0;
};

// Asks the time servers of `settings.timeServers` over SNTP (RFC 4330: client mode 3, version 4). Each entry
// is "host", "host:port", "[IPv6 address]" or "[IPv6 address]:port" (an IPv6 address without brackets is a
// host); the port defaults to 123. The servers are asked one after the other, each within `perServer`, and
// the first valid answer wins (see sntp::parseReply); a server that answers something else is ignored
// until its time is up, one that refuses (ICMP port unreachable) is left at once, an entry that cannot be
// read or resolved is skipped. The whole measurement ends after `overall` at the latest. Without servers the
// answer is none at once.
//
// The exchange runs on a strand of the pool (UDP socket, resolver); the caller resumes on its own executor.
// Clock readings come from the environment's wall clock, and both limits run on the timer service bound to
// the executors (virtual time in tests). The server list is read from the environment at each measurement,
// on the caller's thread. The environment must outlive the detector; a measurement holds no reference to the
// detector once it has started.
class SntpClockSkewDetector final : public ClockSkewDetector {
  public:
    struct Limits {
        runtime::Duration perServer = std::chrono::milliseconds(1500);
        runtime::Duration overall = std::chrono::seconds(4);
    };

    static constexpr const char* kDefaultPort = "123";

    explicit SntpClockSkewDetector(const platform::Environment& environment);
    SntpClockSkewDetector(const platform::Environment& environment, Limits limits);

    asio::awaitable<std::optional<double>> measureClockSkew() override;

  private:
    const platform::Environment& environment_;
    Limits limits_;
};

}  // namespace quarn::common
