#include "runtime/pool.hpp"

#include "runtime/timer_binding.hpp"

namespace quarn::runtime {

namespace detail {
namespace {

// Marks an io_context as a PoolContext.
class PoolMark : public asio::execution_context::service {
  public:
    using key_type = PoolMark;
    static inline asio::execution_context::id id;

    explicit PoolMark(asio::execution_context& context) : service(context) {}

  private:
    void shutdown() override {}
};

}  // namespace

PoolContext::PoolContext(int threads) : io_context(threads) {
    asio::make_service<PoolMark>(*this);
}

PoolContext::~PoolContext() {
    close();
}

void PoolContext::close() {
    closed_.store(true, std::memory_order_seq_cst);
    // A post that began before it saw the context closed is a few instructions from its end.
    while (posting_.load(std::memory_order_acquire) != 0) {
        std::this_thread::yield();
    }
    // Destroys what the services hold (queued handlers, strand queues, pending socket operations) and marks
    // the strands shut down; the io_context's own destructor does it again for anything queued since.
    shutdown();
}

std::shared_ptr<PoolContext> poolContextOf(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    if (!asio::has_service<PoolMark>(context)) {
        return nullptr;
    }
    return static_cast<PoolContext&>(static_cast<asio::io_context&>(context)).weak_from_this().lock();
}

}  // namespace detail

Pool::Pool(std::size_t threads, TimerService& timers)
    : timers_(timers),
      context_(std::make_shared<detail::PoolContext>(static_cast<int>(threads == 0 ? 1 : threads))) {
    bindTimerService(*context_, timers);
    work_.emplace(context_->get_executor());
    const std::size_t count = threads == 0 ? 1 : threads;
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        threads_.emplace_back([context = context_.get()] { context->run(); });
    }
}

Pool::~Pool() {
    shutdown();
    context_->close();
}

void Pool::shutdown() {
    work_.reset();
    context_->stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
}

}  // namespace quarn::runtime
