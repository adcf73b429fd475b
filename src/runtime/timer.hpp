#pragma once

#include <memory>
#include <mutex>

#include "runtime/main_loop.hpp"
#include "runtime/run_loop_mode.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/unique_function.hpp"

namespace quarn::runtime {

// A one-shot or repeating timer on a TimerService whose firings are delivered to a target (the main loop in
// given modes, or an executor). Like the platform timers it stands in for, a repeating timer keeps its
// schedule (next fire = previous deadline + interval, missed fires skipped) and never has more than one
// firing waiting for its target: a firing that comes while one is still queued, for example a default-mode
// timer during a modal run, is coalesced. Copies are handles to the same timer; dropping them does not stop
// it: invalidate() does, including a firing already queued. Safe from any thread.
//
// A pending timer keeps what it delivers to alive, not the target itself: a firing due after the main loop or
// the pool is gone is destroyed, never run; after the timer service is gone the timer never fires again and
// invalidate() has nothing left to do.
class Timer {
  public:
    using Deliver = UniqueFunction<void(UniqueFunction<void()>)>;
    using Action = UniqueFunction<void()>;

    Timer() = default;

    // A timer whose firings run `action` on the main loop in `modes`.
    static Timer onMainLoop(MainLoop& loop, Duration interval, bool repeats, RunLoopModes modes,
                            Action action);
    // A timer whose firings are handed to `deliver` (which queues them on some executor).
    static Timer withDelivery(TimerRef timers, Duration interval, bool repeats, Deliver deliver,
                              Action action);
    static Timer withDelivery(TimerService& timers, Duration interval, bool repeats, Deliver deliver,
                              Action action) {
        return withDelivery(timers.ref(), interval, repeats, std::move(deliver), std::move(action));
    }

    void invalidate() const;
    bool isValid() const;
    explicit operator bool() const { return state_ != nullptr; }

  private:
    struct State;
    explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace quarn::runtime
