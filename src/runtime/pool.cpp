#include "runtime/pool.hpp"

#include "runtime/timer_binding.hpp"

namespace quarn::runtime {

Pool::Pool(std::size_t threads, TimerService& timers)
    : timers_(timers), context_(static_cast<int>(threads == 0 ? 1 : threads)) {
    bindTimerService(context_, timers);
    work_.emplace(context_.get_executor());
    const std::size_t count = threads == 0 ? 1 : threads;
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        threads_.emplace_back([this] { context_.run(); });
    }
}

Pool::~Pool() {
    shutdown();
}

void Pool::shutdown() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
}

}  // namespace quarn::runtime
