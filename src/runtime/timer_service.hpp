#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/unique_function.hpp"

namespace quarn::runtime {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using Duration = SteadyClock::duration;

class TimerRef;

namespace detail {
class TimerLife;
}

// The one source of time for every sleep, timer and deadline of the system. Production uses the real
// monotonic clock; tests use ManualTimerService and move time forward themselves.
//
// Lifetime: a service may be destroyed before or after the main loop and the pool that use it. Its destructor
// first retires it (from then on a TimerRef no longer reaches it; calls through one that are running finish
// first), then destroys the callbacks still pending without running them, which ends the tasks sleeping on
// them. What the runtime keeps beyond one call (the loop's and the pool's binding, sleeps, timeouts, Timer)
// holds a TimerRef; anything else that holds a `TimerService&` is destroyed before the service.
class TimerService {
  public:
    using Callback = UniqueFunction<void()>;
    // Never 0 and never repeated within one service.
    using TimerId = std::uint64_t;

    virtual ~TimerService();
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

    virtual SteadyTime now() const = 0;

    // Calls `callback` once, at or after `deadline`, never from inside schedule(). Callbacks run on the
    // service's own thread (real clock) or on the thread that advances the clock (manual clock); they must be
    // short and hand their work to an executor. Safe from any thread.
    virtual TimerId schedule(SteadyTime deadline, Callback callback) = 0;

    // True when the timer was still pending: its callback will not run and is destroyed. False when it has
    // already run, is running or is unknown.
    virtual bool cancel(TimerId id) = 0;

    TimerId scheduleAfter(Duration delay, Callback callback) {
        return schedule(now() + delay, std::move(callback));
    }

    // A handle to this service that may outlive it.
    TimerRef ref() const;

  protected:
    TimerService();
    // The first thing every service's destructor does. Idempotent.
    void retire() noexcept;

  private:
    std::shared_ptr<detail::TimerLife> life_;
};

// A copyable handle to a TimerService that is safe to use after the service is gone: then schedule() destroys
// the callback at once (on the calling thread, never running it) and answers 0, cancel() answers false and
// now() answers the time the service showed when it was retired. A default-made ref acts as one whose service
// is gone. Safe from any thread.
class TimerRef {
  public:
    TimerRef() = default;
    explicit TimerRef(std::shared_ptr<detail::TimerLife> life) : life_(std::move(life)) {}

    SteadyTime now() const;
    TimerService::TimerId schedule(SteadyTime deadline, TimerService::Callback callback) const;
    TimerService::TimerId scheduleAfter(Duration delay, TimerService::Callback callback) const;
    bool cancel(TimerService::TimerId id) const;
    // Whether the service is still there (it may go right after the answer).
    bool isAlive() const;
    explicit operator bool() const { return life_ != nullptr; }

  private:
    std::shared_ptr<detail::TimerLife> life_;
};

// Pending timers ordered by deadline, then by scheduling order. Ids keep counting up for the queue's life,
// across takeAll().
class TimerQueue {
  public:
    TimerService::TimerId add(SteadyTime deadline, TimerService::Callback callback);
    // The removed callback, destroyed by the caller outside any lock it holds.
    std::optional<TimerService::Callback> remove(TimerService::TimerId id);
    std::optional<SteadyTime> nextDeadline() const;
    // Removes and returns the earliest timer due at `now`, if any.
    std::optional<std::pair<SteadyTime, TimerService::Callback>> popDue(SteadyTime now);
    // Removes every pending timer and hands the callbacks back, to be destroyed outside any lock.
    std::vector<TimerService::Callback> takeAll();
    std::size_t size() const { return byDeadline_.size(); }

  private:
    using Key = std::pair<SteadyTime, TimerService::TimerId>;
    std::map<Key, TimerService::Callback> byDeadline_;
    std::unordered_map<TimerService::TimerId, SteadyTime> deadlineOf_;
    TimerService::TimerId nextId_ = 1;
};

// Real monotonic time; callbacks run on one thread owned by the service. Destroying the service stops the
// thread and drops the callbacks still pending.
class RealTimerService final : public TimerService {
  public:
    RealTimerService();
    ~RealTimerService() override;

    SteadyTime now() const override { return SteadyClock::now(); }
    TimerId schedule(SteadyTime deadline, Callback callback) override;
    bool cancel(TimerId id) override;

  private:
    void runThread();

    std::mutex mutex_;
    std::condition_variable changed_;
    TimerQueue queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// Virtual time for tests: time stands still until the test advances it, and every timer due by then fires in
// deadline order on the advancing thread. Destroying it drops the callbacks still pending.
class ManualTimerService final : public TimerService {
  public:
    ManualTimerService();
    ~ManualTimerService() override;

    SteadyTime now() const override;
    TimerId schedule(SteadyTime deadline, Callback callback) override;
    bool cancel(TimerId id) override;

    // Fires, in deadline order, every timer due at or before `target` (including those scheduled by the
    // callbacks it runs), setting the clock to each deadline before firing; ends with the clock at `target`.
    // Returns the number of callbacks run. A target in the past leaves the clock where it is.
    std::size_t advanceTo(SteadyTime target);
    std::size_t advance(Duration delta) { return advanceTo(now() + delta); }

    std::optional<SteadyTime> nextDeadline() const;
    std::size_t pendingCount() const;
    // Drops every pending timer without running it. Ids handed out before stay unused: cancelling one later
    // answers false and touches no new timer.
    void dropAll();

  private:
    mutable std::mutex mutex_;
    TimerQueue queue_;
    SteadyTime now_;
};

}  // namespace quarn::runtime
