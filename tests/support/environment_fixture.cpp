/*
 * Wires the manual clock's parts into an Environment and ends each test in a fixed order.
 */
#include "support/environment_fixture.hpp"

namespace quarn::testing {

platform::Environment makeEnvironment(ManualClock& clock) {
    return platform::Environment{clock.loop(),
                                 clock.pool(),
                                 clock.timers(),
                                 clock.wallClock(),
                                 platform::Folders::fromEnvironment(),
                                 platform::Settings{}};
}

EnvironmentTest::~EnvironmentTest() {
    // The destructor body runs before "environment_" and "xdg_" are destroyed.
    clock_.pool().shutdown();
}

}  // namespace quarn::testing
