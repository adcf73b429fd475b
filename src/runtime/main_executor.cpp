/*
 * Carries jobs from the posting threads to the loop's thread through a queue guarded by one mutex.
 * A post is appended under the lock and signals the loop if it is asleep; the loop moves the whole
 * batch to its own ready queue and sleeps in waitForPost() when it has nothing left to run.
 * Closing clears the loop pointer and takes the queue in one locked step, so a post is either
 * handed back by close() or refused.
 */
#include "runtime/main_executor.hpp"

#include "runtime/timer_binding.hpp"

namespace quarn::runtime::detail {

MainLoopContext::MainLoopContext(MainLoop& loop, TimerService& timers) : loop_(&loop) {
    bindTimerService(*this, timers);
}

MainLoopContext::~MainLoopContext() {
    // Ends the services while this class's members still exist; the base destructor runs after
    // they are gone.
    shutdown();
    destroy();
}

bool MainLoopContext::enqueue(MainLoop::Job job, RunLoopModes modes) {
    bool notify = false;
    {
        std::lock_guard lock(mutex_);
        if (!loop_) {
            // The job is destroyed on the way out, outside the lock.
            return false;
        }
        incoming_.push_back(Entry{std::move(job), modes});
        hasIncoming_.store(true, std::memory_order_release);
        notify = sleeping_;
    }
    if (notify) {
        posted_.notify_one();
    }
    return true;
}

MainLoop* MainLoopContext::loop() const {
    std::lock_guard lock(mutex_);
    return loop_;
}

void MainLoopContext::takeIncoming(std::deque<Entry>& ready) {
    // Spares the lock when nothing was posted. A waiting loop loses no post to a stale false:
    // waitForPost() looks at the queue itself, under the mutex, before it sleeps.
    if (!hasIncoming_.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard lock(mutex_);
    std::move(incoming_.begin(), incoming_.end(), std::back_inserter(ready));
    incoming_.clear();
    hasIncoming_.store(false, std::memory_order_release);
}

bool MainLoopContext::waitForPost(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    if (incoming_.empty() && !wakeRequested_) {
        sleeping_ = true;
        const auto ready = [this] { return !incoming_.empty() || wakeRequested_; };
        if (deadline) {
            posted_.wait_until(lock, *deadline, ready);
        } else {
            posted_.wait(lock, ready);
        }
        sleeping_ = false;
    }
    // A wake-up wins over a queued post and is used up here; the post stays in incoming_ for the
    // next takeIncoming().
    if (wakeRequested_ || (deadline && std::chrono::steady_clock::now() >= *deadline && incoming_.empty())) {
        wakeRequested_ = false;
        return false;
    }
    return true;
}

void MainLoopContext::wake() {
    bool notify = false;
    {
        std::lock_guard lock(mutex_);
        wakeRequested_ = true;
        notify = sleeping_;
    }
    if (notify) {
        posted_.notify_one();
    }
}

std::deque<MainLoopContext::Entry> MainLoopContext::close() {
    std::deque<Entry> left;
    std::lock_guard lock(mutex_);
    loop_ = nullptr;
    left.swap(incoming_);
    hasIncoming_.store(false, std::memory_order_release);
    return left;
}

}  // namespace quarn::runtime::detail
