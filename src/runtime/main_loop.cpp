/*
 * Runs queued jobs one at a time on the loop's thread, in posting order among those the current
 * mode allows. The run functions share takeNext(), which pulls posts from the context into ready_,
 * hands out the first entry that fits the mode and sets the ones before it aside in deferred_.
 * Entering or leaving a mode puts those back in front, to be judged again under the new mode. A
 * wake-up makes a waiting takeNext() return without a job, so that its caller rechecks the stop
 * flag or its condition.
 */
#include "runtime/main_loop.hpp"

#include <algorithm>
#include <iterator>

#include "runtime/main_executor.hpp"

namespace quarn::runtime {

MainLoop::MainLoop(TimerService& timers)
    : timers_(timers),
      owner_(std::this_thread::get_id()),
      context_(std::make_shared<detail::MainLoopContext>(*this, timers)) {}

MainLoop::~MainLoop() {
    // Closed first: a job whose destruction posts again (the unwinding of a suspended coroutine) has that
    // post destroyed at once instead of queued. Everything is destroyed here, outside the context's lock.
    std::deque<Entry> dropped = context_->close();
    for (auto* queue : {&ready_, &deferred_}) {
        std::move(queue->begin(), queue->end(), std::back_inserter(dropped));
        queue->clear();
    }
    dropped.clear();
}

void MainLoop::post(Job job) {
    context_->enqueue(std::move(job), RunLoopModes::common);
}

void MainLoop::perform(Job job, RunLoopModes modes) {
    context_->enqueue(std::move(job), modes);
}

bool MainLoop::takeNext(Entry& out, RunLoopMode mode, bool wait,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        context_->takeIncoming(ready_);
        while (!ready_.empty()) {
            Entry entry = std::move(ready_.front());
            ready_.pop_front();
            if (includes(entry.modes, mode)) {
                out = std::move(entry);
                return true;
            }
            // With a default-mode entry A queued before a common entry B, a modal run parks A here
            // and returns B; when that run ends, A is back at the front.
            deferred_.push_back(std::move(entry));
        }
        // A true result means that something was posted, not that it fits the mode, so the loop
        // goes round to sort it.
        if (!wait || !context_->waitForPost(deadline)) {
            return false;
        }
    }
}

void MainLoop::run() {
    enterMode(RunLoopMode::defaultMode);
    Entry entry;
    while (!isStopped()) {
        if (takeNext(entry, RunLoopMode::defaultMode, true)) {
            // Moved to a local so that the job and its captures are destroyed before the next
            // wait, not when the entry is next overwritten.
            Job job = std::move(entry.job);
            job();
        }
    }
    leaveMode();
}

void MainLoop::stop() {
    // Set before the wake-up, so that the woken loop finds it. Nothing clears it: a later run()
    // returns without running a job.
    stopRequested_.store(true, std::memory_order_release);
    wake();
}

void MainLoop::wake() {
    context_->wake();
}

bool MainLoop::runNested(RunLoopMode mode, const std::function<bool()>& until) {
    enterMode(mode);
    Entry entry;
    // Checked before the first wait, so a condition that already holds ends the run without a job.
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
    // Entries that do not fit the mode are left in deferred_, uncounted, until the next mode
    // change.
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
        // False here means just that the slice ran out or a wake-up came; the outer checks decide
        // whether to go on.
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
