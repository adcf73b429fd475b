#pragma once

#include <utility>

#include "runtime/asio.hpp"
#include "runtime/timer.hpp"
#include "runtime/timer_binding.hpp"

namespace quarn::runtime {

// Runs `action` once on `executor` after `delay` on the clock bound to the executor's context. The returned
// handle may be dropped; invalidate() it to call the action off.
template <class Executor>
Timer after(const Executor& executor, Duration delay, Timer::Action action) {
    auto& timers = timerServiceOf(asio::any_io_executor(executor));
    return Timer::withDelivery(
        timers, delay, false,
        [executor](UniqueFunction<void()> firing) { asio::post(executor, std::move(firing)); },
        std::move(action));
}

// Runs `action` once on the main loop, in `modes`, after `delay`.
inline Timer after(MainLoop& loop, Duration delay, Timer::Action action,
                   RunLoopModes modes = RunLoopModes::common) {
    return Timer::onMainLoop(loop, delay, false, modes, std::move(action));
}

}  // namespace quarn::runtime
