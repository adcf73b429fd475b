#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/continuation.hpp"
#include "runtime/once_completion.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_binding.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::runtime {

class TimeoutError : public std::runtime_error {
  public:
    TimeoutError() : std::runtime_error("The operation timed out.") {}
};

namespace detail {

// Completes with the child's outcome, TimeoutError when `limit` passes first, or CancellationError when the
// parent task is cancelled; the last two cancel the child.
template <class T, class Token>
auto asyncRace(TimerRef timers, std::shared_ptr<TaskState> parent, Task<T> child, Duration limit,
               Token&& token) {
    using Value = ContinuationValue<T>;
    using Completion = OnceCompletion<std::exception_ptr, std::optional<Value>>;
    return asio::async_initiate<Token, void(std::exception_ptr, std::optional<Value>)>(
        [timers = std::move(timers), parent = std::move(parent), child = std::move(child),
         limit](auto handler) {
            auto completion = std::make_shared<Completion>(std::move(handler));
            const auto timerId = timers.scheduleAfter(limit, [completion, child] {
                child.cancel();
                completion->complete(std::make_exception_ptr(TimeoutError()), std::nullopt);
            });
            std::optional<TaskState::HookId> hook;
            if (parent) {
                // Weakly: the parent task must not keep its own waiting frame alive.
                const std::weak_ptr<Completion> weakCompletion = completion;
                hook = parent->addHook([weakCompletion, child] {
                    child.cancel();
                    if (const auto completion = weakCompletion.lock()) {
                        completion->complete(std::make_exception_ptr(CancellationError()), std::nullopt);
                    }
                });
                if (!hook) {
                    child.cancel();
                    completion->complete(std::make_exception_ptr(CancellationError()), std::nullopt);
                }
            }
            completion->setCleanup([timers, timerId, parent, hook] {
                timers.cancel(timerId);
                if (parent && hook) {
                    parent->removeHook(*hook);
                }
            });
            child.state()->onFinish([completion, child] {
                if (auto error = child.error()) {
                    completion->complete(error, std::nullopt);
                } else if constexpr (std::is_void_v<T>) {
                    completion->complete(nullptr, std::make_optional(std::monostate{}));
                } else {
                    completion->complete(nullptr, std::make_optional<Value>(child.takeValue()));
                }
            });
        },
        token);
}

}  // namespace detail

// Runs `operation` as a child task on the caller's executor and waits for it at most `limit`. When the limit
// passes first, the child is cancelled and TimeoutError is thrown at once, without waiting for the child to
// wind down (it owns what it uses, so a late end is harmless). A cancellation of the caller cancels the child
// and throws CancellationError.
template <class T>
asio::awaitable<T> withTimeout(Duration limit, asio::awaitable<T> operation) {
    const auto executor = co_await asio::this_coro::executor;
    auto timers = timerServiceOf(executor);
    auto child = spawn(executor, std::move(operation));
    auto value = co_await detail::asyncRace<T>(timers, taskStateOf(executor), std::move(child), limit,
                                               asio::use_awaitable);
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*value);
    }
}

}  // namespace quarn::runtime
