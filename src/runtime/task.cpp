/*
 * Picks the executor a new task runs on, runs void bodies and finds a task's state through its
 * executor. spawn() goes through homeFor() and runVoidTask(), whose finish() hands the outcome to
 * the waiters. Cancellation checks read that same state.
 */
#include "runtime/task.hpp"

#include "runtime/pool.hpp"

namespace quarn::runtime {
namespace detail {

asio::any_io_executor homeFor(const asio::any_io_executor& executor) {
    // Unwrapping keeps a child on its parent's home, the same strand included, and stops task
    // executors from nesting.
    if (const auto* task = executor.target<TaskExecutor>()) {
        return task->home();
    }
    if (const auto* pool = executor.target<PoolExecutor>()) {
        return asio::make_strand(*pool);
    }
    return executor;
}

asio::awaitable<void> runVoidTask(TaskEnd end, std::shared_ptr<TaskState> state, asio::awaitable<void> body) {
    // When the body ends, finish() below comes first, and the later one from TaskEnd's destructor
    // changes nothing.
    static_cast<void>(end);
    std::exception_ptr error;
    try {
        co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    state->finish(error);
}

}  // namespace detail

std::shared_ptr<TaskState> taskStateOf(const asio::any_io_executor& executor) {
    if (const auto* task = executor.target<TaskExecutor>()) {
        return task->state();
    }
    return nullptr;
}

namespace {

template <class Token>
auto asyncWaitFinished(std::shared_ptr<TaskState> state, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [state = std::move(state)](auto handler) {
            auto once = std::make_shared<OnceCompletion<>>(std::move(handler));
            state->onFinish([once] { once->complete(); });
        },
        token);
}

}  // namespace

asio::awaitable<void> TaskHandle::finished() const {
    // The task may end between this test and the registration; onFinish() then calls the waiter at
    // once.
    if (state_ && !state_->isFinished()) {
        co_await asyncWaitFinished(state_, asio::use_awaitable);
    }
}

asio::awaitable<bool> isCancelled() {
    const auto state = taskStateOf(co_await asio::this_coro::executor);
    co_return state && state->isCancelled();
}

asio::awaitable<void> checkCancellation() {
    const bool cancelled = co_await isCancelled();
    if (cancelled) {
        throw CancellationError();
    }
}

}  // namespace quarn::runtime
