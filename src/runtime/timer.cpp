/*
 * Keeps one deadline at a time pending on the timer service and turns it into at most one queued
 * firing. When it comes due, onDue arms the next deadline if the timer repeats, then hands fire to
 * the delivery target, which runs the action there. One mutex guards the flags, deadline and id,
 * while deliver, action and cancel are called outside it.
 */
#include "runtime/timer.hpp"

#include "runtime/main_executor.hpp"

namespace quarn::runtime {

struct Timer::State : std::enable_shared_from_this<Timer::State> {
    State(TimerRef t, Duration i, bool r, Deliver d, Action a)
        : timers(std::move(t)), interval(i), repeats(r), deliver(std::move(d)), action(std::move(a)) {}

    void arm(SteadyTime deadline) {
        // Called with the mutex held. The pending timer keeps the state alive, as a run loop keeps its
        // timers: a timer ends when it is invalidated or, one-shot, has fired.
        nextDeadline = deadline;
        // If the deadline has already passed, onDue may start on another thread at once, but it
        // blocks on the mutex until timerId is stored.
        timerId = timers.schedule(deadline, [self = shared_from_this()] { self->onDue(); });
    }

    void onDue() {
        {
            std::lock_guard lock(mutex);
            if (!valid) {
                return;
            }
            if (repeats) {
                const auto now = timers.now();
                auto next = nextDeadline + interval;
                // Skips whole intervals so the next deadline lies after now and on the original
                // grid. With a deadline of 100, an interval of 10 and now at 135, missed is 3 and
                // next becomes 140.
                if (next <= now) {
                    const auto missed = (now - nextDeadline) / interval;
                    next = nextDeadline + (missed + 1) * interval;
                }
                arm(next);
            }
            if (firingQueued) {
                return;
            }
            firingQueued = true;
        }
        // Called unlocked because a target that runs the firing inline would lock the mutex again
        // in fire.
        deliver([self = shared_from_this()] { self->fire(); });
    }

    void fire() {
        {
            std::lock_guard lock(mutex);
            if (!valid) {
                firingQueued = false;
                return;
            }
            if (!repeats) {
                // Cleared before the action, so a one-shot timer already reads as invalid inside
                // its own action.
                valid = false;
            }
        }
        // Only one firing is ever queued, so the action never runs twice at once.
        action();
        std::lock_guard lock(mutex);
        // Held true until the action returns, so a deadline passing meanwhile queues nothing.
        firingQueued = false;
    }

    void invalidate() {
        TimerService::TimerId id = 0;
        {
            std::lock_guard lock(mutex);
            if (!valid) {
                return;
            }
            valid = false;
            id = timerId;
        }
        timers.cancel(id);
    }

    const TimerRef timers;
    const Duration interval;
    const bool repeats;
    Deliver deliver;
    Action action;

    std::mutex mutex;
    bool valid = true;
    bool firingQueued = false;
    SteadyTime nextDeadline{};
    TimerService::TimerId timerId = 0;
};

Timer Timer::withDelivery(TimerRef timers, Duration interval, bool repeats, Deliver deliver, Action action) {
    if (repeats && interval <= Duration::zero()) {
        // The catch-up in onDue divides by the interval, so a repeating timer needs a positive
        // one.
        interval = std::chrono::milliseconds(1);
    }
    const auto start = timers.now();
    auto state =
        std::make_shared<State>(std::move(timers), interval, repeats, std::move(deliver), std::move(action));
    {
        std::lock_guard lock(state->mutex);
        state->arm(start + interval);
    }
    return Timer(std::move(state));
}

Timer Timer::onMainLoop(MainLoop& loop, Duration interval, bool repeats, RunLoopModes modes, Action action) {
    // Through the loop's shared context, which a firing may reach after the loop is gone.
    return withDelivery(
        loop.timers(), interval, repeats,
        [context = loop.sharedContext(), modes](UniqueFunction<void()> firing) {
            context->enqueue(std::move(firing), modes);
        },
        std::move(action));
}

void Timer::invalidate() const {
    if (state_) {
        state_->invalidate();
    }
}

bool Timer::isValid() const {
    if (!state_) {
        return false;
    }
    std::lock_guard lock(state_->mutex);
    return state_->valid;
}

}  // namespace quarn::runtime
