#pragma once

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::runtime {

using PoolExecutor = asio::io_context::executor_type;
// A serialised executor on the pool: what an object with its own executor (an actor) runs its methods on.
using Strand = asio::strand<PoolExecutor>;

// The general task pool: one io_context run by a few threads, for sockets and for work that leaves the main
// thread. The pool runs until it is destroyed; its destructor stops and joins the threads.
class Pool {
  public:
    Pool(std::size_t threads, TimerService& timers);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    PoolExecutor executor() noexcept { return context_.get_executor(); }
    Strand makeStrand() { return asio::make_strand(context_); }
    asio::io_context& context() noexcept { return context_; }
    TimerService& timers() const noexcept { return timers_; }

    // Stops the threads and waits for them; jobs still queued are dropped with the context. Idempotent.
    void shutdown();

  private:
    TimerService& timers_;
    asio::io_context context_;
    std::optional<asio::executor_work_guard<PoolExecutor>> work_;
    std::vector<std::thread> threads_;
};

}  // namespace quarn::runtime
