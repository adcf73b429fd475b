/*
 * Checks timers at two levels: the service, which calls back when a deadline passes, and the Timer
 * handles, whose action runs on a run loop or a strand. Advancing clock_.timers() alone passes
 * deadlines but leaves main-loop actions queued, while clock_.advance() runs them as well, and the
 * tests pick one or the other for that reason. The closing test uses the real service with a
 * thread of its own, so it needs a mutex and a bounded wait.
 */
#include "runtime/timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/after.hpp"
#include "runtime/timer_service.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ManualClockTest;

class TimerTest : public ManualClockTest {
  protected:
    std::vector<std::string> fired_;
};

TEST_F(TimerTest, ManualClockFiresInDeadlineOrderIncludingTimersScheduledWhileAdvancing) {
    auto& timers = clock_.timers();
    const auto start = timers.now();
    std::vector<std::pair<std::string, Duration>> seen;
    const auto record = [&](std::string name) {
        // `name` is copied because record() has returned long before the callback fires. The
        // references go to locals of the test, which outlive the advance.
        return [&, name] { seen.emplace_back(name, timers.now() - start); };
    };
    timers.scheduleAfter(30s, record("30s"));
    timers.scheduleAfter(10s, record("10s"));
    timers.scheduleAfter(20s, record("20s-first"));
    timers.scheduleAfter(20s, record("20s-second"));
    timers.scheduleAfter(15s, [&] {
        seen.emplace_back("15s", timers.now() - start);
        // Inside a callback now() is the deadline being served and not the target of 120 s, so
        // this timer is due at 15 + 10 = 25 s and still fires within the same advance.
        timers.scheduleAfter(10s, record("25s-from-callback"));
    });
    timers.scheduleAfter(121s, record("121s"));

    // Five of the timers set up front are due within 120 s, and the one added by a callback makes
    // six. The timer at 121 s stays pending.
    EXPECT_EQ(timers.advance(120s), 6u);
    const std::vector<std::pair<std::string, Duration>> expected{
        {"10s", 10s}, {"15s", 15s}, {"20s-first", 20s}, {"20s-second", 20s}, {"25s-from-callback", 25s},
        {"30s", 30s}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(timers.now() - start, 120s);
    EXPECT_EQ(timers.pendingCount(), 1u);
}

TEST_F(TimerTest, CancelledTimerNeverFires) {
    auto& timers = clock_.timers();
    bool fired = false;
    const auto id = timers.scheduleAfter(5s, [&] { fired = true; });
    EXPECT_TRUE(timers.cancel(id));
    // The answer tells whether a pending timer was removed, so a second cancel of the same id
    // gives false.
    EXPECT_FALSE(timers.cancel(id));
    timers.advance(10s);
    EXPECT_FALSE(fired);
}

TEST_F(TimerTest, IdsKeptFromBeforeDropAllNameNoNewTimer) {
    auto& timers = clock_.timers();
    const auto keptId = timers.scheduleAfter(5s, [&] { fired_.push_back("dropped"); });
    const auto keptTimer = after(clock_.loop(), 5s, [&] { fired_.push_back("dropped timer"); });
    timers.dropAll();

    const auto freshId = timers.scheduleAfter(5s, [&] { fired_.push_back("fresh"); });
    const auto freshTimer = after(clock_.loop(), 5s, [&] { fired_.push_back("fresh timer"); });
    // If ids were handed out again after dropAll(), the cancel and the invalidate() below would
    // hit the fresh timers through the old handles.
    EXPECT_NE(freshId, keptId);
    EXPECT_FALSE(timers.cancel(keptId));
    keptTimer.invalidate();

    clock_.advance(5s);
    EXPECT_EQ(fired_, (std::vector<std::string>{"fresh", "fresh timer"}));
}

TEST_F(TimerTest, RepeatingTimerKeepsItsScheduleUntilInvalidated) {
    auto timer = Timer::onMainLoop(clock_.loop(), 30s, true, RunLoopModes::defaultMode,
                                   [&] { fired_.push_back("tick"); });
    clock_.advance(29s);
    EXPECT_TRUE(fired_.empty());
    clock_.advance(1s);
    EXPECT_EQ(fired_.size(), 1u);
    // Ticks due at 60, 90 and 120 s all fall into this one step: 1 + 3 = 4. Deadlines passed in a
    // single advance are not merged.
    clock_.advance(90s);
    EXPECT_EQ(fired_.size(), 4u);

    timer.invalidate();
    EXPECT_FALSE(timer.isValid());
    clock_.advance(120s);
    EXPECT_EQ(fired_.size(), 4u);
}

TEST_F(TimerTest, InvalidatingStopsAFiringAlreadyQueued) {
    auto timer =
        Timer::onMainLoop(clock_.loop(), 1s, false, RunLoopModes::common, [&] { fired_.push_back("x"); });
    clock_.timers().advance(1s);  // queued on the main loop, not yet run
    // The deadline has passed and the action is on its way, so the invalidation must still count
    // when the loop gets to it.
    timer.invalidate();
    clock_.runUntilIdle();
    EXPECT_TRUE(fired_.empty());
}

TEST_F(TimerTest, OneShotTimerFiresOnceAndEndsInvalid) {
    auto timer = after(clock_.loop(), 120s, [&] { fired_.push_back("once"); });
    EXPECT_TRUE(timer.isValid());
    clock_.advance(119s);
    EXPECT_TRUE(fired_.empty());
    // Goes on to 719 s, almost six intervals, so a timer that repeated would show more than one
    // entry.
    clock_.advance(10min);
    EXPECT_EQ(fired_, std::vector<std::string>{"once"});
    EXPECT_FALSE(timer.isValid());
}

TEST_F(TimerTest, TimerCanInvalidateItselfFromItsAction) {
    // Declared before the assignment so that the action can refer to the variable by reference. A
    // copy captured while the timer is being made would still be the empty one.
    Timer timer;
    timer = Timer::onMainLoop(clock_.loop(), 1s, true, RunLoopModes::common, [&] {
        fired_.push_back("tick");
        timer.invalidate();
    });
    clock_.advance(5s);
    EXPECT_EQ(fired_.size(), 1u);
}

TEST_F(TimerTest, AfterOnAPoolStrandRunsThere) {
    auto strand = clock_.pool().makeStrand();
    std::atomic<bool> ran{false};
    std::atomic<bool> ranOnStrand{false};
    after(strand, 2s, [&] {
        // Stored before `ran`, so that its value is settled once the test sees `ran` set.
        ranOnStrand = strand.running_in_this_thread();
        ran = true;
    });
    clock_.timers().advance(2s);
    ASSERT_TRUE(clock_.runUntil([&] { return ran.load(); }));
    EXPECT_TRUE(ranOnStrand.load());
}

// The service's thread sleeps until the earliest deadline it knows: a timer due sooner than that one must
// wake it, while one due later need not.
TEST(RealTimerServiceTest, ATimerDueBeforeThePendingOnesFiresOnTime) {
    RealTimerService timers;
    std::mutex mutex;
    std::condition_variable fired;
    std::vector<std::string> order;
    const auto record = [&](std::string name) {
        return [&, name] {
            std::lock_guard lock(mutex);
            order.push_back(name);
            fired.notify_all();
        };
    };
    timers.scheduleAfter(std::chrono::seconds(30), record("late"));
    timers.scheduleAfter(std::chrono::milliseconds(20), record("soon"));
    timers.scheduleAfter(std::chrono::milliseconds(25), record("next"));
    std::unique_lock lock(mutex);
    // The limit lies far above 25 ms and far below 30 s: a service thread that slept on towards
    // the first deadline fails here, and "late" cannot be among the two.
    EXPECT_TRUE(fired.wait_for(lock, std::chrono::seconds(2), [&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"soon", "next"}));
}

}  // namespace
}  // namespace quarn::runtime
