/*
 * Drives a main loop from the test's own thread and checks the order in which it runs jobs, nested
 * runs, timers and mode-bound blocks. The tests queue their work first, then drain the loop and
 * compare a trace or counters with the expected result. The queued jobs refer to the test's locals
 * or fixture, so each drain has to finish before the test body returns.
 */
#include "runtime/main_loop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/timer.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ManualClockTest;

class MainLoopTest : public ManualClockTest {
  protected:
    MainLoop& loop() { return clock_.loop(); }
    std::vector<std::string> trace_;
};

TEST_F(MainLoopTest, RunsJobsInPostingOrderIncludingThoseFromOtherThreads) {
    loop().post([this] { trace_.push_back("a"); });
    std::thread other([this] { loop().post([this] { trace_.push_back("b"); }); });
    // Joining here fixes "b" between "a" and "c"; without it the other thread could post at any
    // later point.
    other.join();
    loop().post([this] {
        trace_.push_back("c");
        // Posted while "c" runs, when "d" is already in the queue, so "e" comes last and brings
        // the count of jobs to five.
        loop().post([this] { trace_.push_back("e"); });
    });
    loop().post([this] { trace_.push_back("d"); });

    EXPECT_EQ(clock_.runUntilIdle(), 5u);
    EXPECT_EQ(trace_, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(MainLoopTest, PostNeverRunsTheJobInline) {
    bool ran = false;
    loop().post([&] { ran = true; });
    EXPECT_FALSE(ran);
    clock_.runUntilIdle();
    EXPECT_TRUE(ran);
}

TEST_F(MainLoopTest, NestedRunKeepsServingTheMainQueueAndReturnsWhenItsConditionHolds) {
    bool replied = false;
    loop().post([&] {
        trace_.push_back("outer start");
        loop().post([&] { trace_.push_back("queued before reply"); });
        loop().post([&] {
            replied = true;
            trace_.push_back("reply");
        });
        loop().post([&] { trace_.push_back("after reply"); });
        // The condition turns true in the second of the three queued jobs, so the nested run
        // returns with "after reply" still queued. That job gets its turn only after this outer
        // one has ended.
        const bool held = loop().runNested(RunLoopMode::modal, [&] { return replied; });
        trace_.push_back(held ? "nested returned" : "nested stopped");
        EXPECT_EQ(loop().currentMode(), RunLoopMode::defaultMode);
    });

    clock_.runUntilIdle();
    EXPECT_EQ(trace_, (std::vector<std::string>{"outer start", "queued before reply", "reply",
                                                "nested returned", "after reply"}));
}

TEST_F(MainLoopTest, NestedRunWakesForJobsPostedFromAnotherThread) {
    bool done = false;
    std::thread poster;
    loop().post([&] {
        poster = std::thread([&] {
            // A real delay, not virtual time: it lets the nested run use up its queue and wait, so
            // that the post has to wake it.
            std::this_thread::sleep_for(5ms);
            loop().post([&] { done = true; });
        });
        EXPECT_TRUE(loop().runNested(RunLoopMode::modal, [&] { return done; }));
    });
    clock_.runUntilIdle();
    poster.join();
    EXPECT_TRUE(done);
}

TEST_F(MainLoopTest, DefaultModeTimerWaitsOutAModalRunWhileACommonModeTimerFires) {
    int defaultFires = 0;
    int commonFires = 0;
    auto defaultTimer =
        Timer::onMainLoop(loop(), 10s, true, RunLoopModes::defaultMode, [&] { ++defaultFires; });
    auto commonTimer = Timer::onMainLoop(loop(), 10s, true, RunLoopModes::common, [&] { ++commonFires; });

    bool leaveModal = false;
    // -1 means the snapshot was never taken, which a plain 0 could not be told from.
    int defaultFiresDuringModal = -1;
    int commonFiresDuringModal = -1;
    loop().post([&] {
        // Inside the modal run: 25 virtual seconds pass (two periods of each timer), then the run is ended.
        loop().post([&] { clock_.timers().advance(25s); });
        // Posting twice puts the exit behind the common timer's firing: the advance job queues
        // that firing after this job, and the inner post then lands after both.
        loop().post([&] { loop().post([&] { leaveModal = true; }); });
        loop().runNested(RunLoopMode::modal, [&] { return leaveModal; });
        defaultFiresDuringModal = defaultFires;
        commonFiresDuringModal = commonFires;
    });
    clock_.runUntilIdle();

    EXPECT_EQ(defaultFiresDuringModal, 0);
    EXPECT_EQ(commonFiresDuringModal, 1) << "the second period is coalesced while the first firing is queued";
    EXPECT_EQ(defaultFires, 1) << "the held-back firing runs once the modal run is over, coalesced";
    defaultTimer.invalidate();
    commonTimer.invalidate();
}

TEST_F(MainLoopTest, PerformedBlockRunsOnlyInItsModes) {
    bool leaveModal = false;
    loop().post([&] {
        // Queued before the modal block, yet it is traced last, because the nested run passes over
        // it and it waits for the default mode.
        loop().perform([&] { trace_.push_back("default block"); }, RunLoopModes::defaultMode);
        loop().perform([&] { trace_.push_back("modal block"); }, RunLoopModes::modal);
        loop().post([&] { leaveModal = true; });
        loop().runNested(RunLoopMode::modal, [&] { return leaveModal; });
        trace_.push_back("modal over");
    });
    clock_.runUntilIdle();
    EXPECT_EQ(trace_, (std::vector<std::string>{"modal block", "modal over", "default block"}));
}

TEST_F(MainLoopTest, StopFromAnotherThreadEndsRun) {
    // Nothing orders the two threads, so stop() may come before run() is entered or while it is
    // running; run() has to return in both cases.
    std::thread stopper([&] {
        loop().post([&] { trace_.push_back("ran"); });
        loop().stop();
    });
    loop().run();
    stopper.join();
    EXPECT_TRUE(loop().isStopped());
}

}  // namespace
}  // namespace quarn::runtime
