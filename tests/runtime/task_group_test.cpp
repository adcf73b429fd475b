/*
 * Runs TaskGroup<int> on virtual time: a coroutine adds sleeping children, drains the group with
 * next() until it answers an empty optional, and returns what it gathered through the task the
 * test spawned. Sleeps end only when the test advances clock_, so a test spawns, advances, checks
 * isFinished() and only then takes the value. A cancelled sleeper reports a negative number, which
 * lets one result vector tell finished sleeps from cancelled ones.
 */
#include "runtime/task_group.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class TaskGroupTest : public quarn::testing::ManualClockTest {};

// Sleeps for `seconds` of virtual time and answers them; a cancelled sleep answers -seconds.
asio::awaitable<int> sleeper(int seconds) {
    try {
        co_await sleepFor(std::chrono::seconds(seconds));
    } catch (const CancellationError&) {
        // Turning the cancellation into a value makes it an ordinary result of the group; if it
        // escaped, the child would end with an error instead.
        co_return -seconds;
    }
    co_return seconds;
}

asio::awaitable<int> failing() {
    co_await sleepFor(1s);
    throw std::runtime_error("child failed");
}

// Adds children of 3, 1 and 2 seconds, adds one more after the first result, and gathers the results in
// finishing order; `cancelAfterFirst` cancels the rest once the first result is in.
asio::awaitable<std::vector<int>> gather(bool cancelAfterFirst) {
    TaskGroup<int> group(co_await asio::this_coro::executor);
    // Added out of order on purpose: the results 1, 2, 3 then follow from finishing times and not
    // from the order of adding.
    for (const int seconds : {3, 1, 2}) {
        group.add(sleeper(seconds));
    }
    std::vector<int> results;
    bool first = true;
    for (;;) {
        const auto result = co_await group.next();
        if (!result) {
            break;
        }
        results.push_back(*result);
        if (first && cancelAfterFirst) {
            group.cancelAll();
            group.add(sleeper(5));  // starts cancelled
        } else if (first) {
            group.add(sleeper(1));
        }
        first = false;
    }
    co_return results;
}

TEST_F(TaskGroupTest, ResultsComeInFinishingOrderAndCancelAllReachesEveryChild) {
    for (const bool cancelAfterFirst : {false, true}) {
        SCOPED_TRACE(cancelAfterFirst);
        auto task = spawn(clock_.mainExecutor(), gather(cancelAfterFirst));
        clock_.advance(10s);
        ASSERT_TRUE(task.isFinished());
        auto results = task.takeValue();
        if (!cancelAfterFirst) {
            EXPECT_THAT(results, ElementsAre(1, 2, 1, 3))
                << "the 1 s child added after the first result ends at 2 s, after the 2 s child";
        } else {
            // The children of 3 and 2 seconds are cut short at 1 s and the late one of 5 never
            // really sleeps, so the order among these three is left open.
            ASSERT_EQ(results.size(), 4U);
            EXPECT_EQ(results[0], 1);
            EXPECT_THAT(std::vector<int>(results.begin() + 1, results.end()),
                        ::testing::UnorderedElementsAre(-2, -3, -5));
        }
    }
}

asio::awaitable<std::vector<int>> gatherUntilCancelled() {
    TaskGroup<int> group(co_await asio::this_coro::executor);
    group.add(sleeper(5));
    group.add(sleeper(7));
    std::vector<int> results;
    for (;;) {
        const auto result = co_await group.next();
        if (!result) {
            break;
        }
        results.push_back(*result);
        // Only the first result adds a child. One more child per result would keep the group from
        // ever running empty, and the loop would not end.
        if (results.size() == 1) {
            group.add(sleeper(9));  // the parent is cancelled by now: starts cancelled
        }
    }
    co_return results;
}

TEST_F(TaskGroupTest, CancellingTheParentCancelsTheChildrenWhichStillReport) {
    auto task = spawn(clock_.mainExecutor(), gatherUntilCancelled());
    clock_.advance(1s);
    task.cancel();
    // At 2 s no sleep is due yet, the shortest being 5 s, so the finish can only come from the
    // cancel.
    clock_.advance(1s);
    ASSERT_TRUE(task.isFinished());
    EXPECT_THAT(task.takeValue(), ::testing::UnorderedElementsAre(-5, -7, -9));
    EXPECT_EQ(clock_.timers().pendingCount(), 0U) << "no child is left sleeping";
}

asio::awaitable<std::string> firstError() {
    TaskGroup<int> group(co_await asio::this_coro::executor);
    group.add(failing());
    try {
        co_await group.next();
    } catch (const std::runtime_error& error) {
        co_return error.what();
    }
    co_return "none";
}

TEST_F(TaskGroupTest, AChildsErrorComesOutOfNext) {
    auto task = spawn(clock_.mainExecutor(), firstError());
    clock_.advance(1s);
    ASSERT_TRUE(task.isFinished());
    EXPECT_EQ(task.takeValue(), "child failed");
}

}  // namespace
}  // namespace quarn::runtime
