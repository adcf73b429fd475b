#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "runtime/main_executor.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/wall_clock.hpp"

namespace quarn::testing {

// Virtual time and a main loop run by the test's thread: nothing waits on the real clock. advance() moves the
// clock in deadline order and, after each firing, runs the main loop until idle, so that main-loop code that
// sleeps in a loop sees every step. Work on the pool runs on real threads: wait for it with runUntil().
class ManualClock {
  public:
    ManualClock();
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    runtime::ManualTimerService& timers() { return timers_; }
    runtime::MainLoop& loop() { return loop_; }
    runtime::MainExecutor mainExecutor() { return runtime::MainExecutor(loop_); }
    runtime::ManualWallClock& wallClock() { return wallClock_; }
    // A pool on the same virtual clock, made on first use.
    runtime::Pool& pool();

    std::size_t runUntilIdle() { return loop_.runUntilIdle(); }
    void advance(runtime::Duration delta);
    // Runs the main loop until `until` holds, waiting for other threads for at most `timeout` of real time.
    bool runUntil(const std::function<bool()>& until,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

  private:
    runtime::ManualTimerService timers_;
    runtime::ManualWallClock wallClock_;
    // Destroyed after the loop (any order is safe: tasks pending on either end without running).
    std::unique_ptr<runtime::Pool> pool_;
    runtime::MainLoop loop_;
};

// A test with a ManualClock.
class ManualClockTest : public ::testing::Test {
  protected:
    ManualClock clock_;
};

}  // namespace quarn::testing
