#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "runtime/unique_function.hpp"

namespace quarn::runtime {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using Duration = SteadyClock::duration;

// The one source of time for every sleep, timer and deadline of the system. Production uses the real
// monotonic clock; tests use ManualTimerService and move time forward themselves.
class TimerService {
  public:
    using Callback = UniqueFunction<void()>;
    using TimerId = std::uint64_t;

    virtual ~TimerService() = default;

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
};

// Pending timers ordered by deadline, then by scheduling order.
class TimerQueue {
  public:
    TimerService::TimerId add(SteadyTime deadline, TimerService::Callback callback);
    // The removed callback, destroyed by the caller outside any lock it holds.
    std::optional<TimerService::Callback> remove(TimerService::TimerId id);
    std::optional<SteadyTime> nextDeadline() const;
    // Removes and returns the earliest timer due at `now`, if any.
    std::optional<std::pair<SteadyTime, TimerService::Callback>> popDue(SteadyTime now);
    void clear();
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
    RealTimerService(const RealTimerService&) = delete;
    RealTimerService& operator=(const RealTimerService&) = delete;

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
// deadline order on the advancing thread.
class ManualTimerService final : public TimerService {
  public:
    ManualTimerService();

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
    // Drops every pending timer without running it.
    void dropAll();

  private:
    mutable std::mutex mutex_;
    TimerQueue queue_;
    SteadyTime now_;
};

}  // namespace quarn::runtime
