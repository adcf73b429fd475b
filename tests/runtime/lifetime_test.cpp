// How tasks end when the work they wait for goes away: a first step dropped before it ran, and the main loop,
// the pool and the timer service destroyed, in every order, while tasks wait on each of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/after.hpp"
#include "runtime/continuation.hpp"
#include "runtime/main_executor.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "runtime/timer_binding.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/when_all.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::runtime {
namespace {

using namespace std::chrono_literals;

// What task bodies report, from any thread.
class SharedTrace {
  public:
    void add(std::string step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    std::vector<std::string> steps() const {
        std::lock_guard lock(mutex_);
        return steps_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> steps_;
};

bool endedCancelled(const TaskHandle& task) {
    if (!task.isFinished() || !task.error()) {
        return false;
    }
    try {
        std::rethrow_exception(task.error());
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Waits, for real time up to two seconds, until `done` holds: for work on the pool's threads.
template <class Predicate>
bool waitFor(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// Returns once every step queued on `strand` before this call has run.
void fence(const Strand& strand) {
    auto passed = std::make_shared<std::atomic<bool>>(false);
    asio::post(strand, [passed] { passed->store(true); });
    ASSERT_TRUE(waitFor([&] { return passed->load(); }));
}

// An executor whose steps wait in a queue until the test runs them or drops them.
class HeldSteps : public asio::execution_context {
  public:
    explicit HeldSteps(TimerService& timers) { bindTimerService(*this, timers); }
    ~HeldSteps() {
        while (dropQueued() > 0) {
        }
        shutdown();
        destroy();
    }

    class Executor {
      public:
        explicit Executor(HeldSteps& held) : held_(&held) {}
        template <class F>
        void execute(F&& f) const {
            held_->push(UniqueFunction<void()>(std::forward<F>(f)));
        }
        asio::execution_context& query(asio::execution::context_t) const noexcept { return *held_; }
        static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
            return asio::execution::blocking.never;
        }
        Executor require(asio::execution::blocking_t::never_t) const { return *this; }
        friend bool operator==(const Executor& a, const Executor& b) noexcept { return a.held_ == b.held_; }
        friend bool operator!=(const Executor& a, const Executor& b) noexcept { return a.held_ != b.held_; }

      private:
        HeldSteps* held_;
    };

    Executor executor() { return Executor(*this); }

    // Runs queued steps, and those they queue, until none is left.
    void runAll() {
        while (auto step = pop()) {
            (*step)();
        }
    }
    // Runs the steps queued now, not those they queue.
    void runQueued() {
        std::deque<UniqueFunction<void()>> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(steps_);
        }
        for (auto& step : batch) {
            step();
        }
    }
    // Destroys the steps queued now without running them; returns how many there were.
    std::size_t dropQueued() {
        std::deque<UniqueFunction<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(steps_);
        }
        return dropped.size();
    }

  private:
    void push(UniqueFunction<void()> step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    std::optional<UniqueFunction<void()>> pop() {
        std::lock_guard lock(mutex_);
        if (steps_.empty()) {
            return std::nullopt;
        }
        auto step = std::move(steps_.front());
        steps_.pop_front();
        return step;
    }

    std::mutex mutex_;
    std::deque<UniqueFunction<void()>> steps_;
};

static_assert(asio::execution::is_executor<HeldSteps::Executor>::value);

asio::awaitable<int> answer(SharedTrace* trace) {
    trace->add("dropped task ran");
    co_return 42;
}

asio::awaitable<void> sleepThenNote(SharedTrace* trace, Duration delay, std::string name) {
    co_await sleepFor(delay);
    trace->add(name + " woke");
}

// The three waiters of a task: each reports how the task it waits for ended.
asio::awaitable<void> awaitValue(Task<int> task, SharedTrace* trace) {
    try {
        const int value = co_await task.value();
        trace->add("value " + std::to_string(value));
    } catch (const CancellationError&) {
        trace->add("waiter saw cancellation");
    }
}

asio::awaitable<void> awaitGroup(SharedTrace* trace) {
    std::vector<asio::awaitable<int>> children;
    children.push_back(answer(trace));
    children.push_back(answer(trace));
    try {
        const auto values = co_await whenAll(std::move(children));
        trace->add("group gave " + std::to_string(values.size()));
    } catch (const CancellationError&) {
        trace->add("waiter saw cancellation");
    }
}

asio::awaitable<void> awaitWithTimeout(SharedTrace* trace) {
    try {
        const int value = co_await withTimeout(1h, answer(trace));
        trace->add("value " + std::to_string(value));
    } catch (const CancellationError&) {
        trace->add("waiter saw cancellation");
    }
}

enum class Waiter { value, group, timeout };

void PrintTo(Waiter waiter, std::ostream* out) {
    switch (waiter) {
        case Waiter::value:
            *out << "awaits its value";
            return;
        case Waiter::group:
            *out << "whenAll of it";
            return;
        case Waiter::timeout:
            *out << "withTimeout of it";
            return;
    }
}

class DroppedFirstStepTest : public testing::ManualClockTest, public ::testing::WithParamInterface<Waiter> {};

// The task's first step is destroyed before it ran (its executor dropped it, as at shutdown): the task still
// ends, with the cancellation error, and its waiter is answered; nothing keeps the two alive afterwards.
TEST_P(DroppedFirstStepTest, TaskEndsCancelledAndAnswersItsWaiter) {
    SharedTrace trace;
    HeldSteps held(clock_.timers());
    std::weak_ptr<TaskState> droppedState;
    TaskHandle waiter;
    switch (GetParam()) {
        case Waiter::value: {
            auto dropped = spawn(held.executor(), answer(&trace));
            droppedState = dropped.state();
            waiter = spawn(clock_.mainExecutor(), awaitValue(dropped, &trace));
            clock_.runUntilIdle();
            break;
        }
        case Waiter::group:
            // The parent's first step runs and queues its children's first steps on the same executor.
            waiter = spawn(held.executor(), awaitGroup(&trace));
            held.runQueued();
            break;
        case Waiter::timeout:
            waiter = spawn(held.executor(), awaitWithTimeout(&trace));
            held.runQueued();
            break;
    }
    ASSERT_FALSE(waiter.isFinished());

    EXPECT_GT(held.dropQueued(), 0u);
    held.runAll();
    clock_.runUntilIdle();

    EXPECT_EQ(trace.steps(), std::vector<std::string>{"waiter saw cancellation"});
    EXPECT_TRUE(waiter.isFinished());
    EXPECT_EQ(waiter.error(), nullptr);
    EXPECT_TRUE(droppedState.expired()) << "the dropped task's state is released once its waiter is answered";
    EXPECT_EQ(clock_.timers().pendingCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Waiters, DroppedFirstStepTest,
                         ::testing::Values(Waiter::value, Waiter::group, Waiter::timeout),
                         [](const auto& info) -> std::string {
                             switch (info.param) {
                                 case Waiter::value:
                                     return "Value";
                                 case Waiter::group:
                                     return "WhenAll";
                                 case Waiter::timeout:
                                     return "WithTimeout";
                             }
                             return "?";
                         });

// ----- Teardown with tasks pending on the loop, the pool and the timers

enum class Part { loop, pool, timers };
enum class Clock { manual, real };

struct TeardownCase {
    Clock clock;
    std::array<Part, 3> order;  // the order of destruction
};

std::string partName(Part part) {
    switch (part) {
        case Part::loop:
            return "Loop";
        case Part::pool:
            return "Pool";
        case Part::timers:
            return "Timers";
    }
    return "?";
}

void PrintTo(const TeardownCase& teardown, std::ostream* out) {
    *out << (teardown.clock == Clock::manual ? "manual timers" : "real timers") << ", destroyed:";
    for (const Part part : teardown.order) {
        *out << " " << partName(part);
    }
}

// Continuations that tasks wait in, kept by the test after the runtime is gone.
struct Parked {
    std::mutex mutex;
    std::optional<Continuation<int>> onMain;
    std::optional<Continuation<int>> onStrand;
};

asio::awaitable<void> park(std::optional<Continuation<int>>* slot, std::mutex* mutex, SharedTrace* trace,
                           std::atomic<int>* reached) {
    const auto keep = [slot, mutex, reached](Continuation<int> c) {
        std::lock_guard lock(*mutex);
        slot->emplace(std::move(c));
        reached->fetch_add(1);
    };
    const int value = co_await withContinuation<int>(keep);
    trace->add("parked resumed " + std::to_string(value));
}

asio::awaitable<void> sleepReached(std::atomic<int>* reached, SharedTrace* trace, std::string name) {
    reached->fetch_add(1);
    co_await sleepFor(1h);
    trace->add(name + " woke");
}

// Rethrows the error the awaited task ends with: when that task is cancelled by the teardown, the awaiting
// task ends cancelled too, whether it is resumed (its executor still runs) or dropped.
asio::awaitable<void> awaitTask(std::atomic<int>* reached, Task<void> task, SharedTrace* trace,
                                std::string name) {
    reached->fetch_add(1);
    co_await task.value();
    trace->add(name + " saw its task succeed");
}

asio::awaitable<void> hopToMain(std::atomic<int>* reached, MainExecutor main, SharedTrace* trace) {
    reached->fetch_add(1);
    co_await hopTo(main);
    trace->add("hop arrived");
}

asio::awaitable<void> groupOfSleepers(std::atomic<int>* reached, SharedTrace* trace) {
    std::vector<asio::awaitable<void>> children;
    children.push_back(sleepReached(reached, trace, "group child a"));
    children.push_back(sleepReached(reached, trace, "group child b"));
    co_await whenAll(std::move(children));
    trace->add("group over");
}

asio::awaitable<void> sleepWithTimeout(SharedTrace* trace) {
    co_await withTimeout(2h, sleepThenNote(trace, 3h, "timed child"));
    trace->add("timeout over");
}

asio::awaitable<void> recordStart(SharedTrace* trace) {
    trace->add("unstarted task ran");
    co_return;
}

struct Pending {
    std::vector<std::pair<std::string, TaskHandle>> tasks;
    std::vector<Timer> timers;
};

// Leaves a task waiting in every place a task can wait in: a sleep on the timers, a first step and a hop
// queued on the main loop, a wait for a task of the other executor, a group, a timeout, a continuation, and
// one-shot timers delivering to the loop and to a strand. The main loop is not run after the last spawn.
Pending leaveTasksPendingEverywhere(MainLoop& loop, Pool& pool, SharedTrace& trace, Parked& parked) {
    Pending pending;
    const MainExecutor main(loop);
    const Strand strand = pool.makeStrand();
    std::atomic<int> reached{0};
    int expected = 0;
    const auto add = [&](std::string name, TaskHandle task, int steps) {
        pending.tasks.emplace_back(std::move(name), std::move(task));
        expected += steps;
    };

    auto mainSleeper = spawn(main, sleepReached(&reached, &trace, "main sleeper"));
    add("main sleeper", mainSleeper, 1);
    auto strandSleeper = spawn(strand, sleepReached(&reached, &trace, "strand sleeper"));
    add("strand sleeper", strandSleeper, 1);
    add("strand group", spawn(strand, groupOfSleepers(&reached, &trace)), 2);
    add("strand awaits main", spawn(strand, awaitTask(&reached, mainSleeper, &trace, "strand")), 1);
    add("strand parked", spawn(strand, park(&parked.onStrand, &parked.mutex, &trace, &reached)), 1);
    add("main awaits strand", spawn(main, awaitTask(&reached, strandSleeper, &trace, "main")), 1);
    add("main parked", spawn(main, park(&parked.onMain, &parked.mutex, &trace, &reached)), 1);
    add("main timeout", spawn(main, sleepWithTimeout(&trace)), 0);
    pending.timers.push_back(after(strand, 1h, [&trace] { trace.add("strand timer fired"); }));
    pending.timers.push_back(after(loop, 1h, [&trace] { trace.add("main timer fired"); }));

    EXPECT_TRUE(waitFor([&] {
        loop.runUntilIdle();
        return reached.load() == expected;
    }));
    // From here on the loop is not run: the hop and the last task stay queued on it.
    add("strand hops to main", spawn(strand, hopToMain(&reached, main, &trace)), 1);
    EXPECT_TRUE(waitFor([&] { return reached.load() == expected; }));
    fence(strand);
    add("main unstarted", spawn(main, recordStart(&trace)), 0);
    return pending;
}

class TeardownOrderTest : public ::testing::TestWithParam<TeardownCase> {};

// Destroying the loop, the pool and the timer service with tasks pending on each, in the order of the case:
// every task ends with the cancellation error, none runs a step after its wait, and nothing touches what was
// destroyed (AddressSanitizer and LeakSanitizer watch).
TEST_P(TeardownOrderTest, EveryPendingTaskEndsCancelledWithoutRunning) {
    SharedTrace trace;
    Parked parked;
    Pending pending;
    {
        std::unique_ptr<TimerService> timers;
        if (GetParam().clock == Clock::manual) {
            timers = std::make_unique<ManualTimerService>();
        } else {
            timers = std::make_unique<RealTimerService>();
        }
        auto loop = std::make_unique<MainLoop>(*timers);
        auto pool = std::make_unique<Pool>(2, *timers);
        pending = leaveTasksPendingEverywhere(*loop, *pool, trace, parked);

        for (const Part part : GetParam().order) {
            switch (part) {
                case Part::loop:
                    loop.reset();
                    break;
                case Part::pool:
                    pool.reset();
                    break;
                case Part::timers:
                    timers.reset();
                    break;
            }
        }
    }
    // The continuations outlive everything: one is resumed late, the other dropped.
    ASSERT_TRUE(parked.onMain && parked.onStrand);
    parked.onMain->resume(1);
    parked.onMain.reset();
    parked.onStrand.reset();
    for (const auto& timer : pending.timers) {
        timer.invalidate();
    }

    for (const auto& [name, task] : pending.tasks) {
        EXPECT_TRUE(endedCancelled(task)) << name;
    }
    EXPECT_EQ(trace.steps(), std::vector<std::string>{});
}

std::vector<TeardownCase> everyOrder() {
    std::vector<TeardownCase> cases;
    for (const Clock clock : {Clock::manual, Clock::real}) {
        std::array<Part, 3> order{Part::loop, Part::pool, Part::timers};
        do {
            cases.push_back(TeardownCase{clock, order});
        } while (std::next_permutation(order.begin(), order.end()));
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Orders, TeardownOrderTest, ::testing::ValuesIn(everyOrder()), [](const auto& info) {
    std::string name = info.param.clock == Clock::manual ? "Manual" : "Real";
    for (const Part part : info.param.order) {
        name += partName(part);
    }
    return name;
});

// Once the timer service is gone, the loop and the pool still run; a task that sleeps then ends cancelled,
// and a timer made then never fires.
TEST(TimersGoneTest, SleepingAfterTheTimerServiceIsGoneEndsTheTaskCancelled) {
    SharedTrace trace;
    auto timers = std::make_unique<ManualTimerService>();
    MainLoop loop(*timers);
    Pool pool(2, *timers);
    timers.reset();

    const auto onStrand = spawn(pool.makeStrand(), sleepThenNote(&trace, 1s, "strand sleeper"));
    const auto onMain = spawn(MainExecutor(loop), sleepThenNote(&trace, 1s, "main sleeper"));
    const auto timer = after(pool.makeStrand(), 1s, [&trace] { trace.add("timer fired"); });
    EXPECT_TRUE(loop.runUntil([&] { return onStrand.isFinished() && onMain.isFinished(); }, 2s));
    EXPECT_TRUE(endedCancelled(onStrand));
    EXPECT_TRUE(endedCancelled(onMain));
    loop.runUntilIdle();
    EXPECT_EQ(trace.steps(), std::vector<std::string>{});
}

// The test fixture's own teardown (the pool stopped, the timers dropped, then the loop, the pool and the
// timers destroyed) with the same tasks pending.
TEST(ManualClockTeardownTest, EveryPendingTaskEndsCancelledWithoutRunning) {
    SharedTrace trace;
    Parked parked;
    Pending pending;
    {
        testing::ManualClock clock;
        pending = leaveTasksPendingEverywhere(clock.loop(), clock.pool(), trace, parked);
    }
    parked.onMain.reset();
    parked.onStrand.reset();
    for (const auto& [name, task] : pending.tasks) {
        EXPECT_TRUE(endedCancelled(task)) << name;
    }
    EXPECT_EQ(trace.steps(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quarn::runtime
