/*
 * Watches one request for a cancel of its task and for its time limit, and runs the abort at the
 * first of the two. The task hook and the timer reach the shared State through weak pointers, so
 * neither keeps it alive nor needs the guard to exist. Both end in State::trip(), where the mutex
 * lets one reason win; finish() closes that door, and the destructor calls it.
 */
#include "common/console_client/request_guard.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "common/service/quarn_types.hpp"

namespace quarn::common {

struct RequestGuard::State {
    State(runtime::TimerService& t, runtime::Duration l, Mode m, runtime::UniqueFunction<void()> a)
        : timers(t),
          limit(l),
          mode(m),
          abort(std::move(a)),
          lastActivity(t.now().time_since_epoch().count()) {}

    // Records the reason and aborts, once.
    void trip(Reason why) {
        runtime::UniqueFunction<void()> action;
        {
            std::lock_guard lock(mutex);
            if (reason != Reason::none || finished) {
                return;
            }
            reason = why;
            action = std::move(abort);
        }
        // Called outside the lock, since the abort may come back to the guard and the mutex is not
        // recursive.
        if (action) {
            action();
        }
    }

    runtime::TimerService& timers;
    const runtime::Duration limit;
    const Mode mode;
    mutable std::mutex mutex;
    runtime::UniqueFunction<void()> abort;
    Reason reason = Reason::none;
    bool finished = false;
    std::optional<runtime::TimerService::TimerId> timer;
    std::atomic<runtime::Duration::rep> lastActivity;
};

RequestGuard::RequestGuard(std::shared_ptr<runtime::TaskState> task, runtime::TimerService& timers,
                           runtime::Duration limit, Mode mode, runtime::UniqueFunction<void()> abort)
    : state_(std::make_shared<State>(timers, limit, mode, std::move(abort))), task_(std::move(task)) {
    if (task_) {
        const std::weak_ptr<State> weak = state_;
        hook_ = task_->addHook([weak] {
            if (const auto state = weak.lock()) {
                state->trip(Reason::cancelled);
            }
        });
        // No hook is taken to mean that the task is already cancelled, so the abort runs inside
        // the constructor and no timer is set.
        if (!hook_) {
            state_->trip(Reason::cancelled);
            return;
        }
    }
    arm(state_, timers.now() + limit);
}

RequestGuard::~RequestGuard() {
    finish();
}

RequestGuard::Reason RequestGuard::finish() {
    std::optional<runtime::TimerService::TimerId> timer;
    runtime::UniqueFunction<void()> abort;
    Reason reason = Reason::none;
    {
        std::lock_guard lock(state_->mutex);
        state_->finished = true;
        timer = std::exchange(state_->timer, std::nullopt);
        // Moved out so that it is destroyed after the lock is released; the timer and the hook are
        // removed without the lock too.
        abort = std::move(state_->abort);
        reason = state_->reason;
    }
    if (timer) {
        state_->timers.cancel(*timer);
    }
    if (task_ && hook_) {
        task_->removeHook(*std::exchange(hook_, std::nullopt));
    }
    return reason;
}

void RequestGuard::arm(const std::shared_ptr<State>& state, runtime::SteadyTime deadline) {
    const std::weak_ptr<State> weak = state;
    std::lock_guard lock(state->mutex);
    // A cancel may have come through the hook just before this, and then no timer is needed.
    if (state->finished || state->reason != Reason::none) {
        return;
    }
    state->timer = state->timers.schedule(deadline, [weak] {
        const auto state = weak.lock();
        if (!state) {
            return;
        }
        if (state->mode == Mode::idle) {
            const runtime::SteadyTime last{runtime::Duration(state->lastActivity.load())};
            // With a limit of 60 s and a last touch at 50 s, the timer firing at 60 s finds 10 s
            // idle and is set again for 110 s. touch() thus only has to store a time.
            if (state->timers.now() - last < state->limit) {
                arm(state, last + state->limit);
                return;
            }
        }
        state->trip(Reason::timedOut);
    });
}

void RequestGuard::touch() {
    state_->lastActivity.store(state_->timers.now().time_since_epoch().count(), std::memory_order_relaxed);
}

RequestGuard::Reason RequestGuard::reason() const {
    std::lock_guard lock(state_->mutex);
    return state_->reason;
}

void RequestGuard::throwIfTripped() const {
    switch (reason()) {
        case Reason::none:
            return;
        case Reason::cancelled:
            throw runtime::CancellationError();
        case Reason::timedOut:
            throw SDKError(SDKErrorCode::timeout, "The console did not answer in time.");
    }
}

}  // namespace quarn::common
