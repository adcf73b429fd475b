#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/task.hpp"
#include "runtime/task_state.hpp"

namespace quarn::runtime {

namespace detail {

// The body of a child whose caller was cancelled before the call: the child is cancelled before the body's
// first step, so that the body sees it from the start.
template <class T>
asio::awaitable<T> cancelledFromTheStart(asio::awaitable<T> body) {
    const auto state = taskStateOf(co_await asio::this_coro::executor);
    if (state) {
        state->cancel();
    }
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
    } else {
        co_return co_await std::move(body);
    }
}

// Waits until `child` has ended, however it ends. A cancellation of the calling task is passed on to the
// child (at once when the caller is already cancelled) and the wait then goes on until the child has wound
// down. The caller resumes through its own executor.
asio::awaitable<void> joinChild(std::shared_ptr<TaskState> child);

}  // namespace detail

// Waits for `child`, a task started on another executor, and answers its value or rethrows its error. A
// cancellation of the calling task reaches the child (at once when the caller is already cancelled) and the
// wait goes on until the child has ended. The caller resumes on its own executor.
template <class T>
asio::awaitable<T> join(Task<T> child) {
    co_await detail::joinChild(child.state());
    if (auto error = child.error()) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return child.takeValue();
    }
}

// Runs `body` as a child task bound to `executor` (the main loop's executor, a strand, the pool) and waits
// for it: the way to call a member of an object that lives on that executor from anywhere else.
//
// - Every step of the body runs on `executor`, the first one and every resumption after its own awaits
//   (the child's task executor has `executor` as its home; a plain pool executor gets a strand of its own).
// - A cancellation of the calling task reaches the body, which sees itself cancelled at its next
//   cancellation point; the caller still waits until the body has ended. A caller that is already
//   cancelled starts a body that is cancelled from its first step.
// - Answers the body's value, or rethrows its error.
// - The caller resumes on its own executor, never on `executor`.
//
// The body is always queued, never run inline, even when the caller already runs on `executor`. Compare
// hopTo(), which moves a coroutine only until its next suspension.
template <class Executor, class T>
asio::awaitable<T> runOn(const Executor& executor, asio::awaitable<T> body) {
    const auto caller = taskStateOf(co_await asio::this_coro::executor);
    const bool callerCancelled = caller && caller->isCancelled();
    Task<T> child =
        spawn(executor, callerCancelled ? detail::cancelledFromTheStart(std::move(body)) : std::move(body));
    if constexpr (std::is_void_v<T>) {
        co_await join(std::move(child));
    } else {
        co_return co_await join(std::move(child));
    }
}

}  // namespace quarn::runtime
