#pragma once

#include <cstddef>
#include <memory>

#include "runtime/asio.hpp"
#include "runtime/unique_function.hpp"

namespace quarn::platform {

// Runs jobs on the pool in the order they were pushed, by at most `workers` steps of the pool at a time. A
// worker takes the next job as soon as it has run the last one and ends when none waits, so a steady stream
// of jobs keeps the same pool threads busy instead of waking one thread per job. A job never runs inside
// push(), and does not throw. When the pool destroys a worker without running it (the pool shut down) and
// no other worker is left, the jobs waiting are destroyed without running, as the pool destroys its own
// steps. Safe from any thread; the pool must outlive the queue's pushes.
class PoolWorkQueue {
  public:
    using Job = runtime::UniqueFunction<void()>;

    PoolWorkQueue(asio::any_io_executor pool, std::size_t workers);

    void push(Job job);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace quarn::platform
