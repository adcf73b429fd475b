#pragma once

#include <boost/system/error_code.hpp>
#include <memory>

#include "runtime/asio.hpp"
#include "runtime/once_completion.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::runtime {

// Waits `delay` on `timers`; completes with operation_aborted when `task` is cancelled meanwhile (or was
// already). The wait never blocks a thread. When the timer service goes first, the pending wait is dropped
// with it, never completed: a task sleeping in it ends with CancellationError.
template <class Token>
auto asyncSleep(TimerRef timers, std::shared_ptr<TaskState> task, Duration delay, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [timers = std::move(timers), task = std::move(task), delay](auto handler) {
            auto once = std::make_shared<OnceCompletion<boost::system::error_code>>(std::move(handler));
            const auto timerId =
                timers.scheduleAfter(delay, [once] { once->complete(boost::system::error_code()); });
            if (!task) {
                return;
            }
            // The hook refers to the sleep weakly: the task must not keep its own waiting frame alive.
            const std::weak_ptr<OnceCompletion<boost::system::error_code>> weakOnce = once;
            const auto hook = task->addHook([weakOnce, timers, timerId] {
                // Hold the sleep before taking its timer back: the timer may hold the last reference.
                if (const auto once = weakOnce.lock()) {
                    timers.cancel(timerId);
                    once->complete(asio::error::operation_aborted);
                }
            });
            if (!hook) {
                timers.cancel(timerId);
                once->complete(asio::error::operation_aborted);
                return;
            }
            once->setCleanup([task, id = *hook] { task->removeHook(id); });
        },
        token);
}

// Sleeps on the clock bound to the task's executor. Throws CancellationError when the task is cancelled
// before or during the sleep.
asio::awaitable<void> sleepFor(Duration delay);

// The same sleep for the places where a cancelled sleep simply ends: returns false when it was cancelled.
asio::awaitable<bool> sleepQuietly(Duration delay);

}  // namespace quarn::runtime
