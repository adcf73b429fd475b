/*
 * Builds the process-wide real clock on first use, thread-safely, and shares it.
 */
#include "runtime/wall_clock.hpp"

namespace quarn::runtime {

WallClock& SystemWallClock::instance() {
    static SystemWallClock clock;
    return clock;
}

}  // namespace quarn::runtime
