/*
 * Sleeps on the timer service found through the calling coroutine's executor; the throwing form
 * turns the other's false into CancellationError.
 */
#include "runtime/sleep.hpp"

#include "runtime/timer_binding.hpp"

namespace quarn::runtime {

asio::awaitable<bool> sleepQuietly(Duration delay) {
    const auto executor = co_await asio::this_coro::executor;
    auto task = taskStateOf(executor);
    if (task && task->isCancelled()) {
        co_return false;
    }
    // as_tuple delivers the abort as a value, so a cancelled sleep gives false instead of
    // throwing.
    const auto [error] = co_await asyncSleep(timerServiceOf(executor), std::move(task), delay,
                                             asio::as_tuple(asio::use_awaitable));
    co_return !error;
}

asio::awaitable<void> sleepFor(Duration delay) {
    const bool slept = co_await sleepQuietly(delay);
    if (!slept) {
        throw CancellationError();
    }
}

}  // namespace quarn::runtime
