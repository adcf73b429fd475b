#pragma once

#include <gtest/gtest.h>

#include "platform/foundation/environment.hpp"
#include "support/manual_clock_fixture.hpp"
#include "support/temp_xdg_environment.hpp"

namespace quarn::testing {

// An Environment on the clock's main loop, pool, timers and wall clock, with the folders that the environment
// variables name when it is called and the default settings. Call it once the private XDG variables are set.
platform::Environment makeEnvironment(ManualClock& clock);

// A test on virtual time with private folders: `environment_` is made after `xdg_` has pointed HOME and the
// XDG variables at a fresh temporary folder, so its folders lie there. The pool stops before the folder goes.
class EnvironmentTest : public ManualClockTest {
  protected:
    ~EnvironmentTest() override;

    TempXdgEnvironment xdg_;  // first: the folders of `environment_` are read from the variables it sets
    platform::Environment environment_ = makeEnvironment(clock_);
};

}  // namespace quarn::testing
