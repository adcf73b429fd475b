#pragma once

#include <utility>

#include "runtime/asio.hpp"
#include "runtime/main_loop.hpp"

namespace quarn::runtime {

namespace detail {

// The execution context behind the main loop's executor; it carries the loop's services (the timer binding).
class MainLoopContext : public asio::execution_context {
  public:
    MainLoopContext(MainLoop& loop, TimerService& timers);
    ~MainLoopContext();
    MainLoop& loop() const { return loop_; }

  private:
    MainLoop& loop_;
};

}  // namespace detail

// An Asio executor that runs work on the main loop, so coroutines can be spawned on the main thread and hop
// back to it. Work is always queued, never run inline.
class MainExecutor {
  public:
    explicit MainExecutor(MainLoop& loop) noexcept : loop_(&loop) {}

    template <class F>
    void execute(F&& f) const {
        loop_->post(MainLoop::Job(std::forward<F>(f)));
    }

    asio::execution_context& query(asio::execution::context_t) const noexcept {
        return loop_->executionContext();
    }

    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }

    MainExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    MainLoop& loop() const noexcept { return *loop_; }

    friend bool operator==(const MainExecutor& a, const MainExecutor& b) noexcept {
        return a.loop_ == b.loop_;
    }
    friend bool operator!=(const MainExecutor& a, const MainExecutor& b) noexcept {
        return a.loop_ != b.loop_;
    }

  private:
    MainLoop* loop_;
};

static_assert(asio::execution::is_executor<MainExecutor>::value);

}  // namespace quarn::runtime
