#include "platform/fileprovider/pool_work_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/pool.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;

// Jobs pushed from one thread run on the pool, never inside push(), never more at once than the queue's
// workers, and with one worker in the order they were pushed.
TEST(PoolWorkQueueTest, RunsJobsOnThePoolInOrderAndNoMoreAtOnceThanItsWorkers) {
    constexpr int kJobs = 200;
    for (const std::size_t workers : {std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE(workers);
        runtime::RealTimerService timers;
        runtime::Pool pool(4, timers);
        PoolWorkQueue queue(pool.executor(), workers);

        std::mutex mutex;
        std::condition_variable changed;
        std::vector<int> order;
        bool ranOnCaller = false;
        std::atomic<int> running{0};
        std::atomic<int> mostAtOnce{0};
        const auto caller = std::this_thread::get_id();
        for (int i = 0; i < kJobs; ++i) {
            queue.push([&, i] {
                const int now = running.fetch_add(1) + 1;
                int most = mostAtOnce.load();
                while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
                }
                std::this_thread::yield();
                running.fetch_sub(1);
                std::lock_guard lock(mutex);
                ranOnCaller = ranOnCaller || std::this_thread::get_id() == caller;
                order.push_back(i);
                changed.notify_all();
            });
        }
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 2s, [&] { return order.size() == kJobs; }));
        }
        pool.shutdown();
        EXPECT_FALSE(ranOnCaller);
        EXPECT_LE(mostAtOnce.load(), static_cast<int>(workers));
        if (workers == 1) {
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        }
        std::sort(order.begin(), order.end());
        EXPECT_EQ(std::unique(order.begin(), order.end()), order.end()) << "a job ran twice";
    }
}

// Jobs still waiting when the pool goes are destroyed with its steps (their callers hear of it then), not
// kept until the queue itself goes.
TEST(PoolWorkQueueTest, JobsWaitingWhenThePoolGoesAreDestroyedUnrun) {
    std::optional<PoolWorkQueue> queue;
    std::atomic<int> ran{0};
    std::vector<std::weak_ptr<int>> tokens;
    {
        runtime::RealTimerService timers;
        runtime::Pool pool(1, timers);
        pool.shutdown();  // nothing runs from here on; what is queued goes with the pool
        queue.emplace(pool.executor(), 2);
        for (int i = 0; i < 3; ++i) {
            auto token = std::make_shared<int>(i);
            tokens.push_back(token);
            queue->push([&ran, token] { ++ran; });
        }
        EXPECT_FALSE(tokens.front().expired());
    }
    EXPECT_EQ(ran.load(), 0);
    for (const auto& token : tokens) {
        EXPECT_TRUE(token.expired()) << "a job outlived the pool";
    }
}

}  // namespace
}  // namespace quarn::platform
