#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/once_completion.hpp"
#include "runtime/pool.hpp"
#include "runtime/task_state.hpp"

namespace quarn::runtime {

// The executor a task's coroutine runs on: the task's home executor (the main loop, a strand) together with
// the task's state, so that every operation the task awaits finds its task, and with it the cancellation.
// It never runs work inline. A task on the pool also holds the pool's context: the task's frame may outlive
// the pool, and work handed to it once the pool is closed is destroyed at once, never run.
// Steps handed to a pool home from a pool thread (a task started there, a task resumed by a completion that
// ran there) are continuations of that thread's work: the pool keeps them on that thread, to run as soon as
// the step or handler under way returns, instead of waking another thread for each (a wake-up costs more
// than the short steps of a request; another thread is woken as before when more work is queued). So a pool
// step must not block waiting for a task it started or resumed: that task runs after the step.
class TaskExecutor {
  public:
    TaskExecutor(asio::any_io_executor home, std::shared_ptr<TaskState> state)
        : pool_(detail::poolContextOf(home)),
          home_(asio::prefer(asio::require(std::move(home), asio::execution::blocking.never),
                             asio::execution::relationship.continuation)),
          state_(std::move(state)) {}

    template <class F>
    void execute(F&& f) const {
        if (pool_) {
            const detail::PoolContext::Posting posting(*pool_);
            if (posting) {
                home_.execute(std::forward<F>(f));
            }
            return;  // when closed, `f` is destroyed by the caller, on this thread
        }
        home_.execute(std::forward<F>(f));
    }

    asio::execution_context& query(asio::execution::context_t) const noexcept {
        return asio::query(home_, asio::execution::context);
    }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    TaskExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
    TaskExecutor prefer(asio::execution::blocking_t::possibly_t) const { return *this; }
    TaskExecutor prefer(asio::execution::outstanding_work_t::tracked_t p) const {
        return with(asio::prefer(home_, p));
    }
    TaskExecutor prefer(asio::execution::outstanding_work_t::untracked_t p) const {
        return with(asio::prefer(home_, p));
    }
    TaskExecutor prefer(asio::execution::relationship_t::fork_t p) const {
        return with(asio::prefer(home_, p));
    }
    TaskExecutor prefer(asio::execution::relationship_t::continuation_t p) const {
        return with(asio::prefer(home_, p));
    }

    const asio::any_io_executor& home() const noexcept { return home_; }
    const std::shared_ptr<TaskState>& state() const noexcept { return state_; }

    friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return a.state_ == b.state_ && a.home_ == b.home_;
    }
    friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

  private:
    TaskExecutor(std::shared_ptr<detail::PoolContext> pool, asio::any_io_executor home,
                 std::shared_ptr<TaskState> state)
        : pool_(std::move(pool)), home_(std::move(home)), state_(std::move(state)) {}
    TaskExecutor with(asio::any_io_executor home) const {
        return TaskExecutor(pool_, std::move(home), state_);
    }

    // First, so that it goes last: home_ may be a strand of it.
    std::shared_ptr<detail::PoolContext> pool_;
    asio::any_io_executor home_;
    std::shared_ptr<TaskState> state_;
};

namespace detail {

// The executor a new task runs on: a plain pool executor gets a strand of its own (a task runs its steps one
// at a time); a task's executor gives its home; anything else is used as it is.
asio::any_io_executor homeFor(const asio::any_io_executor& executor);

// Ends the task with CancellationError when the coroutine that runs its body goes before the body ended: the
// work it waited for was dropped (say at shutdown), before its first step or at any later suspension. It is a
// parameter of that coroutine, so it goes with the frame however the frame goes, started or not; whoever
// waits for the task is then answered, and nothing that waits keeps the other alive.
class TaskEnd {
  public:
    explicit TaskEnd(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
    TaskEnd(TaskEnd&& other) noexcept = default;
    TaskEnd& operator=(TaskEnd&&) = delete;
    ~TaskEnd() {
        if (state_) {
            state_->finish(std::make_exception_ptr(CancellationError()));
        }
    }

  private:
    std::shared_ptr<TaskState> state_;
};

// The completion of the coroutine that runs a task's body: it has nothing to do (the body's outcome is in the
// task's state by then), so it runs at once where the coroutine ends, on the task's home, rather than as a
// step queued behind it. Its executor runs what it is given on the calling thread.
class TaskCompletion {
  public:
    class Executor {
      public:
        explicit Executor(asio::execution_context& context) noexcept : context_(&context) {}

        template <class F>
        void execute(F&& f) const {
            std::forward<F>(f)();
        }
        asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
        static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
            return asio::execution::blocking.always;
        }
        friend bool operator==(const Executor& a, const Executor& b) noexcept {
            return a.context_ == b.context_;
        }
        friend bool operator!=(const Executor& a, const Executor& b) noexcept { return !(a == b); }

      private:
        asio::execution_context* context_;
    };
    using executor_type = Executor;

    explicit TaskCompletion(const TaskExecutor& executor)
        : executor_(asio::query(executor, asio::execution::context)) {}
    executor_type get_executor() const noexcept { return executor_; }
    void operator()(const std::exception_ptr&) const noexcept {}

  private:
    Executor executor_;
};

template <class T>
asio::awaitable<void> runTask(TaskEnd end, std::shared_ptr<ValueTaskState<T>> state,
                              asio::awaitable<T> body) {
    static_cast<void>(end);
    std::exception_ptr error;
    try {
        state->setValue(co_await std::move(body));
    } catch (...) {
        error = std::current_exception();
    }
    state->finish(error);
}

asio::awaitable<void> runVoidTask(TaskEnd end, std::shared_ptr<TaskState> state, asio::awaitable<void> body);

template <class Handler>
std::shared_ptr<TaskState> taskStateOfHandler(const Handler& handler) {
    const auto executor = asio::get_associated_executor(handler);
    using ExecutorType = std::decay_t<decltype(executor)>;
    if constexpr (std::is_same_v<ExecutorType, TaskExecutor>) {
        return executor.state();
    } else if constexpr (std::is_same_v<ExecutorType, asio::any_io_executor>) {
        if (const auto* task = executor.template target<TaskExecutor>()) {
            return task->state();
        }
    }
    return nullptr;
}

}  // namespace detail

// The state of the task running the calling coroutine, or null outside a task started by spawn().
std::shared_ptr<TaskState> taskStateOf(const asio::any_io_executor& executor);

// A started task: cancel it, ask whether it ended, wait for it. Copies refer to the same task.
class TaskHandle {
  public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}

    void cancel() const {
        if (state_) {
            state_->cancel();
        }
    }
    bool isCancelled() const { return state_ && state_->cancelRequested(); }
    bool isFinished() const { return state_ && state_->isFinished(); }
    std::uint64_t id() const { return state_ ? state_->id() : 0; }
    explicit operator bool() const { return state_ != nullptr; }

    // Waits until the task's body has ended, however it ended. Waiting is not a cancellation point.
    asio::awaitable<void> finished() const;
    // The error the body ended with, once it has ended (null for success).
    std::exception_ptr error() const { return state_ ? state_->error() : nullptr; }
    const std::shared_ptr<TaskState>& state() const { return state_; }

    friend bool operator==(const TaskHandle& a, const TaskHandle& b) { return a.state_ == b.state_; }

  protected:
    std::shared_ptr<TaskState> state_;
};

template <class T>
class Task : public TaskHandle {
  public:
    Task() = default;
    explicit Task(std::shared_ptr<ValueTaskState<T>> state)
        : TaskHandle(state), valueState_(std::move(state)) {}

    // The task's value, or its error rethrown.
    asio::awaitable<T> value() const {
        co_await finished();
        if (auto error = valueState_->error()) {
            std::rethrow_exception(error);
        }
        co_return valueState_->takeValue();
    }

    // The value of a task that has ended without an error.
    T takeValue() const { return valueState_->takeValue(); }

  private:
    std::shared_ptr<ValueTaskState<T>> valueState_;
};

template <>
class Task<void> : public TaskHandle {
  public:
    using TaskHandle::TaskHandle;

    asio::awaitable<void> value() const {
        co_await finished();
        if (auto error = state_->error()) {
            std::rethrow_exception(error);
        }
    }
};

// Starts `body` as a new task on `executor`. The body never runs inside this call: it is queued, so spawn may
// be called while holding a lock; spawned from a pool thread onto the pool, it starts once the calling step
// returns. A task cancelled before it starts still runs its body, which sees itself cancelled. Every task
// ends, and its waiters are answered: when its frame is destroyed before the body ended (the executor dropped
// a step, the first one included, as the main loop and the pool do when they are destroyed), the task ends
// with CancellationError.
template <class Executor, class T>
Task<T> spawn(const Executor& executor, asio::awaitable<T> body) {
    const auto home = detail::homeFor(asio::any_io_executor(executor));
    if constexpr (std::is_void_v<T>) {
        auto state = std::make_shared<TaskState>();
        const TaskExecutor taskExecutor(home, state);
        asio::co_spawn(taskExecutor, detail::runVoidTask(detail::TaskEnd(state), state, std::move(body)),
                       detail::TaskCompletion(taskExecutor));
        return Task<void>(std::move(state));
    } else {
        auto state = std::make_shared<ValueTaskState<T>>();
        const TaskExecutor taskExecutor(home, state);
        asio::co_spawn(taskExecutor, detail::runTask<T>(detail::TaskEnd(state), state, std::move(body)),
                       detail::TaskCompletion(taskExecutor));
        return Task<T>(std::move(state));
    }
}

// Cancellation points for the running task.
asio::awaitable<bool> isCancelled();
asio::awaitable<void> checkCancellation();  // throws CancellationError when cancelled

// Runs `body` so that a cancellation of the task does not reach it: work that must finish even when its
// task is cancelled. The cancellation stays recorded and is seen after the section.
template <class T>
asio::awaitable<T> shielded(asio::awaitable<T> body) {
    const auto state = taskStateOf(co_await asio::this_coro::executor);
    if (!state) {
        co_return co_await std::move(body);
    }
    struct Shield {
        explicit Shield(TaskState& s) : state(s) { state.enterShield(); }
        ~Shield() { state.leaveShield(); }
        TaskState& state;
    } shield(*state);
    co_return co_await std::move(body);
}

// Moves the calling coroutine onto `executor` only until its next suspension: after it, the coroutine resumes
// on its task's own executor; and when it returns without suspending, its caller goes on, on `executor`.
// Use it only where nothing suspends after it (a few synchronous calls, then the end of the task or a hop
// back). To run code that awaits on another executor, or to call a member of an object bound to the main
// thread or to a strand, use runOn() (runtime/run_on.hpp).
template <class Executor>
asio::awaitable<void> hopTo(const Executor& executor) {
    co_await asio::post(asio::bind_executor(executor, asio::use_awaitable));
}

}  // namespace quarn::runtime
