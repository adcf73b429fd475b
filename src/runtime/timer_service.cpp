/*
 * Implements the timer queue, the real and manual clocks that run it, and the references that may
 * outlive them. A call through a TimerRef enters the shared TimerLife, which counts it and lends
 * out the service until retirement. Both clocks retire first, then drop what is pending. They pop
 * or remove callbacks under their mutex but run and destroy them after unlocking, so a callback
 * may schedule or cancel timers itself.
 */
#include "runtime/timer_service.hpp"

namespace quarn::runtime {

namespace detail {

// What a service shares with its refs: the service while it lives, and the calls made through refs that are
// running in it, which its retirement waits for.
class TimerLife {
  public:
    explicit TimerLife(TimerService& service) : service_(&service) {}

    // A call through a ref: holds the service for the call's length, or is empty once it is retired.
    class Call {
      public:
        explicit Call(TimerLife& life) : life_(life), service_(life.enter()) {}
        // Leaves only if enter found a service, since a refused call was never counted.
        ~Call() {
            if (service_) {
                life_.leave();
            }
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        TimerService* service() const { return service_; }

      private:
        TimerLife& life_;
        TimerService* service_;
    };

    void retire(SteadyTime lastNow) {
        std::unique_lock lock(mutex_);
        if (!service_) {
            return;
        }
        // Cleared before the wait, so new calls are refused and the count can only fall. The wait
        // releases the mutex, which lets running calls leave. A thread must not retire the service
        // from inside its own call through a ref, as it would wait for itself.
        service_ = nullptr;
        lastNow_ = lastNow;
        idle_.wait(lock, [this] { return calls_ == 0; });
    }

    bool isAlive() const {
        std::lock_guard lock(mutex_);
        return service_ != nullptr;
    }

    SteadyTime lastNow() const {
        std::lock_guard lock(mutex_);
        return lastNow_;
    }

  private:
    TimerService* enter() {
        std::lock_guard lock(mutex_);
        if (service_) {
            ++calls_;
        }
        return service_;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        if (--calls_ == 0) {
            idle_.notify_all();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    TimerService* service_;
    int calls_ = 0;
    SteadyTime lastNow_{};
};

}  // namespace detail

TimerService::TimerService() : life_(std::make_shared<detail::TimerLife>(*this)) {}

TimerService::~TimerService() {
    // A service that forgot to retire first: refs stop reaching it at least from here on.
    life_->retire(SteadyTime{});
}

TimerRef TimerService::ref() const {
    return TimerRef(life_);
}

// Reads the clock through the virtual now(), so a derived destructor must call this while its own
// members still exist. The base destructor retires again with an empty time, which the early
// return in TimerLife ignores, keeping the time recorded here.
void TimerService::retire() noexcept {
    life_->retire(now());
}

SteadyTime TimerRef::now() const {
    if (!life_) {
        return SteadyTime{};
    }
    const detail::TimerLife::Call call(*life_);
    return call.service() ? call.service()->now() : life_->lastNow();
}

TimerService::TimerId TimerRef::schedule(SteadyTime deadline, TimerService::Callback callback) const {
    if (!life_) {
        return 0;
    }
    const detail::TimerLife::Call call(*life_);
    // The call object lives until the result is computed, so retirement cannot finish while the
    // service is still scheduling.
    return call.service() ? call.service()->schedule(deadline, std::move(callback)) : 0;
}

TimerService::TimerId TimerRef::scheduleAfter(Duration delay, TimerService::Callback callback) const {
    if (!life_) {
        return 0;
    }
    const detail::TimerLife::Call call(*life_);
    return call.service() ? call.service()->scheduleAfter(delay, std::move(callback)) : 0;
}

bool TimerRef::cancel(TimerService::TimerId id) const {
    if (!life_) {
        return false;
    }
    const detail::TimerLife::Call call(*life_);
    return call.service() && call.service()->cancel(id);
}

bool TimerRef::isAlive() const {
    return life_ && life_->isAlive();
}

TimerService::TimerId TimerQueue::add(SteadyTime deadline, TimerService::Callback callback) {
    const auto id = nextId_++;
    // The id in the key breaks ties: two timers at the same deadline fire in the order they were
    // added. The second map finds the deadline from an id alone, so both maps must change
    // together.
    byDeadline_.emplace(Key{deadline, id}, std::move(callback));
    deadlineOf_.emplace(id, deadline);
    return id;
}

std::optional<TimerService::Callback> TimerQueue::remove(TimerService::TimerId id) {
    const auto found = deadlineOf_.find(id);
    if (found == deadlineOf_.end()) {
        return std::nullopt;
    }
    // Extracting the node moves the callback out intact, leaving its destruction to the caller.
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
    // A deadline equal to now counts as due.
    if (byDeadline_.empty() || byDeadline_.begin()->first.first > now) {
        return std::nullopt;
    }
    auto node = byDeadline_.extract(byDeadline_.begin());
    deadlineOf_.erase(node.key().second);
    return std::make_pair(node.key().first, std::move(node.mapped()));
}

std::vector<TimerService::Callback> TimerQueue::takeAll() {
    std::vector<TimerService::Callback> taken;
    taken.reserve(byDeadline_.size());
    for (auto& [key, callback] : byDeadline_) {
        taken.push_back(std::move(callback));
    }
    byDeadline_.clear();
    deadlineOf_.clear();
    return taken;
}

// The thread starts at once and uses the mutex, condition variable, queue and stop flag, so
// thread_ has to stay the last member declared.
RealTimerService::RealTimerService() : thread_([this] { runThread(); }) {}

RealTimerService::~RealTimerService() {
    retire();
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so the thread cannot miss the notification between testing the flag
        // and starting to wait. The join then lets a running callback finish, which means the
        // destructor must not run on the timer thread.
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    std::vector<Callback> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped = queue_.takeAll();
    }
}

TimerService::TimerId RealTimerService::schedule(SteadyTime deadline, Callback callback) {
    TimerId id;
    bool earliest = false;
    {
        std::lock_guard lock(mutex_);
        const auto next = queue_.nextDeadline();
        // With the next deadline at 50, a new timer at 40 wakes the thread and one at 60 does not.
        // An empty queue also needs the wake-up, because the thread then waits without a time
        // limit.
        earliest = !next || deadline < *next;
        id = queue_.add(deadline, std::move(callback));
    }
    // The thread already wakes by the earliest deadline; a later timer needs no wake-up.
    if (earliest) {
        changed_.notify_all();
    }
    return id;
}

bool RealTimerService::cancel(TimerId id) {
    // Declared outside the locked block so that the callback's captures are destroyed after the
    // mutex is released.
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
            // Destroys the captures before the lock is taken again, since their destructors may
            // call back into this service.
            due->second = nullptr;
            lock.lock();
            // Goes back to test stopping_ after each callback, so a stop leaves the remaining due
            // timers for the destructor to drop.
            continue;
        }
        if (const auto next = queue_.nextDeadline()) {
            // Returning early is harmless: the loop looks at the queue and the clock again.
            changed_.wait_until(lock, *next);
        } else {
            changed_.wait(lock);
        }
    }
}

ManualTimerService::ManualTimerService() : now_(SteadyTime{} + std::chrono::hours(1)) {}

ManualTimerService::~ManualTimerService() {
    retire();
    dropAll();
}

SteadyTime ManualTimerService::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

// A deadline already reached does not fire here; it waits for the next advanceTo call that covers
// it.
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
    // Popping one at a time picks up timers added by callbacks. From 0 to a target of 20, a timer
    // at 10 that schedules another at 15 gives two firings, at clock readings 10 and 15, and the
    // clock ends at 20.
    while (auto due = queue_.popDue(target)) {
        // An overdue timer fires without moving the clock back.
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
    std::vector<Callback> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped = queue_.takeAll();
    }
}

std::size_t ManualTimerService::pendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace quarn::runtime
