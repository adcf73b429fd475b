#include "support/manual_clock_fixture.hpp"

namespace quarn::testing {

ManualClock::ManualClock() : loop_(timers_) {}

ManualClock::~ManualClock() {
    // The pool's threads stop first, so that nothing of the test runs while the test's objects go. Then every
    // pending timer, queued job and pool step is dropped, never run: what it refers to in the test may be
    // gone.
    if (pool_) {
        pool_->shutdown();
    }
    timers_.dropAll();
}

runtime::Pool& ManualClock::pool() {
    if (!pool_) {
        pool_ = std::make_unique<runtime::Pool>(2, timers_);
    }
    return *pool_;
}

void ManualClock::advance(runtime::Duration delta) {
    const auto target = timers_.now() + delta;
    loop_.runUntilIdle();
    while (const auto next = timers_.nextDeadline()) {
        if (*next > target) {
            break;
        }
        timers_.advanceTo(*next);
        loop_.runUntilIdle();
    }
    timers_.advanceTo(target);
    loop_.runUntilIdle();
}

bool ManualClock::runUntil(const std::function<bool()>& until, std::chrono::milliseconds timeout) {
    return loop_.runUntil(until, timeout);
}

}  // namespace quarn::testing
