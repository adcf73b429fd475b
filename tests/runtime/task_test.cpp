/*
 * Pins down how spawned tasks behave under cancellation, shielding, timeouts, errors and hops
 * between executors, mostly on a manual clock. Bodies write what they saw into objects owned by
 * the test, often trace_, and the test drives the clock and compares the result. Those objects
 * reach the coroutines as pointer parameters, not as lambda captures: captures live in the lambda
 * object, which is gone once the spawning expression ends, while parameters are kept in the
 * coroutine frame. Tests that involve the pool or a second thread wait with runUntil on a
 * condition, since draining the main loop does not prove that the other thread is done.
 */
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/continuation.hpp"
#include "runtime/sleep.hpp"
#include "runtime/timeout.hpp"
#include "runtime/when_all.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ManualClockTest;

// What a task body reports, kept outside the coroutine so that the test can read it.
struct Trace {
    // Has no lock: the tests that use it spawn their bodies on the main executor and read the
    // steps between two drives of the clock.
    std::vector<std::string> steps;
    void add(std::string step) { steps.push_back(std::move(step)); }
};

// Returns normally whichever way the sleep ends, so a cancel that arrives here leaves the task
// without an error. `name` is taken by value because the body resumes long after the caller's
// temporary string has gone.
asio::awaitable<void> sleepThenRecord(Trace* trace, Duration delay, std::string name) {
    try {
        co_await sleepFor(delay);
        trace->add(name + " woke");
    } catch (const CancellationError&) {
        trace->add(name + " cancelled");
    }
}

class TaskTest : public ManualClockTest {
  protected:
    MainExecutor main() { return clock_.mainExecutor(); }
    Trace trace_;
};

TEST_F(TaskTest, CancelReachesTheSleepTheTaskWaitsIn) {
    auto task = spawn(main(), sleepThenRecord(&trace_, 60s, "sleeper"));
    // Lets the body run up to its sleep first; otherwise the cancel would meet a task that has not
    // started, which is the case of the next test.
    clock_.runUntilIdle();
    EXPECT_EQ(clock_.timers().pendingCount(), 1u);

    task.cancel();
    clock_.runUntilIdle();
    EXPECT_EQ(trace_.steps, std::vector<std::string>{"sleeper cancelled"});
    EXPECT_TRUE(task.isFinished());
    EXPECT_EQ(clock_.timers().pendingCount(), 0u) << "the cancelled sleep gave its timer back";
}

TEST_F(TaskTest, TaskCancelledBeforeItStartsRunsItsBodyAndSeesItselfCancelled) {
    auto task = spawn(main(), [](Trace* trace) -> asio::awaitable<void> {
        const bool cancelled = co_await isCancelled();
        trace->add(cancelled ? "started cancelled" : "started");
        co_await sleepThenRecord(trace, 1s, "sleep");
    }(&trace_));
    // The loop has not turned since spawn, so the body has not begun. Cancelling does not skip it:
    // it starts, can see the cancellation at once, and its first sleep ends as cancelled.
    task.cancel();
    clock_.runUntilIdle();
    EXPECT_EQ(trace_.steps, (std::vector<std::string>{"started cancelled", "sleep cancelled"}));
}

TEST_F(TaskTest, SpawnUnderAHeldLockNeverRunsTheBodyThere) {
    std::mutex mutex;
    std::atomic<int> ran{0};
    const auto body = [](std::mutex* m, std::atomic<int>* count) -> asio::awaitable<void> {
        std::lock_guard lock(*m);  // would deadlock if run inline by the spawning thread
        count->fetch_add(1);
        co_return;
    };
    {
        std::lock_guard lock(mutex);
        spawn(main(), body(&mutex, &ran));
        spawn(clock_.pool().executor(), body(&mutex, &ran));
        // A pool thread may have entered its body by now, but it cannot pass the lock before this
        // scope ends, so the count is still 0.
        EXPECT_EQ(ran.load(), 0);
    }
    EXPECT_TRUE(clock_.runUntil([&] { return ran.load() == 2; }));
}

TEST_F(TaskTest, ShieldedSectionFinishesAfterItsTaskIsCancelled) {
    auto task = spawn(main(), [](Trace* trace) -> asio::awaitable<void> {
        co_await shielded([](Trace* t) -> asio::awaitable<void> {
            co_await sleepFor(10s);
            // Asked at 10 s although the cancel came at 0 s: inside the shield the answer is still
            // false, and the same question just after the shield gives true.
            const bool cancelled = co_await isCancelled();
            t->add(cancelled ? "shield saw cancel" : "shield done");
        }(trace));
        const bool cancelled = co_await isCancelled();
        trace->add(cancelled ? "cancelled after shield" : "not cancelled after shield");
        // This first unshielded sleep takes the pending cancellation, so its step is recorded at
        // 10 s and not at 11 s.
        co_await sleepThenRecord(trace, 1s, "after");
    }(&trace_));
    clock_.runUntilIdle();
    task.cancel();
    clock_.advance(5s);
    EXPECT_TRUE(trace_.steps.empty()) << "the shielded sleep is still running";
    clock_.advance(5s);
    EXPECT_EQ(trace_.steps,
              (std::vector<std::string>{"shield done", "cancelled after shield", "after cancelled"}));
}

TEST_F(TaskTest, QuietSleepEndsWithoutThrowingWhenCancelled) {
    std::vector<bool> results;
    auto task = spawn(main(), [](std::vector<bool>* out) -> asio::awaitable<void> {
        // The first sleep ends at 1 s and gives true. The one of an hour is cut short by the
        // cancel at 2 s and gives false, and the third begins in a cancelled task and gives false
        // as well.
        for (const Duration delay : {Duration(1s), Duration(1h), Duration(1s)}) {
            const bool slept = co_await sleepQuietly(delay);
            out->push_back(slept);
        }
    }(&results));
    clock_.advance(2s);
    task.cancel();
    clock_.runUntilIdle();
    EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(task.error(), nullptr);
}

TEST_F(TaskTest, AwaitingATaskGivesItsValueOrRethrowsItsError) {
    auto producer = spawn(main(), []() -> asio::awaitable<int> {
        co_await sleepFor(3s);
        co_return 42;
    }());
    auto failing = spawn(main(), []() -> asio::awaitable<int> {
        co_await sleepFor(1s);
        throw std::runtime_error("boom");
    }());
    // The tasks are copied into the coroutine's parameters, so the body holds its own handles next
    // to those of the test.
    auto consumer = spawn(main(), [](Task<int> a, Task<int> b, Trace* trace) -> asio::awaitable<void> {
        const int value = co_await a.value();
        trace->add("value " + std::to_string(value));
        try {
            // This task failed at 1 s, while the consumer was still waiting for the other value
            // until 3 s. The error is kept until it is asked for here.
            co_await b.value();
        } catch (const std::runtime_error& error) {
            trace->add(std::string("error ") + error.what());
        }
    }(producer, failing, &trace_));
    clock_.advance(3s);
    EXPECT_EQ(trace_.steps, (std::vector<std::string>{"value 42", "error boom"}));
    EXPECT_TRUE(consumer.isFinished());
}

TEST_F(TaskTest, CoroutineHopsFromAPoolStrandToTheMainLoopAndBack) {
    auto strand = clock_.pool().makeStrand();
    // Written on the strand and on the main thread, but by one coroutine and so never at the same
    // time. `done` is stored last, which makes the vector complete once the test sees it set.
    std::vector<bool> where;
    std::atomic<bool> done{false};
    spawn(
        strand,
        [](Strand s, MainExecutor m, std::vector<bool>* out, std::atomic<bool>* d) -> asio::awaitable<void> {
            out->push_back(s.running_in_this_thread());
            co_await hopTo(m);
            out->push_back(m.loop().isMainThread());
            co_await hopTo(s);
            out->push_back(s.running_in_this_thread());
            d->store(true);
        }(strand, main(), &where, &done));
    ASSERT_TRUE(clock_.runUntil([&] { return done.load(); }));
    EXPECT_EQ(where, (std::vector<bool>{true, true, true}));
}

TEST_F(TaskTest, WhenAllReturnsValuesInOrder) {
    std::vector<int> values;
    // The returned task is dropped at once; the body still runs to its end.
    spawn(main(), [](std::vector<int>* out) -> asio::awaitable<void> {
        std::vector<asio::awaitable<int>> children;
        for (int i = 0; i < 3; ++i) {
            children.push_back([](int n) -> asio::awaitable<int> {
                // The children sleep 3, 2 and 1 s, so they finish in reverse. Getting 0, 10, 20
                // shows that values are placed by position, and having them at 3 s shows that the
                // sleeps overlap, as one after another they would take 6 s.
                co_await sleepFor(std::chrono::seconds(3 - n));
                co_return n * 10;
            }(i));
        }
        *out = co_await whenAll(std::move(children));
    }(&values));
    clock_.advance(3s);
    EXPECT_EQ(values, (std::vector<int>{0, 10, 20}));
}

TEST_F(TaskTest, WhenAllCancelsTheOtherChildrenOnTheFirstErrorAndRethrowsIt) {
    auto parent = spawn(main(), [](Trace* trace) -> asio::awaitable<void> {
        std::vector<asio::awaitable<void>> children;
        children.push_back(sleepThenRecord(trace, 100s, "slow"));
        children.push_back([]() -> asio::awaitable<void> {
            co_await sleepFor(1s);
            throw std::runtime_error("child failed");
        }());
        try {
            co_await whenAll(std::move(children));
        } catch (const std::runtime_error& error) {
            trace->add(error.what());
        }
    }(&trace_));
    clock_.advance(1s);
    // The order matters: whenAll rethrows only after the cancelled child has finished its own
    // handling, so no child is still running when the parent catches the error.
    EXPECT_EQ(trace_.steps, (std::vector<std::string>{"slow cancelled", "child failed"}));
    EXPECT_TRUE(parent.isFinished());
}

TEST_F(TaskTest, CancellingTheParentCancelsEveryChildOfItsGroup) {
    auto parent = spawn(main(), [](Trace* trace) -> asio::awaitable<void> {
        std::vector<asio::awaitable<void>> children;
        children.push_back(sleepThenRecord(trace, 50s, "a"));
        children.push_back(sleepThenRecord(trace, 60s, "b"));
        co_await whenAll(std::move(children));
        // Both children swallow their cancellation, so whenAll returns normally even though the
        // parent itself is cancelled, and this step is reached.
        trace->add("group over");
    }(&trace_));
    clock_.advance(10s);
    parent.cancel();
    clock_.runUntilIdle();
    EXPECT_EQ(trace_.steps, (std::vector<std::string>{"a cancelled", "b cancelled", "group over"}));
}

// A cancel that walks the group's children on another thread while the group completes and hands them
// over: the child whose cancel hook runs first holds the walk until the group has returned.
struct HeldCancel {
    // Guards `parked` and `groupReturned`, which the cancelling thread and the thread running the
    // loop both use.
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Continuation<void>> parked;
    bool groupReturned = false;

    void resumeParked() {
        // The swap empties `parked` under the lock, so a second call finds nothing to resume. The
        // resume itself happens after the lock is released, so that code it runs may take the
        // mutex again.
        std::optional<Continuation<void>> parkedChild;
        {
            std::lock_guard lock(mutex);
            parkedChild.swap(parked);
        }
        if (parkedChild) {
            parkedChild->resume();
        }
    }
    void waitForGroupReturned() {
        std::unique_lock lock(mutex);
        // Passes at once if the group has already returned. The limit of 2 s keeps a group that
        // cannot return during the walk from hanging the test for good.
        changed.wait_for(lock, 2s, [this] { return groupReturned; });
    }
    void setGroupReturned() {
        {
            // The flag changes under the lock so that a waiter cannot miss the notification
            // between testing the flag and going to sleep.
            std::lock_guard lock(mutex);
            groupReturned = true;
        }
        changed.notify_all();
    }
};

asio::awaitable<void> childHoldingTheCancel(HeldCancel* held) {
    const auto self = taskStateOf(co_await asio::this_coro::executor);
    // Runs on the thread that cancels. It first lets this child finish, which allows the group to
    // complete on the main loop, and then stays inside the walk until that has happened.
    self->addHook([held] {
        held->resumeParked();
        held->waitForGroupReturned();
    });
    const auto keep = [held](Continuation<void> c) {
        std::lock_guard lock(held->mutex);
        held->parked.emplace(std::move(c));
    };
    co_await withContinuation<void>(keep);
}

asio::awaitable<void> groupReportingItsReturn(HeldCancel* held) {
    std::vector<asio::awaitable<void>> children;
    children.push_back(childHoldingTheCancel(held));
    // These end without waiting for anything, so by the time of the cancel the parked child alone
    // keeps the group open.
    for (int i = 0; i < 3; ++i) {
        children.push_back([]() -> asio::awaitable<void> { co_return; }());
    }
    co_await whenAll(std::move(children));
    held->setGroupReturned();
}

TEST_F(TaskTest, CancelFromAnotherThreadWhileTheGroupCompletesWalksChildrenSafely) {
    HeldCancel held;
    auto parent = spawn(main(), groupReportingItsReturn(&held));
    clock_.runUntilIdle();
    // The child must have parked before the second thread starts, or the hook would find nothing
    // to resume. From here on `parked` is touched under the lock.
    ASSERT_TRUE(held.parked.has_value());

    // cancel() blocks in the hook until the group has returned, so it needs a thread of its own
    // while this one turns the loop.
    std::thread canceller([&] { parent.cancel(); });
    // Has to come before the join: the group completes only while the loop runs here, and joining
    // first would hold the canceller until its time limit.
    EXPECT_TRUE(clock_.runUntil([&] { return parent.isFinished(); }));
    canceller.join();
    EXPECT_EQ(parent.error(), nullptr);
}

TEST_F(TaskTest, WithTimeoutGivesTheValueInTimeAndOtherwiseCancelsAndThrows) {
    spawn(main(), [](Trace* trace) -> asio::awaitable<void> {
        const int fast = co_await withTimeout(5s, []() -> asio::awaitable<int> {
            co_await sleepFor(2s);
            co_return 7;
        }());
        trace->add("fast " + std::to_string(fast));
        try {
            // Starts at 2 s, when the fast call is over, so it expires at 7 s: the advances of 2 s
            // and 5 s below. The sleep alone would last until 32 s.
            co_await withTimeout(5s, sleepThenRecord(trace, 30s, "slow"));
        } catch (const TimeoutError&) {
            trace->add("timed out");
        }
    }(&trace_));
    clock_.advance(2s);
    EXPECT_EQ(trace_.steps, std::vector<std::string>{"fast 7"});
    clock_.advance(5s);
    EXPECT_EQ(trace_.steps, (std::vector<std::string>{"fast 7", "slow cancelled", "timed out"}));
    // Covers the timeout of the fast call too: its 5 s timer must be given back when the value
    // arrives at 2 s.
    EXPECT_EQ(clock_.timers().pendingCount(), 0u);
}

TEST_F(TaskTest, ContinuationResumedTwiceResumesOnceAndALateCallbackIsHarmless) {
    std::optional<Continuation<int>> saved;
    spawn(main(), [](Trace* trace, std::optional<Continuation<int>>* keep) -> asio::awaitable<void> {
        // Copies the handle out to the test, so that it can still be resumed after the waiting
        // side has given up.
        const auto keepContinuation = [keep](Continuation<int> c) { keep->emplace(c); };
        try {
            co_await withTimeout(1s, withContinuation<int>(keepContinuation));
        } catch (const TimeoutError&) {
            trace->add("timed out");
        }
    }(&trace_, &saved));
    clock_.advance(1s);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(trace_.steps, std::vector<std::string>{"timed out"});

    // The callback arrives late, twice, from two threads.
    std::atomic<int> resumed{0};
    // resume() answers whether this call took effect. The two calls race, and the test fixes only
    // that exactly one wins, not which.
    std::thread first([&] { resumed += saved->resume(1) ? 1 : 0; });
    std::thread second([&] { resumed += saved->resume(2) ? 1 : 0; });
    first.join();
    second.join();
    EXPECT_EQ(resumed.load(), 1);
    saved.reset();
    clock_.runUntilIdle();
}

TEST_F(TaskTest, ContinuationGivesTheResumedValueAndReportsADroppedCallback) {
    spawn(main(), [](Trace* trace) -> asio::awaitable<void> {
        // The start function resumes before it returns, so the value is there before the coroutine
        // has anything to wait for, and it must still come out of the co_await.
        const auto text = co_await withContinuation<std::string>(
            [](Continuation<std::string> c) { c.resume("resumed inside start"); });
        trace->add(text);
        try {
            // The handle is destroyed without a resume. The wait then ends with an error, where it
            // would otherwise never end.
            co_await withContinuation<void>([](Continuation<void>) { /* the callback is dropped */ });
        } catch (const ContinuationDroppedError&) {
            trace->add("dropped");
        }
    }(&trace_));
    clock_.runUntilIdle();
    EXPECT_EQ(trace_.steps, (std::vector<std::string>{"resumed inside start", "dropped"}));
}

TEST_F(TaskTest, CancellableContinuationEndsTheWaitWhenTheTaskIsCancelled) {
    std::optional<Continuation<void>> saved;
    auto task =
        spawn(main(), [](Trace* trace, std::optional<Continuation<void>>* keep) -> asio::awaitable<void> {
            const auto keepContinuation = [keep](Continuation<void> c) { keep->emplace(c); };
            try {
                // With this mode a cancel of the task ends the wait by throwing CancellationError,
                // although nobody has called resume().
                co_await withContinuation<void>(keepContinuation, ContinuationCancel::resume);
                trace->add("resumed");
            } catch (const CancellationError&) {
                trace->add("cancelled");
            }
        }(&trace_, &saved));
    clock_.runUntilIdle();
    task.cancel();
    clock_.runUntilIdle();
    EXPECT_EQ(trace_.steps, std::vector<std::string>{"cancelled"});
    // The cancel has used up the continuation: the kept handle can still be called, but it answers
    // false and wakes nothing.
    EXPECT_FALSE(saved->resume());
}

}  // namespace
}  // namespace quarn::runtime
