#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/main_loop.hpp"

namespace quarn::runtime {

namespace detail {

// What the main loop shares with its executors: the queue other threads post to, and the execution context
// that carries the loop's services (the timer binding). It lives as long as the loop or one of its executors.
// Once the loop is gone the queue is closed: a job posted to it is destroyed on the posting thread, outside
// any lock, never run. Thread-safe.
class MainLoopContext : public asio::execution_context {
  public:
    MainLoopContext(MainLoop& loop, TimerService& timers);
    ~MainLoopContext();
    MainLoopContext(const MainLoopContext&) = delete;
    MainLoopContext& operator=(const MainLoopContext&) = delete;

    // Queues the job for the loop and wakes it; false when the loop is gone (the job is then destroyed).
    bool enqueue(MainLoop::Job job, RunLoopModes modes);
    // The loop while it lives; null once it is gone.
    MainLoop* loop() const;

  private:
    friend class runtime::MainLoop;
    using Entry = MainLoop::Entry;

    // For the loop, on its thread: moves what was posted to the end of `ready`.
    void takeIncoming(std::deque<Entry>& ready);
    // For the loop: waits, until `deadline` (forever when empty), for a post or a wake-up. False when it
    // ended by a wake-up or by the deadline with nothing posted.
    bool waitForPost(std::optional<std::chrono::steady_clock::time_point> deadline);
    void wake();
    // Closes the queue and hands back what it held, to be destroyed by the caller.
    std::deque<Entry> close();

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    MainLoop* loop_;
    std::deque<Entry> incoming_;
    bool sleeping_ = false;
    bool wakeRequested_ = false;
    std::atomic<bool> hasIncoming_{false};
};

}  // namespace detail

// An Asio executor that runs work on the main loop, so coroutines can be spawned on the main thread and hop
// back to it. Work is always queued, never run inline. It may outlive its loop: work handed to it then is
// destroyed at once, never run.
class MainExecutor {
  public:
    explicit MainExecutor(const MainLoop& loop) noexcept : context_(loop.sharedContext()) {}

    template <class F>
    void execute(F&& f) const {
        context_->enqueue(MainLoop::Job(std::forward<F>(f)), RunLoopModes::common);
    }

    asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }

    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }

    MainExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    // The loop; only while it lives.
    MainLoop& loop() const noexcept { return *context_->loop(); }

    friend bool operator==(const MainExecutor& a, const MainExecutor& b) noexcept {
        return a.context_ == b.context_;
    }
    friend bool operator!=(const MainExecutor& a, const MainExecutor& b) noexcept {
        return a.context_ != b.context_;
    }

  private:
    std::shared_ptr<detail::MainLoopContext> context_;
};

static_assert(asio::execution::is_executor<MainExecutor>::value);

}  // namespace quarn::runtime
