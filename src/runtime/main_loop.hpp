#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/run_loop_mode.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/unique_function.hpp"

namespace quarn::runtime {

namespace detail {
class MainLoopContext;
}

// The main thread's run loop: one FIFO queue of jobs, run by the thread that created the loop. Jobs can be
// posted from any thread. A job may run the loop again, nested (modal alerts, the wait for the terminate
// reply): jobs posted to the main queue keep running inside a nested run, while blocks and timers bound to
// modes run only in a run of one of their modes and wait, in order, for such a run otherwise.
//
// Lifetime: the loop is destroyed on its own thread, outside run(), before or after the pool and the timer
// service. Its destructor closes the queue and destroys the jobs still in it without running them; from then
// on a job posted through any of the loop's executors (which may outlive it) is destroyed on the posting
// thread, never run. A task whose step is destroyed that way ends with CancellationError.
class MainLoop {
  public:
    using Job = UniqueFunction<void()>;

    explicit MainLoop(TimerService& timers);
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // The service the loop was made with; valid while that service lives.
    TimerService& timers() const { return timers_; }
    detail::MainLoopContext& executionContext() const { return *context_; }
    // What the loop's executors hold: it outlives the loop as long as one of them does.
    const std::shared_ptr<detail::MainLoopContext>& sharedContext() const { return context_; }

    // The main queue: the job runs in every mode. Safe from any thread; never runs the job inline.
    void post(Job job);
    // A block for the given modes only (the run loop's "perform in modes").
    void perform(Job job, RunLoopModes modes);

    // Runs until stop(). Must be called on the loop's thread.
    void run();
    // Asks the outermost run() to return after the current job. Safe from any thread; sticky.
    void stop();
    bool isStopped() const { return stopRequested_.load(std::memory_order_acquire); }

    // Runs the loop in `mode` from inside a job until `until` holds (checked before each job) or stop() was
    // called. Returns whether `until` held. `until` reads state that jobs change; another thread that changes
    // it directly calls wake().
    bool runNested(RunLoopMode mode, const std::function<bool()>& until);
    void wake();

    // Test helpers, on the loop's thread. runUntilIdle runs every job ready in the current mode, including
    // the ones those jobs post, and returns how many ran; it never blocks. runUntil also waits, for real time
    // up to `timeout`, for jobs posted by other threads, and returns whether `until` held.
    std::size_t runUntilIdle();
    bool runUntil(const std::function<bool()>& until, std::chrono::milliseconds timeout);

    bool isMainThread() const { return std::this_thread::get_id() == owner_; }
    RunLoopMode currentMode() const { return modes_.empty() ? RunLoopMode::defaultMode : modes_.back(); }
    std::size_t nestingDepth() const { return modes_.size(); }

  private:
    struct Entry {
        Job job;
        RunLoopModes modes = RunLoopModes::common;
    };
    friend class detail::MainLoopContext;

    // Takes the next job runnable in `mode`; waits for one until `deadline` when `wait` is set (forever when
    // the deadline is empty). False when none came or a wake-up was asked for.
    bool takeNext(Entry& out, RunLoopMode mode, bool wait,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    void enterMode(RunLoopMode mode);
    void leaveMode();
    void restoreDeferred();

    TimerService& timers_;
    std::thread::id owner_;
    std::shared_ptr<detail::MainLoopContext> context_;
    std::atomic<bool> stopRequested_{false};

    // Loop thread only.
    std::deque<Entry> ready_;
    std::deque<Entry> deferred_;
    std::vector<RunLoopMode> modes_;
};

}  // namespace quarn::runtime
