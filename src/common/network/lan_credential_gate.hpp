#pragma once

#include <functional>

#include "runtime/wall_clock.hpp"

namespace quarn::common {

// Knows which LAN credential is enabled for which console and which one a console rejected, and answers
// whether a console's current credential may be used on the LAN.
class LanCredentialGate {
  public:
    using Now = std::function<runtime::WallTime()>;

    explicit LanCredentialGate(Now now) : now_(std::move(now)) {}

  private:
    Now now_;
};

}  // namespace quarn::common
