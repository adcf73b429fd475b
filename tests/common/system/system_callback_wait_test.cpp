/*
 * Checks that a wait on a system callback ends with whichever comes first: a value, an error, its
 * time limit or a cancellation. waitFor runs the wait as a coroutine, hands its continuation out
 * through a slot and folds the ending into an Outcome. The tests spawn it on the manual clock's
 * main executor, let it reach the wait, trigger an ending and then read the finished task.
 */
#include "common/system/system_callback_wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/run_loop_mode.hpp"
#include "runtime/task.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::common {
namespace {

using namespace std::chrono_literals;

// What one wait ended with: the value, or the kind of error.
struct Outcome {
    std::optional<int> value;
    std::string error;
};

// Waits up to 5 s for the continuation that `slot` receives.
asio::awaitable<Outcome> waitFor(std::optional<runtime::Continuation<int>>* slot) {
    Outcome outcome;
    // The slot is written from inside the coroutine, so the caller's optional must still exist
    // when the wait begins.
    const auto body = [slot](runtime::Continuation<int> continuation) { *slot = std::move(continuation); };
    try {
        outcome.value = co_await SystemCallbackWait::run<int>(5.0, body);
    } catch (const SystemCallbackWait::TimedOut& timedOut) {
        // The cast makes 5.0 print as 5; std::to_string of a double would give 5.000000.
        outcome.error = "timed out after " + std::to_string(static_cast<int>(timedOut.seconds));
    } catch (const runtime::CancellationError&) {
        outcome.error = "cancelled";
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    co_return outcome;
}

class SystemCallbackWaitTest : public quarn::testing::ManualClockTest {};

TEST_F(SystemCallbackWaitTest, TheFirstOutcomeWins) {
    struct Case {
        std::string name;
        std::function<void(runtime::Continuation<int>&, runtime::TaskHandle&, quarn::testing::ManualClock&)>
            act;
        std::optional<int> value;
        std::string error;
    };
    const std::vector<Case> cases{
        {"value from another thread", [](auto& c, auto&, auto&) { std::thread([c] { c.resume(7); }).join(); },
         7, ""},
        {"error", [](auto& c, auto&, auto&) { c.resumeThrowing(std::runtime_error("refused")); },
         std::nullopt, "refused"},
        {"limit, then a late value",
         [](auto& c, auto&, auto& clock) {
             // Five seconds is exactly the limit that waitFor sets, so the wait has ended before
             // the value comes.
             clock.advance(5s);
             EXPECT_FALSE(c.resume(1)) << "the late answer is dropped";
         },
         std::nullopt, "timed out after 5"},
        {"cancelled, then a late value",
         [](auto& c, auto& task, auto&) {
             // The loop is not run between these two calls, so the cancellation must win even over
             // a value that follows at once.
             task.cancel();
             c.resume(1);
         },
         std::nullopt, "cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<runtime::Continuation<int>> slot;
        auto task = runtime::spawn(clock_.mainExecutor(), waitFor(&slot));
        // Lets the coroutine reach its wait and fill the slot, which act dereferences.
        clock_.runUntilIdle();
        ASSERT_TRUE(slot);
        runtime::TaskHandle handle = task;
        c.act(*slot, handle, clock_);
        ASSERT_TRUE(clock_.runUntil([&] { return task.isFinished(); }));
        const auto outcome = task.takeValue();
        EXPECT_EQ(outcome.value, c.value);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(clock_.timers().pendingCount(), 0U) << "the limit's timer goes with the wait";
    }
}

// The limit runs on the timer service, not on a main-loop timer of the default mode: a modal run (an alert)
// does not hold it back.
TEST_F(SystemCallbackWaitTest, AModalRunDoesNotStretchTheLimit) {
    std::optional<runtime::Continuation<int>> slot;
    auto task = runtime::spawn(clock_.mainExecutor(), waitFor(&slot));
    clock_.runUntilIdle();
    bool endedInModal = false;
    clock_.loop().post([&] {
        // Posted before the nested run blocks the outer callback, so the five seconds pass while
        // the loop is in modal mode.
        clock_.loop().post([&] { clock_.timers().advance(5s); });
        endedInModal =
            clock_.loop().runNested(runtime::RunLoopMode::modal, [&] { return task.isFinished(); });
    });
    clock_.runUntilIdle();
    EXPECT_TRUE(endedInModal);
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(task.takeValue().error, "timed out after 5");
}

}  // namespace
}  // namespace quarn::common
