/*
 * Checks how a coroutine on one executor awaits a body on another through runOn: where each step
 * runs, how results and exceptions come back, and how cancellation travels. The coroutines write
 * down what they see, while the test thread moves virtual time and drives the loop until a flag or
 * the task reports the end. They hold pointers to the test's locals, so that wait must succeed
 * before those locals go away.
 */
#include "runtime/run_on.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/sleep.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ManualClockTest;

// One executor of the test, with the way to tell whether the calling thread runs it now.
struct Place {
    std::string name;
    asio::any_io_executor executor;
    // Answers for the thread that calls it, so it has to be called inside the step being checked,
    // not afterwards from the test.
    std::function<bool()> isCurrent;
};

// What the coroutines of a test saw, in order; written from several threads.
class Journal {
  public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        // The copy is made under the lock, so the test can compare it without holding the mutex.
        return entries_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Turns the place into text, such as "body start on strand B", or "off strand B" when the step
// runs elsewhere, so a wrong executor shows up in the journal comparison.
std::string where(const Place& place, const char* step) {
    return std::string(step) + (place.isCurrent() ? " on " : " off ") + place.name;
}

// Awaited directly by the body, without a runOn of its own, to show that a child coroutine also
// resumes on the target after a sleep.
asio::awaitable<void> nestedSleep(const Place* target, Journal* journal) {
    co_await sleepFor(1s);
    journal->add(where(*target, "nested after sleep"));
}

// Sleeps twice, once itself and once in the nested coroutine, so a test has to advance the clock
// two times before the 7 comes back.
asio::awaitable<int> sleepyBody(const Place* target, Journal* journal) {
    journal->add(where(*target, "body start"));
    co_await sleepFor(1s);
    journal->add(where(*target, "body after sleep"));
    co_await nestedSleep(target, journal);
    journal->add(where(*target, "body after nested"));
    co_return 7;
}

asio::awaitable<void> callAcross(const Place* caller, const Place* target, Journal* journal,
                                 std::atomic<bool>* done) {
    journal->add(where(*caller, "caller before"));
    // Calling sleepyBody here only creates the awaitable; its first line runs once runOn starts
    // it, which is why "body start" can already be on the target.
    const int value = co_await runOn(target->executor, sleepyBody(target, journal));
    journal->add(where(*caller, "caller after") + " with " + std::to_string(value));
    // Set last, so a test that reads true finds the whole journal written.
    done->store(true);
}

class RunOnTest : public ManualClockTest {
  protected:
    Place mainPlace() {
        auto& loop = clock_.loop();
        return Place{"main", clock_.mainExecutor(), [&loop] { return loop.isMainThread(); }};
    }
    Place strandPlace(std::string name) {
        auto strand = clock_.pool().makeStrand();
        // The lambda keeps its own copy of the strand; copies share one underlying strand, so the
        // answer matches the executor stored beside it.
        return Place{std::move(name), strand, [strand] { return strand.running_in_this_thread(); }};
    }

    // Moves virtual time on by `delta` once a timer is pending, waiting for it when it is armed on the pool.
    void advanceWhenPending(Duration delta) {
        // The wait must come first: a sleep armed after the clock has moved would count from the
        // later time and stay pending.
        ASSERT_TRUE(clock_.runUntil([&] { return clock_.timers().pendingCount() > 0; }));
        clock_.advance(delta);
    }
};

TEST_F(RunOnTest, EveryStepOfTheBodyRunsOnTheTargetAndTheCallerResumesOnItsOwnExecutor) {
    struct Case {
        Place caller;
        Place target;
    };
    const std::vector<Case> cases{
        {mainPlace(), strandPlace("strand B")},
        {strandPlace("strand A"), mainPlace()},
        {strandPlace("strand A"), strandPlace("strand B")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caller.name + " -> " + c.target.name);
        Journal journal;
        std::atomic<bool> done{false};
        spawn(c.caller.executor, callAcross(&c.caller, &c.target, &journal, &done));
        advanceWhenPending(1s);
        // The nested sleep is armed only after the first one has ended, so a single advance of 2s
        // could not finish both.
        advanceWhenPending(1s);
        ASSERT_TRUE(clock_.runUntil([&] { return done.load(); }));
        const std::string caller = " on " + c.caller.name;
        const std::string target = " on " + c.target.name;
        EXPECT_EQ(journal.entries(), (std::vector<std::string>{
                                         "caller before" + caller,
                                         "body start" + target,
                                         "body after sleep" + target,
                                         "nested after sleep" + target,
                                         "body after nested" + target,
                                         "caller after" + caller + " with 7",
                                     }));
    }
}

TEST_F(RunOnTest, CallerGetsTheValueOrTheErrorOfTheBody) {
    const auto target = strandPlace("strand");
    std::vector<std::string> seen;
    std::atomic<bool> done{false};
    // The lambda captures nothing and takes its data as arguments, because a coroutine copies its
    // parameters into its frame, while captures would stay in the temporary lambda object, which
    // is gone after this statement.
    spawn(clock_.mainExecutor(),
          [](asio::any_io_executor on, std::vector<std::string>* out,
             std::atomic<bool>* finished) -> asio::awaitable<void> {
              // A unique_ptr can only be moved, so this would not compile if runOn copied the
              // result.
              const auto pointer = co_await runOn(on, []() -> asio::awaitable<std::unique_ptr<int>> {
                  co_return std::make_unique<int>(42);
              }());
              out->push_back("move-only value " + std::to_string(*pointer));
              try {
                  co_await runOn(on, []() -> asio::awaitable<int> {
                      throw std::runtime_error("boom");
                      // Never reached, but it makes the lambda a coroutine, so the exception is
                      // thrown when the body runs and not when the lambda is called.
                      co_return 0;
                  }());
                  out->push_back("no error");
              } catch (const std::runtime_error& error) {
                  out->push_back(std::string("error ") + error.what());
              }
              co_await runOn(on, []() -> asio::awaitable<void> { co_return; }());
              out->push_back("void");
              finished->store(true);
          }(target.executor, &seen, &done));
    ASSERT_TRUE(clock_.runUntil([&] { return done.load(); }));
    EXPECT_EQ(seen, (std::vector<std::string>{"move-only value 42", "error boom", "void"}));
}

asio::awaitable<void> sleepUntilCancelled(const Place* target, Journal* journal) {
    const bool cancelledAtStart = co_await isCancelled();
    journal->add(cancelledAtStart ? "body started cancelled" : "body started");
    try {
        co_await sleepFor(1h);
        journal->add("body slept");
    } catch (const CancellationError&) {
        journal->add(where(*target, "body cancelled"));
        // Passed on so that it leaves the body and reaches the caller through runOn.
        throw;
    }
}

asio::awaitable<void> cancellableCaller(const Place* caller, const Place* target, Journal* journal) {
    try {
        co_await runOn(target->executor, sleepUntilCancelled(target, journal));
        journal->add("caller returned");
    } catch (const CancellationError&) {
        journal->add(where(*caller, "caller saw the cancellation"));
    }
}

TEST_F(RunOnTest, CancellingTheCallerReachesTheBodyAndTheCallerWaitsForItsEnd) {
    const auto caller = mainPlace();
    const auto target = strandPlace("strand");
    Journal journal;
    const auto task = spawn(caller.executor, cancellableCaller(&caller, &target, &journal));
    // One pending timer means the body is inside its one-hour sleep, so the cancellation meets it
    // there and not at its start.
    ASSERT_TRUE(clock_.runUntil([&] { return clock_.timers().pendingCount() == 1; }));
    task.cancel();
    ASSERT_TRUE(clock_.runUntil([&] { return task.isFinished(); }));
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"body started", "body cancelled on strand",
                                                           "caller saw the cancellation on main"}));
    // The cancelled sleep has left no timer behind, and the test ended without the hour passing.
    EXPECT_EQ(clock_.timers().pendingCount(), 0u);
}

TEST_F(RunOnTest, CallerCancelledBeforeTheCallStartsABodyThatSeesItselfCancelled) {
    const auto caller = mainPlace();
    const auto target = strandPlace("strand");
    Journal journal;
    const auto task = spawn(caller.executor, cancellableCaller(&caller, &target, &journal));
    // The caller belongs to the main loop, which this thread drives only in the wait below, so the
    // cancellation is in place before its first step.
    task.cancel();
    ASSERT_TRUE(clock_.runUntil([&] { return task.isFinished(); }));
    EXPECT_EQ(journal.entries(),
              (std::vector<std::string>{"body started cancelled", "body cancelled on strand",
                                        "caller saw the cancellation on main"}));
}

}  // namespace
}  // namespace quarn::runtime
