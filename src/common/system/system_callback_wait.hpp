#pragma once

#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "runtime/asio.hpp"
#include "runtime/continuation.hpp"
#include "runtime/timer_binding.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::common {

// A bounded wait for one callback of a system service.
//
// run(seconds, body) calls `body` at once with a runtime::Continuation<T>; the body starts one system call
// and hands its outcome to the continuation (resume with the value, or resumeThrowing with the error),
// from any thread. The first outcome wins:
// - the callback's value, or its error rethrown;
// - TimedOut{seconds} when no outcome came within the limit. The limit runs on the TimerService of the
//   caller's executor (never a main-loop timer, which a modal run would hold back);
// - runtime::CancellationError when the waiting task is cancelled.
// Whatever comes after the first outcome (a callback after the limit) is dropped. The caller resumes on
// its own executor. A body that drops the continuation without an answer ends the wait with
// runtime::ContinuationDroppedError once the limit no longer holds it, that is at the limit.
class SystemCallbackWait {
  public:
    // The limit passed without an outcome.
    class TimedOut : public std::runtime_error {
      public:
        explicit TimedOut(double limitSeconds)
            : std::runtime_error("No reply within " + std::to_string(std::llround(limitSeconds)) + " s."),
              seconds(limitSeconds) {}
        double seconds;
    };

    template <class T, class Body>
    static asio::awaitable<T> run(double seconds, Body body) {
        const auto executor = co_await asio::this_coro::executor;
        const auto timers = runtime::timerServiceOf(executor);
        const auto limit =
            std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds));
        std::optional<runtime::TimerService::TimerId> timer;
        // The limit's timer goes with the wait, however the wait ends.
        struct TimerGuard {
            const runtime::TimerRef& timers;
            std::optional<runtime::TimerService::TimerId>& timer;
            ~TimerGuard() {
                if (timer) {
                    timers.cancel(*timer);
                }
            }
        } guard{timers, timer};
        const auto start = [&](runtime::Continuation<T> continuation) {
            timer = timers.scheduleAfter(
                limit, [continuation, seconds] { continuation.resumeThrowing(TimedOut(seconds)); });
            body(std::move(continuation));
        };
        if constexpr (std::is_void_v<T>) {
            co_await runtime::withContinuation<T>(start, runtime::ContinuationCancel::resume);
        } else {
            co_return co_await runtime::withContinuation<T>(start, runtime::ContinuationCancel::resume);
        }
    }
};

}  // namespace quarn::common
