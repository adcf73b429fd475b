#include "platform/fileprovider/pool_work_queue.hpp"

#include <deque>
#include <mutex>
#include <utility>

namespace quarn::platform {

struct PoolWorkQueue::State {
    asio::any_io_executor pool;
    std::size_t maxWorkers = 1;

    std::mutex mutex;
    std::deque<Job> jobs;
    std::size_t workers = 0;  // posted or running
};

namespace {

// One step of the pool that runs the queue's jobs until none waits.
class PoolWorkQueueWorker {
  public:
    explicit PoolWorkQueueWorker(std::shared_ptr<PoolWorkQueue::State> state) : state_(std::move(state)) {}
    PoolWorkQueueWorker(PoolWorkQueueWorker&& other) noexcept : state_(std::move(other.state_)) {}
    PoolWorkQueueWorker& operator=(PoolWorkQueueWorker&&) = delete;
    PoolWorkQueueWorker(const PoolWorkQueueWorker&) = delete;
    PoolWorkQueueWorker& operator=(const PoolWorkQueueWorker&) = delete;

    // Destroyed without having run: gives its place back, and with the last place the waiting jobs go.
    ~PoolWorkQueueWorker() {
        if (!state_) {
            return;
        }
        std::deque<PoolWorkQueue::Job> dropped;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->workers == 0) {
                dropped.swap(state_->jobs);
            }
        }
    }

    void operator()() {
        const auto state = std::move(state_);
        for (;;) {
            PoolWorkQueue::Job job;
            {
                std::lock_guard lock(state->mutex);
                if (state->jobs.empty()) {
                    --state->workers;
                    return;
                }
                job = std::move(state->jobs.front());
                state->jobs.pop_front();
            }
            job();
        }
    }

  private:
    std::shared_ptr<PoolWorkQueue::State> state_;
};

}  // namespace

PoolWorkQueue::PoolWorkQueue(asio::any_io_executor pool, std::size_t workers)
    : state_(std::make_shared<State>()) {
    state_->pool = std::move(pool);
    state_->maxWorkers = workers == 0 ? 1 : workers;
}

void PoolWorkQueue::push(Job job) {
    bool startWorker = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
        // A further worker only while more jobs wait than one worker would take next.
        if (state_->workers == 0 || (state_->workers < state_->maxWorkers && state_->jobs.size() > 1)) {
            ++state_->workers;
            startWorker = true;
        }
    }
    // Outside the lock: a pool that has shut down destroys the worker at once.
    if (startWorker) {
        asio::post(state_->pool, PoolWorkQueueWorker(state_));
    }
}

}  // namespace quarn::platform
