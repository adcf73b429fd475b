#include "runtime/main_executor.hpp"

#include "runtime/timer_binding.hpp"

namespace quarn::runtime::detail {

MainLoopContext::MainLoopContext(MainLoop& loop, TimerService& timers) : loop_(loop) {
    bindTimerService(*this, timers);
}

MainLoopContext::~MainLoopContext() {
    shutdown();
    destroy();
}

}  // namespace quarn::runtime::detail
