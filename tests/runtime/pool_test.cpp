// Which pool thread runs a step: hand-offs made on a pool thread stay on it, work handed in from outside
// runs in parallel.
#include "runtime/pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/task.hpp"
#include "runtime/timer_service.hpp"

namespace quarn::runtime {
namespace {

using namespace std::chrono_literals;

// The threads that ran the links of a chain, and the end of the chain.
class ThreadsOfChain {
  public:
    explicit ThreadsOfChain(int links) : remaining_(links) {}

    // Records the calling thread; false once the chain is over.
    bool record() {
        std::lock_guard lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
        if (--remaining_ == 0) {
            done_.set_value();
            return false;
        }
        return true;
    }
    bool waitForEnd() { return done_.get_future().wait_for(5s) == std::future_status::ready; }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    mutable std::mutex mutex_;
    int remaining_;
    std::vector<std::thread::id> threads_;
    std::promise<void> done_;
};

// One link of a chain: records its thread and hands the next link over in its own way.
using Link = std::function<void(Pool& pool, std::shared_ptr<ThreadsOfChain> chain)>;

void postedLink(Pool& pool, std::shared_ptr<ThreadsOfChain> chain) {
    if (chain->record()) {
        asio::post(pool.executor(), [&pool, chain] { postedLink(pool, chain); });
    }
}

// Each link on a strand of its own, as objects with their own strands call one another.
void strandLink(Pool& pool, std::shared_ptr<ThreadsOfChain> chain) {
    if (chain->record()) {
        asio::post(pool.makeStrand(), [&pool, chain] { strandLink(pool, chain); });
    }
}

asio::awaitable<void> spawnedLink(Pool* pool, std::shared_ptr<ThreadsOfChain> chain) {
    if (chain->record()) {
        spawn(pool->executor(), spawnedLink(pool, chain));
    }
    co_return;
}

void taskLink(Pool& pool, std::shared_ptr<ThreadsOfChain> chain) {
    spawn(pool.executor(), spawnedLink(&pool, std::move(chain)));
}

struct ChainCase {
    std::string name;
    Link first;
};

class PoolChainTest : public ::testing::TestWithParam<ChainCase> {};

// A chain of hand-offs made on a pool thread (as a socket read hands a request to a task, which replies)
// runs on the thread that made them rather than waking the pool's other threads. An idle thread may now and
// then take a step (a wake-up of its own), so a few moves are allowed; a pool that wakes a thread for every
// hand-off moves the chain at every few links.
TEST_P(PoolChainTest, HandOffsMadeOnAPoolThreadStayOnIt) {
    RealTimerService timers;
    Pool pool(4, timers);
    constexpr int kLinks = 256;
    auto chain = std::make_shared<ThreadsOfChain>(kLinks);
    asio::post(pool.executor(), [&pool, chain, first = GetParam().first] { first(pool, chain); });
    ASSERT_TRUE(chain->waitForEnd());
    const auto threads = chain->threads();
    ASSERT_EQ(threads.size(), static_cast<std::size_t>(kLinks));
    std::size_t moves = 0;
    for (std::size_t i = 1; i < threads.size(); ++i) {
        moves += threads[i] != threads[i - 1] ? 1 : 0;
    }
    EXPECT_LE(moves, 4u);
}

INSTANTIATE_TEST_SUITE_P(HandOffs, PoolChainTest,
                         ::testing::Values(ChainCase{"Post", postedLink}, ChainCase{"StrandPost", strandLink},
                                           ChainCase{"Spawn", taskLink}),
                         [](const auto& info) { return info.param.name; });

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
