#include "runtime/timer_service.hpp"

namespace quarn::runtime {

TimerService::TimerId TimerQueue::add(SteadyTime deadline, TimerService::Callback callback) {
    const auto id = nextId_++;
    byDeadline_.emplace(Key{deadline, id}, std::move(callback));
    deadlineOf_.emplace(id, deadline);
    return id;
}

std::optional<TimerService::Callback> TimerQueue::remove(TimerService::TimerId id) {
    const auto found = deadlineOf_.find(id);
    if (found == deadlineOf_.end()) {
        return std::nullopt;
    }
    auto node = byDeadline_.extract(Key{found->second, id});
    deadlineOf_.erase(found);
    return std::move(node.mapped());
}

std::optional<SteadyTime> TimerQueue::nextDeadline() const {
    if (byDeadline_.empty()) {
        return std::nullopt;
    }
    return byDeadline_.begin()->first.first;
}

std::optional<std::pair<SteadyTime, TimerService::Callback>> TimerQueue::popDue(SteadyTime now) {
    if (byDeadline_.empty() || byDeadline_.begin()->first.first > now) {
        return std::nullopt;
    }
    auto node = byDeadline_.extract(byDeadline_.begin());
    deadlineOf_.erase(node.key().second);
    return std::make_pair(node.key().first, std::move(node.mapped()));
}

void TimerQueue::clear() {
    byDeadline_.clear();
    deadlineOf_.clear();
}

RealTimerService::RealTimerService() : thread_([this] { runThread(); }) {}

RealTimerService::~RealTimerService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    TimerQueue dropped;
    {
        std::lock_guard lock(mutex_);
        std::swap(dropped, queue_);
    }
}

TimerService::TimerId RealTimerService::schedule(SteadyTime deadline, Callback callback) {
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = queue_.add(deadline, std::move(callback));
    }
    changed_.notify_all();
    return id;
}

bool RealTimerService::cancel(TimerId id) {
    std::optional<Callback> removed;
    {
        std::lock_guard lock(mutex_);
        removed = queue_.remove(id);
    }
    return removed.has_value();
}

void RealTimerService::runThread() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (auto due = queue_.popDue(SteadyClock::now())) {
            lock.unlock();
            due->second();
            due->second = nullptr;
            lock.lock();
            continue;
        }
        if (const auto next = queue_.nextDeadline()) {
            changed_.wait_until(lock, *next);
        } else {
            changed_.wait(lock);
        }
    }
}

ManualTimerService::ManualTimerService() : now_(SteadyTime{} + std::chrono::hours(1)) {}

SteadyTime ManualTimerService::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

TimerService::TimerId ManualTimerService::schedule(SteadyTime deadline, Callback callback) {
    std::lock_guard lock(mutex_);
    return queue_.add(deadline, std::move(callback));
}

bool ManualTimerService::cancel(TimerId id) {
    std::optional<Callback> removed;
    {
        std::lock_guard lock(mutex_);
        removed = queue_.remove(id);
    }
    return removed.has_value();
}

std::size_t ManualTimerService::advanceTo(SteadyTime target) {
    std::size_t fired = 0;
    std::unique_lock lock(mutex_);
    while (auto due = queue_.popDue(target)) {
        if (due->first > now_) {
            now_ = due->first;
        }
        lock.unlock();
        due->second();
        due->second = nullptr;
        ++fired;
        lock.lock();
    }
    if (target > now_) {
        now_ = target;
    }
    return fired;
}

std::optional<SteadyTime> ManualTimerService::nextDeadline() const {
    std::lock_guard lock(mutex_);
    return queue_.nextDeadline();
}

void ManualTimerService::dropAll() {
    TimerQueue dropped;
    std::lock_guard lock(mutex_);
    std::swap(dropped, queue_);
}

std::size_t ManualTimerService::pendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace quarn::runtime
