#pragma once

#include "runtime/asio.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::runtime {

// Ties a TimerService to an execution context (the main loop's, the pool's), so that code running on an
// executor of that context (sleepFor, withTimeout, after) finds the clock without being handed it. The
// binding holds a TimerRef: the context may outlive the service.
class TimerBinding : public asio::execution_context::service {
  public:
    using key_type = TimerBinding;
    static inline asio::execution_context::id id;

    explicit TimerBinding(asio::execution_context& context) : service(context) {}
    TimerBinding(asio::execution_context& context, TimerRef timers)
        : service(context), timers_(std::move(timers)) {}

    const TimerRef& timers() const { return timers_; }

  private:
    void shutdown() override {}

    TimerRef timers_;
};

void bindTimerService(asio::execution_context& context, TimerService& timers);

// The timer service bound to the executor's context; throws std::logic_error when there is none.
TimerRef timerServiceOf(const asio::any_io_executor& executor);

}  // namespace quarn::runtime
