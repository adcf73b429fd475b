#pragma once

#include <memory>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/pool.hpp"
#include "runtime/timer.hpp"
#include "runtime/timer_binding.hpp"

namespace quarn::runtime {

namespace detail {

// Hands a timer's firings to an executor. An executor of the pool comes with the pool's context, which the
// pending timer keeps alive; a firing due once the pool is closed is destroyed, never run.
template <class Executor>
class DeliverTo {
  public:
    explicit DeliverTo(const Executor& executor)
        : pool_(poolContextOf(asio::any_io_executor(executor))), executor_(executor) {}

    void operator()(UniqueFunction<void()> firing) const {
        if (pool_) {
            const PoolContext::Posting posting(*pool_);
            if (posting) {
                asio::post(executor_, std::move(firing));
            }
            return;
        }
        asio::post(executor_, std::move(firing));
    }

  private:
    // First, so that it goes last: the executor may be a strand of it.
    std::shared_ptr<PoolContext> pool_;
    Executor executor_;
};

}  // namespace detail

// Runs `action` once on `executor` after `delay` on the clock bound to the executor's context. The returned
// handle may be dropped; invalidate() it to call the action off.
template <class Executor>
Timer after(const Executor& executor, Duration delay, Timer::Action action) {
    return Timer::withDelivery(timerServiceOf(asio::any_io_executor(executor)), delay, false,
                               detail::DeliverTo<Executor>(executor), std::move(action));
}

// Runs `action` once on the main loop, in `modes`, after `delay`.
inline Timer after(MainLoop& loop, Duration delay, Timer::Action action,
                   RunLoopModes modes = RunLoopModes::common) {
    return Timer::onMainLoop(loop, delay, false, modes, std::move(action));
}

}  // namespace quarn::runtime
