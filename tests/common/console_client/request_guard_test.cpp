/*
 * Moves a clock by hand and counts abort callbacks to check when a RequestGuard gives up on a
 * request. Tests build their guard through the fixture, advance the clock or cancel a task, then
 * compare the abort count with the recorded reason or the exception raised.
 */
#include "common/console_client/request_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "common/service/quarn_types.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::common {
namespace {

using namespace std::chrono_literals;
using Reason = RequestGuard::Reason;

class RequestGuardTest : public testing::ManualClockTest {
  protected:
    // The abort callback captures the fixture, so the guard has to end before it. Holding it in a
    // unique_ptr also lets a test end it early.
    std::unique_ptr<RequestGuard> guard(runtime::Duration limit, RequestGuard::Mode mode,
                                        std::shared_ptr<runtime::TaskState> task = nullptr) {
        return std::make_unique<RequestGuard>(std::move(task), clock_.timers(), limit, mode,
                                              [this] { ++aborts_; });
    }

    std::atomic<int> aborts_{0};
};

TEST_F(RequestGuardTest, ATotalLimitAbortsOnceWhenItsTimeIsUp) {
    const auto limited = guard(30s, RequestGuard::Mode::total);
    limited->touch();  // no effect on a total limit
    clock_.advance(29s);
    EXPECT_EQ(aborts_, 0);
    EXPECT_NO_THROW(limited->throwIfTripped());
    // Second 30 itself trips the limit: 29 s gave no abort, and one more makes the time up.
    clock_.advance(1s);
    EXPECT_EQ(aborts_, 1);
    EXPECT_EQ(limited->reason(), Reason::timedOut);
    try {
        limited->throwIfTripped();
        ADD_FAILURE() << "no timeout";
    } catch (const SDKError& error) {
        EXPECT_EQ(error.code(), SDKErrorCode::timeout);
    }
    clock_.advance(60s);
    EXPECT_EQ(aborts_, 1);
}

TEST_F(RequestGuardTest, AnIdleLimitStartsAgainWithEveryTouch) {
    const auto limited = guard(60s, RequestGuard::Mode::idle);
    // Five steps of 50 s add up to 250 s, yet no gap between touches reaches 60 s.
    for (int i = 0; i < 5; ++i) {
        clock_.advance(50s);
        limited->touch();
    }
    EXPECT_EQ(aborts_, 0) << "250 s of steady progress";
    clock_.advance(59s);
    EXPECT_EQ(aborts_, 0);
    clock_.advance(1s);
    EXPECT_EQ(limited->reason(), Reason::timedOut);
    EXPECT_EQ(aborts_, 1);
}

TEST_F(RequestGuardTest, ACancelledTaskAbortsAtOnceAndSaysSo) {
    auto task = std::make_shared<runtime::TaskState>();
    const auto limited = guard(30s, RequestGuard::Mode::total, task);
    task->cancel();
    EXPECT_EQ(aborts_, 1);
    EXPECT_THROW(limited->throwIfTripped(), runtime::CancellationError);
    clock_.advance(31s);
    EXPECT_EQ(limited->reason(), Reason::cancelled) << "the first reason stays";

    // Building a guard on a cancelled task aborts at once, which takes the count from 1 to 2.
    const auto late = guard(30s, RequestGuard::Mode::total, task);
    EXPECT_EQ(late->reason(), Reason::cancelled) << "a task already cancelled";
    EXPECT_EQ(aborts_, 2);
}

TEST_F(RequestGuardTest, AFinishedExchangeIsNeverAborted) {
    auto task = std::make_shared<runtime::TaskState>();
    // The guard is gone after this line, so neither the cancel nor the 120 s may reach the
    // callback.
    guard(30s, RequestGuard::Mode::idle, task).reset();
    task->cancel();
    clock_.advance(120s);
    EXPECT_EQ(aborts_, 0);
    EXPECT_EQ(clock_.timers().pendingCount(), 0u) << "its timer went with it";
}

}  // namespace
}  // namespace quarn::common
