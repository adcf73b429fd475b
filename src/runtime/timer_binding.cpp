/*
 * Stores a timer service reference in an execution context and looks it up again from an executor
 * of that context.
 */
#include "runtime/timer_binding.hpp"

#include <stdexcept>

namespace quarn::runtime {

void bindTimerService(asio::execution_context& context, TimerService& timers) {
    asio::make_service<TimerBinding>(context, timers.ref());
}

TimerRef timerServiceOf(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    // Checked first because use_service would otherwise create an empty binding in the context.
    if (asio::has_service<TimerBinding>(context)) {
        if (const auto& timers = asio::use_service<TimerBinding>(context).timers()) {
            return timers;
        }
    }
    throw std::logic_error("no timer service is bound to this executor's context");
}

}  // namespace quarn::runtime
