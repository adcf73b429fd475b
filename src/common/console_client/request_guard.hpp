#pragma once

#include <memory>

#include "runtime/task_state.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/unique_function.hpp"

namespace quarn::common {

// Ends one network exchange when its task is cancelled or its time is up: `abort` is called once, on the
// thread of the cancel or of the timer, and must hand the closing of the connection to the connection's
// executor. The exchange's failed operation then asks throwIfTripped() which of the two it was.
//
// The limit is total (from construction) or, for transfers, idle: the time since the last touch().
class RequestGuard {
  public:
    enum class Mode { total, idle };
    enum class Reason { none, cancelled, timedOut };

    RequestGuard(std::shared_ptr<runtime::TaskState> task, runtime::TimerService& timers,
                 runtime::Duration limit, Mode mode, runtime::UniqueFunction<void()> abort);
    ~RequestGuard();
    RequestGuard(const RequestGuard&) = delete;
    RequestGuard& operator=(const RequestGuard&) = delete;

    // Bytes moved: the idle limit starts again.
    void touch();
    // Ends the guard's watch: from here on neither a cancellation nor the time limit trips it. Answers why it
    // tripped before, if it did; a connection it tripped on has been closed, or is about to be. Idempotent.
    Reason finish();
    Reason reason() const;
    // Throws runtime::CancellationError when the task was cancelled, SDKError(timeout) when the time ran out.
    void throwIfTripped() const;

  private:
    struct State;
    static void arm(const std::shared_ptr<State>& state, runtime::SteadyTime deadline);

    std::shared_ptr<State> state_;
    std::shared_ptr<runtime::TaskState> task_;
    std::optional<runtime::TaskState::HookId> hook_;
};

}  // namespace quarn::common
