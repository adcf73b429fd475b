#pragma once

#include <chrono>

namespace quarn::common {

// Decides when a console that went offline is reported unreachable to the identity app: only after a grace
// period, so that short outages stay silent.
class ConsoleReachabilityReporter {
  public:
    explicit ConsoleReachabilityReporter(std::chrono::duration<double> gracePeriod)
        : gracePeriod_(gracePeriod) {}

    std::chrono::duration<double> gracePeriod() const { return gracePeriod_; }

  private:
    std::chrono::duration<double> gracePeriod_;
};

}  // namespace quarn::common
