#pragma once

#include <exception>
#include <optional>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/task.hpp"
#include "runtime/task_state.hpp"

namespace quarn::common {

// Waits for `child` (a task started on another executor) and gives its value or rethrows its error. A
// cancellation of the calling task is passed on to the child, and the wait then ends with the child.
template <class T>
asio::awaitable<T> awaitChild(runtime::Task<T> child) {
    const auto parent = runtime::taskStateOf(co_await asio::this_coro::executor);
    std::optional<runtime::TaskState::HookId> hook;
    if (parent) {
        hook = parent->addHook([child] { child.cancel(); });
        if (!hook) {
            child.cancel();
        }
    }
    co_await child.finished();
    if (parent && hook) {
        parent->removeHook(*hook);
    }
    if (auto error = child.error()) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return child.takeValue();
    }
}

}  // namespace quarn::common
