/*
 * Asks the same checker from the main thread, from strands and from a separate thread, and
 * compares the answers. NDEBUG decides which tests are built: without it they expect real answers
 * and an abort off the sequence, with it they expect every caller to be accepted.
 */
#include "runtime/sequence_checker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/manual_clock_fixture.hpp"

namespace quarn::runtime {
namespace {

using testing::ManualClockTest;

class SequenceCheckerTest : public ManualClockTest {
  protected:
    // The checker's answer on a thread of its own, neither the main thread nor a strand.
    static bool validOnAnotherThread(const SequenceChecker& checker) {
        bool valid = true;
        // The join comes before the read, so a plain bool is enough here.
        std::thread([&] { valid = checker.calledOnValidSequence(); }).join();
        return valid;
    }

    // The checker's answer inside a job of `strand`.
    bool validOnStrand(const SequenceChecker& checker, const Strand& strand) {
        // -1 stands for no answer yet. The job writes 0 or 1 from a pool thread, and the wait
        // below ends on either.
        std::atomic<int> answer{-1};
        asio::post(strand, [&] { answer = checker.calledOnValidSequence() ? 1 : 0; });
        EXPECT_TRUE(clock_.runUntil([&] { return answer.load() >= 0; }));
        return answer.load() == 1;
    }
};

#ifndef NDEBUG

TEST_F(SequenceCheckerTest, TellsWhetherTheCallerRunsOnTheBoundSequence) {
    const auto strand = clock_.pool().makeStrand();
    const auto otherStrand = clock_.pool().makeStrand();
    const auto mainThread = SequenceChecker::mainThread(clock_.loop());
    const auto onStrand = SequenceChecker::onStrand(strand);

    EXPECT_TRUE(mainThread.calledOnValidSequence()) << "the test's thread runs the loop";
    EXPECT_FALSE(validOnAnotherThread(mainThread));
    EXPECT_FALSE(validOnStrand(mainThread, strand));

    EXPECT_TRUE(validOnStrand(onStrand, strand));
    EXPECT_FALSE(validOnStrand(onStrand, otherStrand));
    EXPECT_FALSE(onStrand.calledOnValidSequence()) << "the main thread";
    EXPECT_FALSE(validOnAnotherThread(onStrand));
}

TEST_F(SequenceCheckerTest, CheckOffTheSequenceAbortsNamingThePlace) {
    // The pool has threads running, so the death test is run in a freshly executed process instead
    // of a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto mainThread = SequenceChecker::mainThread(clock_.loop());
    mainThread.check();  // on the main thread: nothing happens
    // The thread is created inside the statement, so the abort ends only the child process and the
    // test goes on to match its message.
    EXPECT_DEATH(std::thread([&] { mainThread.check(); }).join(),
                 "sequence_checker_test.cpp:[0-9]+: .*state of the main thread touched off its sequence");
}

#else

TEST_F(SequenceCheckerTest, ReleaseBuildsCheckNothing) {
    const auto mainThread = SequenceChecker::mainThread(clock_.loop());
    EXPECT_TRUE(validOnAnotherThread(mainThread));
    // The same call from a foreign thread that aborts in a debug build has to return normally
    // here.
    std::thread([&] { mainThread.check(); }).join();
}

#endif

}  // namespace
}  // namespace quarn::runtime
