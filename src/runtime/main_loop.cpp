#include "runtime/main_loop.hpp"

#include <algorithm>
#include <iterator>

#include "runtime/main_executor.hpp"

namespace quarn::runtime {

MainLoop::MainLoop(TimerService& timers)
    : timers_(timers),
      owner_(std::this_thread::get_id()),
      context_(std::make_unique<detail::MainLoopContext>(*this, timers)) {}

MainLoop::~MainLoop() {
    // Dropping a job can destroy a suspended coroutine whose clean-up posts again: drain until nothing is
    // left, destroying each batch outside the lock.
    for (;;) {
        std::deque<Entry> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(incoming_);
            hasIncoming_.store(false, std::memory_order_release);
        }
        for (auto* queue : {&ready_, &deferred_}) {
            std::move(queue->begin(), queue->end(), std::back_inserter(dropped));
            queue->clear();
        }
        if (dropped.empty()) {
            break;
        }
    }
    context_.reset();
}

void MainLoop::post(Job job) {
    enqueue(Entry{std::move(job), RunLoopModes::common});
}

void MainLoop::perform(Job job, RunLoopModes modes) {
    enqueue(Entry{std::move(job), modes});
}

void MainLoop::enqueue(Entry entry) {
    if (isMainThread() && !hasIncoming_.load(std::memory_order_acquire)) {
        ready_.push_back(std::move(entry));
        return;
    }
    bool notify = false;
    {
        std::lock_guard lock(mutex_);
        incoming_.push_back(std::move(entry));
        hasIncoming_.store(true, std::memory_order_release);
        notify = sleeping_;
    }
    if (notify) {
        posted_.notify_one();
    }
}

bool MainLoop::takeNext(Entry& out, RunLoopMode mode, bool wait,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        if (hasIncoming_.load(std::memory_order_acquire)) {
            std::lock_guard lock(mutex_);
            std::move(incoming_.begin(), incoming_.end(), std::back_inserter(ready_));
            incoming_.clear();
            hasIncoming_.store(false, std::memory_order_release);
        }
        while (!ready_.empty()) {
            Entry entry = std::move(ready_.front());
            ready_.pop_front();
            if (includes(entry.modes, mode)) {
                out = std::move(entry);
                return true;
            }
            deferred_.push_back(std::move(entry));
        }
        if (!wait) {
            return false;
        }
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
        if (wakeRequested_ ||
            (deadline && std::chrono::steady_clock::now() >= *deadline && incoming_.empty())) {
            wakeRequested_ = false;
            return false;
        }
    }
}

void MainLoop::run() {
    enterMode(RunLoopMode::defaultMode);
    Entry entry;
    while (!isStopped()) {
        if (takeNext(entry, RunLoopMode::defaultMode, true)) {
            Job job = std::move(entry.job);
            job();
        }
    }
    leaveMode();
}

void MainLoop::stop() {
    stopRequested_.store(true, std::memory_order_release);
    wake();
}

void MainLoop::wake() {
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

bool MainLoop::runNested(RunLoopMode mode, const std::function<bool()>& until) {
    enterMode(mode);
    Entry entry;
    bool held = until();
    while (!held && !isStopped()) {
        if (takeNext(entry, mode, true)) {
            Job job = std::move(entry.job);
            job();
        }
        held = until();
    }
    leaveMode();
    return held;
}

std::size_t MainLoop::runUntilIdle() {
    std::size_t count = 0;
    Entry entry;
    while (takeNext(entry, currentMode(), false)) {
        Job job = std::move(entry.job);
        job();
        ++count;
    }
    return count;
}

bool MainLoop::runUntil(const std::function<bool()>& until, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Entry entry;
    while (!until()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Wake at least every millisecond: `until` may read what another thread changes without posting.
        const auto slice =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
        if (takeNext(entry, currentMode(), true, slice)) {
            Job job = std::move(entry.job);
            job();
        }
    }
    return true;
}

void MainLoop::enterMode(RunLoopMode mode) {
    modes_.push_back(mode);
    restoreDeferred();
}

void MainLoop::leaveMode() {
    modes_.pop_back();
    restoreDeferred();
}

void MainLoop::restoreDeferred() {
    // Deferred entries are older than everything still in the ready queue.
    if (!deferred_.empty()) {
        ready_.insert(ready_.begin(), std::make_move_iterator(deferred_.begin()),
                      std::make_move_iterator(deferred_.end()));
        deferred_.clear();
    }
}

}  // namespace quarn::runtime
