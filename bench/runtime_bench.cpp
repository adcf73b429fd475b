// Costs of the runtime's hot paths, each beside the bare Asio operation it builds on, measured in one run:
//   post a job to the main loop and run it    vs  post a handler to an io_context and run it
//   coroutine round trip pool strand -> main loop -> pool strand  vs  the same between two bare io_contexts
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "runtime/asio.hpp"
#include "runtime/main_executor.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_service.hpp"

namespace {

using namespace quarn;
using namespace quarn::runtime;

constexpr std::int64_t kBatch = 1000;

// One job posted and run at a time, from the loop's own thread.
void BM_MainLoopPostAndRun(benchmark::State& state) {
    ManualTimerService timers;
    MainLoop loop(timers);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        loop.post([&counter] { ++counter; });
        loop.runUntilIdle();
    }
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_MainLoopPostAndRun);

void BM_IoContextPostAndRun(benchmark::State& state) {
    asio::io_context context(1);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        asio::post(context, [&counter] { ++counter; });
        context.poll();
        context.restart();
    }
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_IoContextPostAndRun);

// A batch of jobs posted, then run together.
void BM_MainLoopPostBatch(benchmark::State& state) {
    ManualTimerService timers;
    MainLoop loop(timers);
    std::uint64_t counter = 0;
    while (state.KeepRunningBatch(kBatch)) {
        for (std::int64_t i = 0; i < kBatch; ++i) {
            loop.post([&counter] { ++counter; });
        }
        loop.runUntilIdle();
    }
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_MainLoopPostBatch);

void BM_IoContextPostBatch(benchmark::State& state) {
    asio::io_context context(1);
    std::uint64_t counter = 0;
    while (state.KeepRunningBatch(kBatch)) {
        for (std::int64_t i = 0; i < kBatch; ++i) {
            asio::post(context, [&counter] { ++counter; });
        }
        context.run();
        context.restart();
    }
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_IoContextPostBatch);

// Jobs posted from another thread while the loop runs.
void BM_MainLoopPostFromAnotherThread(benchmark::State& state) {
    ManualTimerService timers;
    MainLoop loop(timers);
    while (state.KeepRunningBatch(kBatch)) {
        std::atomic<std::int64_t> done{0};
        std::thread producer([&] {
            for (std::int64_t i = 0; i < kBatch; ++i) {
                loop.post([&done] { done.fetch_add(1, std::memory_order_relaxed); });
            }
        });
        loop.runUntil([&] { return done.load(std::memory_order_relaxed) == kBatch; },
                      std::chrono::seconds(10));
        producer.join();
    }
}
BENCHMARK(BM_MainLoopPostFromAnotherThread)->UseRealTime();

void BM_IoContextPostFromAnotherThread(benchmark::State& state) {
    asio::io_context context(1);
    while (state.KeepRunningBatch(kBatch)) {
        std::int64_t done = 0;
        auto guard = asio::make_work_guard(context);
        std::thread producer([&] {
            for (std::int64_t i = 0; i < kBatch; ++i) {
                asio::post(context, [&] {
                    if (++done == kBatch) {
                        guard.reset();
                    }
                });
            }
        });
        context.run();
        context.restart();
        producer.join();
    }
}
BENCHMARK(BM_IoContextPostFromAnotherThread)->UseRealTime();

asio::awaitable<void> hopBackAndForth(Strand strand, MainExecutor main, std::int64_t rounds,
                                      std::atomic<bool>* done) {
    for (std::int64_t i = 0; i < rounds; ++i) {
        co_await hopTo(main);
        co_await hopTo(strand);
    }
    done->store(true);
}

// One round trip of a task between a pool strand and the main loop (two hops).
void BM_TaskHopStrandToMainAndBack(benchmark::State& state) {
    RealTimerService timers;
    MainLoop loop(timers);
    Pool pool(1, timers);
    const auto strand = pool.makeStrand();
    while (state.KeepRunningBatch(kBatch)) {
        std::atomic<bool> done{false};
        spawn(strand, hopBackAndForth(strand, MainExecutor(loop), kBatch, &done));
        loop.runUntil([&] { return done.load(); }, std::chrono::seconds(30));
    }
}
BENCHMARK(BM_TaskHopStrandToMainAndBack)->UseRealTime();

asio::awaitable<void> bareHops(asio::io_context::executor_type pool, asio::io_context::executor_type main,
                               std::int64_t rounds) {
    for (std::int64_t i = 0; i < rounds; ++i) {
        co_await asio::post(asio::bind_executor(main, asio::use_awaitable));
        co_await asio::post(asio::bind_executor(pool, asio::use_awaitable));
    }
}

// The same round trip between two bare io_contexts: one run by a pool thread, one by this thread.
void BM_BareHopBetweenIoContexts(benchmark::State& state) {
    asio::io_context poolContext(1);
    auto poolWork = asio::make_work_guard(poolContext);
    std::thread poolThread([&] { poolContext.run(); });
    asio::io_context mainContext(1);
    while (state.KeepRunningBatch(kBatch)) {
        auto mainWork = asio::make_work_guard(mainContext);
        asio::co_spawn(poolContext, bareHops(poolContext.get_executor(), mainContext.get_executor(), kBatch),
                       [&](std::exception_ptr) { asio::post(mainContext, [&] { mainWork.reset(); }); });
        mainContext.run();
        mainContext.restart();
    }
    poolWork.reset();
    poolThread.join();
}
BENCHMARK(BM_BareHopBetweenIoContexts)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
