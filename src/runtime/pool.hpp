#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::runtime {

using PoolExecutor = asio::io_context::executor_type;
// A serialised executor on the pool: what an object with its own executor (an actor) runs its methods on.
using Strand = asio::strand<PoolExecutor>;

namespace detail {

// The pool's io_context. The pool shares it with every task that runs on it (through the task's executor), so
// that it outlives the pool for as long as such a task's frame exists: a frame holds strands, sockets and
// timers of the context, and these must go before the context does. Once closed, it runs nothing again.
class PoolContext : public asio::io_context, public std::enable_shared_from_this<PoolContext> {
  public:
    explicit PoolContext(int threads);
    ~PoolContext();

    // No step runs on it from here on: the steps queued now (on the context, on its strands, in its sockets'
    // operations) are destroyed, and a step posted later to one of its strands is destroyed at once. Waits
    // for the posts under way in a Posting. Call it with no thread running the context. Idempotent.
    void close();

    // A post to the context (to one of its strands) that close() waits for; empty once the context is closed,
    // and the step is then not to be posted.
    class Posting {
      public:
        explicit Posting(PoolContext& context) : context_(context) {
            context_.posting_.fetch_add(1, std::memory_order_seq_cst);
            open_ = !context_.closed_.load(std::memory_order_seq_cst);
        }
        ~Posting() { context_.posting_.fetch_sub(1, std::memory_order_release); }
        Posting(const Posting&) = delete;
        Posting& operator=(const Posting&) = delete;
        explicit operator bool() const { return open_; }

      private:
        PoolContext& context_;
        bool open_;
    };

  private:
    std::atomic<bool> closed_{false};
    std::atomic<int> posting_{0};
};

// The pool context behind `executor` (a pool executor, one of its strands), or null for an executor of any
// other context.
std::shared_ptr<PoolContext> poolContextOf(const asio::any_io_executor& executor);

}  // namespace detail

// The general task pool: one io_context run by a few threads, for sockets and for work that leaves the main
// thread. The pool runs until it is destroyed.
//
// Lifetime: the pool may be destroyed before or after the main loop and the timer service. Its destructor
// stops and joins the threads, then destroys every step still queued on it without running it; a task whose
// step is destroyed that way ends with CancellationError. Tasks (spawn()) hold the context, not the threads,
// so a task frame parked elsewhere (a sleep on the timers, a hop queued on the main loop, a continuation)
// may outlive the pool and is destroyed later, never run. Objects that hold a strand, a socket or an executor
// of the pool themselves are destroyed before it.
class Pool {
  public:
    Pool(std::size_t threads, TimerService& timers);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    PoolExecutor executor() noexcept { return context_->get_executor(); }
    Strand makeStrand() { return asio::make_strand(*context_); }
    asio::io_context& context() noexcept { return *context_; }
    // The service the pool was made with; valid while that service lives.
    TimerService& timers() const noexcept { return timers_; }

    // Stops the threads and waits for them; the steps still queued stay, unrun, until the pool is destroyed.
    // Idempotent.
    void shutdown();

  private:
    TimerService& timers_;
    std::shared_ptr<detail::PoolContext> context_;
    std::optional<asio::executor_work_guard<PoolExecutor>> work_;
    std::vector<std::thread> threads_;
};

}  // namespace quarn::runtime
