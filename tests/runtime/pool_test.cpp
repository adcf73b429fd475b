// Work handed in to the pool from outside runs in parallel.
#include "runtime/pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "runtime/timer_service.hpp"

namespace quarn::runtime {
namespace {

using namespace std::chrono_literals;

// Steps handed in from outside the pool run on its threads at the same time: each of these two waits until
// the other has started.
TEST(PoolParallelTest, StepsHandedInFromOutsideRunInParallel) {
    RealTimerService timers;
    Pool pool(4, timers);
    std::promise<void> firstStarted;
    std::promise<void> secondStarted;
    auto first = firstStarted.get_future().share();
    auto second = secondStarted.get_future().share();
    std::promise<bool> firstMet;
    std::promise<bool> secondMet;
    asio::post(pool.executor(), [&] {
        firstStarted.set_value();
        firstMet.set_value(second.wait_for(5s) == std::future_status::ready);
    });
    asio::post(pool.executor(), [&] {
        secondStarted.set_value();
        secondMet.set_value(first.wait_for(5s) == std::future_status::ready);
    });
    EXPECT_TRUE(firstMet.get_future().get());
    EXPECT_TRUE(secondMet.get_future().get());
    pool.shutdown();
}

}  // namespace
}  // namespace quarn::runtime
