/*
 * Drives the supervisor that keeps one extension process running for each connected domain. A fake
 * launcher records launch attempts, messages, and terminate and kill calls in an object shared
 * with the test, which also makes processes exit. Exits travel through the main loop, while delays
 * run on a manual clock, so a test advances the clock or runs the loop before it looks at the
 * outcome. The host tests add a claim function that decides whether this supervisor may launch at
 * all.
 */
#include "platform/fileprovider/extension_process_supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fake_extension_launcher.hpp"
#include "platform/fileprovider/extension_program.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;

// The supervisor on virtual time, delivering exits and timers to the main loop that the test runs: every
// step is deterministic.
class ExtensionProcessSupervisorTest : public quarn::testing::ManualClockTest {
  protected:
    ExtensionProcessSupervisorTest() {
        // The launcher is handed over for good, but it works on the records in launcher_, which
        // the test keeps to steer and inspect the processes. No claim function is given here, and
        // these tests expect launches at once.
        supervisor_ = std::make_shared<ExtensionProcessSupervisor>(
            std::make_unique<FakeExtensionLauncher>(launcher_), clock_.timers(), clock_.mainExecutor());
    }

    // Ends the domain's latest process and lets the supervisor see it.
    void crash(const std::string& domainId) {
        // exitLatest only queues the exit; the supervisor learns of it when the loop runs. The
        // assertion returns from this helper alone, not from the test that called it.
        ASSERT_TRUE(launcher_->exitLatest(domainId));
        clock_.runUntilIdle();
    }

    // The virtual seconds from now until the domain's next launch attempt (at most `limit`), or -1.
    int secondsUntilNextAttempt(int limit = 120) {
        // Counts attempts and not launches, so a start that fails ends the wait too. The clock
        // really moves on by the seconds returned. The default limit of 120 is twice the longest
        // delay of 60 s, so -1 means that no restart was coming.
        const auto before = launcher_->attempts();
        for (int second = 1; second <= limit; ++second) {
            clock_.advance(1s);
            if (launcher_->attempts() != before) {
                return second;
            }
        }
        return -1;
    }

    const std::shared_ptr<FakeExtensionProcesses> launcher_ = std::make_shared<FakeExtensionProcesses>();
    std::shared_ptr<ExtensionProcessSupervisor> supervisor_;
};

TEST(ExtensionRestartPolicyTest, DoublesFromTheFirstDelayUpToTheCap) {
    const ExtensionRestartPolicy policy;
    std::vector<long> delays;
    for (int failures = 1; failures <= 9; ++failures) {
        delays.push_back(
            std::chrono::duration_cast<std::chrono::seconds>(policy.delayAfter(failures)).count());
    }
    // The delay is 2^(failures - 1) seconds: the sixth failure gives 32, and the seventh would
    // give 64 but is held at 60.
    EXPECT_THAT(delays, ::testing::ElementsAre(1, 2, 4, 8, 16, 32, 60, 60, 60));
}

TEST_F(ExtensionProcessSupervisorTest, StartsOneProcessPerConnectedDomain) {
    supervisor_->domainConnected("quarn_a");
    // Connecting a domain twice must not start a second process.
    supervisor_->domainConnected("quarn_a");
    supervisor_->domainConnected("quarn_b");
    clock_.runUntilIdle();

    EXPECT_EQ(launcher_->launchesOf("quarn_a"), 1u);
    EXPECT_EQ(launcher_->launchesOf("quarn_b"), 1u);
    EXPECT_EQ(supervisor_->processOf("quarn_a"), launcher_->latestOf("quarn_a")->pid);
    EXPECT_FALSE(supervisor_->processOf("quarn_c").has_value());
}

TEST_F(ExtensionProcessSupervisorTest, AProcessThatKeepsEndingIsRestartedWithAGrowingDelayNeverInATightLoop) {
    supervisor_->domainConnected("quarn_a");
    std::vector<int> waits;
    // A restarted process is ended again at the same virtual moment, so it never runs long enough
    // to reset the delay. One first start and eight restarts make the nine launches checked below.
    for (int crashes = 0; crashes < 8; ++crashes) {
        crash("quarn_a");
        EXPECT_FALSE(supervisor_->processOf("quarn_a").has_value());
        EXPECT_TRUE(supervisor_->isRestartPending("quarn_a"));
        waits.push_back(secondsUntilNextAttempt());
    }

    EXPECT_THAT(waits, ::testing::ElementsAre(1, 2, 4, 8, 16, 32, 60, 60));
    EXPECT_EQ(launcher_->launchesOf("quarn_a"), 9u);
    EXPECT_TRUE(supervisor_->processOf("quarn_a").has_value());
}

// An extension that can never listen on its socket here says so by its status: starting it again would
// end the same way for ever. Any other failure is still tried again.
TEST_F(ExtensionProcessSupervisorTest, AnExtensionThatCanNeverListenIsNotStartedAgain) {
    supervisor_->domainConnected("quarn_a");
    // crash() passes no exit status, so the exit is given here and the loop is run by hand.
    ASSERT_TRUE(launcher_->exitLatest("quarn_a", ExtensionExit::exitedWith(kExtensionSocketUnusableStatus)));
    clock_.runUntilIdle();
    EXPECT_FALSE(supervisor_->isRestartPending("quarn_a"));
    EXPECT_EQ(secondsUntilNextAttempt(), -1);
    EXPECT_EQ(launcher_->launchesOf("quarn_a"), 1u);

    // Connected anew, it is tried once more.
    supervisor_->domainDisconnected("quarn_a");
    supervisor_->domainConnected("quarn_a");
    // The loop is not run in between: the launch happens within domainConnected.
    EXPECT_EQ(launcher_->launchesOf("quarn_a"), 2u);
}

TEST_F(ExtensionProcessSupervisorTest, AProcessThatRanLongEnoughStartsTheDelayAgain) {
    supervisor_->domainConnected("quarn_a");
    crash("quarn_a");
    EXPECT_EQ(secondsUntilNextAttempt(), 1);
    crash("quarn_a");
    EXPECT_EQ(secondsUntilNextAttempt(), 2);

    // Two failures are on record, so without this minute of running the next wait would be 4 s.
    // After it the count starts anew and the wait is 1 s.
    clock_.advance(60s);  // healthy for a minute
    crash("quarn_a");
    EXPECT_EQ(secondsUntilNextAttempt(), 1);
}

TEST_F(ExtensionProcessSupervisorTest, AProgramThatCannotBeStartedIsTriedAgainWithTheSameGrowingDelay) {
    // The attempt on connecting fails at once, and so do those after 1 s and 2 s more; the one 4 s
    // later, 7 s after connecting, succeeds.
    launcher_->failNextLaunches(3);
    supervisor_->domainConnected("quarn_a");
    EXPECT_EQ(launcher_->attempts(), 1u);
    EXPECT_TRUE(supervisor_->isRestartPending("quarn_a"));

    EXPECT_EQ(secondsUntilNextAttempt(), 1);
    EXPECT_EQ(secondsUntilNextAttempt(), 2);
    EXPECT_EQ(secondsUntilNextAttempt(), 4);
    EXPECT_EQ(launcher_->launchesOf("quarn_a"), 1u) << "the fourth attempt starts it";
    EXPECT_FALSE(supervisor_->isRestartPending("quarn_a"));
}

TEST_F(ExtensionProcessSupervisorTest, DisconnectingAsksTheProcessToEndAndStartsNoOther) {
    supervisor_->domainConnected("quarn_a");
    supervisor_->domainDisconnected("quarn_a");
    EXPECT_EQ(launcher_->latestOf("quarn_a")->terminateCalls, 1);

    // The exit that was asked for must not count as a crash, or a restart would follow after 1 s.
    crash("quarn_a");
    clock_.advance(10min);
    EXPECT_EQ(launcher_->attempts(), 1u);
    EXPECT_TRUE(launcher_->latestOf("quarn_a")->handleDestroyed);
    EXPECT_FALSE(supervisor_->processOf("quarn_a").has_value());
}

TEST_F(ExtensionProcessSupervisorTest, DisconnectingCancelsAPendingRestart) {
    supervisor_->domainConnected("quarn_a");
    crash("quarn_a");
    ASSERT_TRUE(supervisor_->isRestartPending("quarn_a"));

    supervisor_->domainDisconnected("quarn_a");
    // The restart was due after 1 s, so ten minutes would show a timer that had survived the
    // disconnection.
    clock_.advance(10min);

    EXPECT_EQ(launcher_->attempts(), 1u);
    EXPECT_FALSE(supervisor_->isRestartPending("quarn_a"));
}

TEST_F(ExtensionProcessSupervisorTest, AProcessThatDoesNotEndWhenAskedIsKilled) {
    supervisor_->domainConnected("quarn_a");
    supervisor_->domainDisconnected("quarn_a");

    // The process gets 5 s to end after being asked: at 4 s it is still left alone, and one second
    // later it is killed, once.
    clock_.advance(4s);
    EXPECT_EQ(launcher_->latestOf("quarn_a")->killCalls, 0);
    clock_.advance(1s);
    EXPECT_EQ(launcher_->latestOf("quarn_a")->killCalls, 1);

    // The kill call does not end the fake process, so its exit has to be delivered here before the
    // supervisor can drop it.
    crash("quarn_a");
    EXPECT_FALSE(supervisor_->processOf("quarn_a").has_value());
}

TEST_F(ExtensionProcessSupervisorTest, ConnectedAgainWhileEndingGetsANewProcessAsSoonAsTheOldOneEnded) {
    supervisor_->domainConnected("quarn_a");
    supervisor_->domainDisconnected("quarn_a");
    // The old process has been asked to end but still runs, so the new connection has to be
    // remembered until its exit arrives.
    supervisor_->domainConnected("quarn_a");
    EXPECT_EQ(launcher_->launchesOf("quarn_a"), 1u) << "never two processes on one socket";

    crash("quarn_a");
    EXPECT_EQ(launcher_->launchesOf("quarn_a"), 2u) << "without a delay";
    // Goes past the 5 s limit that was set for the old process; that timer must not hit its
    // successor.
    clock_.advance(10s);
    EXPECT_EQ(launcher_->latestOf("quarn_a")->killCalls, 0) << "the new process is not killed";
}

TEST_F(ExtensionProcessSupervisorTest, ShutdownEndsEveryProcessAndStartsNoneAfterwards) {
    supervisor_->domainConnected("quarn_a");
    supervisor_->domainConnected("quarn_b");
    // Leaves quarn_b waiting for a restart, so shutdown meets one running process and one pending
    // timer.
    crash("quarn_b");

    supervisor_->shutdown();
    supervisor_->domainConnected("quarn_c");
    clock_.advance(10min);

    // The two attempts are the first starts of quarn_a and quarn_b: neither the pending restart
    // nor the connection of quarn_c adds one.
    EXPECT_EQ(launcher_->attempts(), 2u);
    EXPECT_EQ(launcher_->latestOf("quarn_a")->terminateCalls, 1) << "asked before its handle waits for it";
    for (const auto& record : launcher_->records()) {
        EXPECT_TRUE(record.handleDestroyed) << record.domainId;
    }
}

TEST_F(ExtensionProcessSupervisorTest, SignalsReachOnlyTheDomainsRunningProcess) {
    supervisor_->domainConnected("quarn_a");
    supervisor_->domainConnected("quarn_b");
    EXPECT_TRUE(supervisor_->signalEnumerator("quarn_a", "NSFileProviderWorkingSetContainerItemIdentifier"));
    EXPECT_TRUE(supervisor_->signalEnumerator("quarn_a", "NSFileProviderRootContainerItemIdentifier"));
    // The result tells whether a running process was given the signal; a domain that was never
    // connected has none.
    EXPECT_FALSE(supervisor_->signalEnumerator("quarn_c", "NSFileProviderRootContainerItemIdentifier"));
    EXPECT_THAT(launcher_->latestOf("quarn_a")->messages,
                ::testing::ElementsAre("signalEnumerator NSFileProviderWorkingSetContainerItemIdentifier",
                                       "signalEnumerator NSFileProviderRootContainerItemIdentifier"));
    EXPECT_THAT(launcher_->latestOf("quarn_b")->messages, ::testing::IsEmpty());

    crash("quarn_a");
    EXPECT_FALSE(supervisor_->signalEnumerator("quarn_a", "NSFileProviderRootContainerItemIdentifier"))
        << "dropped while a restart waits";
    // The restart comes after 1 s, so latestOf now answers the new process. Its empty list shows
    // that the signal was dropped and not kept for later.
    clock_.advance(1s);
    EXPECT_THAT(launcher_->latestOf("quarn_a")->messages, ::testing::IsEmpty())
        << "the new process lists anyway";

    supervisor_->domainDisconnected("quarn_b");
    EXPECT_FALSE(supervisor_->signalEnumerator("quarn_b", "NSFileProviderRootContainerItemIdentifier"))
        << "nor to a process asked to end";
}

// A second copy of the application: another supervisor of this user starts the extensions.
class ExtensionHostTest : public ExtensionProcessSupervisorTest {
  protected:
    ExtensionHostTest() {
        // Replaces the supervisor that the base fixture built with one that has to win a claim
        // before it launches. The claim counts its calls, and can throw, refuse or grant, as the
        // test sets the flags.
        supervisor_ = std::make_shared<ExtensionProcessSupervisor>(
            std::make_unique<FakeExtensionLauncher>(launcher_), clock_.timers(), clock_.mainExecutor(),
            ExtensionRestartPolicy{}, [this] {
                ++claims_;
                if (claimFails_) {
                    throw std::runtime_error("no runtime folder");
                }
                return hostFree_.load();
            });
    }

    std::atomic<bool> hostFree_{false};
    std::atomic<bool> claimFails_{false};
    std::atomic<int> claims_{0};
};

TEST_F(ExtensionHostTest, StartsNothingWhileAnotherSupervisorHostsAndTakesOverWhenItGoes) {
    supervisor_->domainConnected("quarn_a");
    supervisor_->domainConnected("quarn_b");
    clock_.advance(30s);
    EXPECT_EQ(launcher_->attempts(), 0u);
    EXPECT_FALSE(supervisor_->isHost());
    EXPECT_FALSE(supervisor_->processOf("quarn_a").has_value());
    // Two connections ask once each, and 30 s at one question every 2 s adds 15. The two waiting
    // domains share one timer; with one each it would be 32.
    EXPECT_EQ(claims_.load(), 17) << "asked at each connection, then every 2 s";

    supervisor_->domainDisconnected("quarn_b");
    // The claim is granted from now on, but the supervisor notices only at its next question, at
    // most 2 s later.
    hostFree_ = true;
    clock_.advance(2s);
    EXPECT_TRUE(supervisor_->isHost());
    EXPECT_EQ(launcher_->launchesOf("quarn_a"), 1u);
    EXPECT_EQ(launcher_->launchesOf("quarn_b"), 0u) << "disconnected meanwhile";

    supervisor_->domainConnected("quarn_c");
    EXPECT_EQ(launcher_->launchesOf("quarn_c"), 1u) << "at once, once it hosts";
    // Remembers the count so that the restart below can show that a supervisor which hosts does
    // not claim again.
    const int claims = claims_.load();
    crash("quarn_a");
    clock_.advance(1s);
    EXPECT_EQ(launcher_->launchesOf("quarn_a"), 2u);
    EXPECT_EQ(claims_.load(), claims) << "never asked again";
}

TEST_F(ExtensionHostTest, AsksOnlyWhileADomainWaitsAndTakesAFailingClaimAsRefused) {
    claimFails_ = true;
    supervisor_->domainConnected("quarn_a");
    clock_.advance(4s);
    // One question on connecting, then one at 2 s and one at 4 s. The exception must not escape
    // from the supervisor, and the asking goes on after it.
    EXPECT_EQ(claims_.load(), 3);
    EXPECT_EQ(launcher_->attempts(), 0u);

    // With its last waiting domain gone, the supervisor has to stop its timer; a minute more would
    // otherwise add 30 questions.
    supervisor_->domainDisconnected("quarn_a");
    clock_.advance(1min);
    EXPECT_EQ(claims_.load(), 3) << "no domain waits";

    claimFails_ = false;
    hostFree_ = true;
    supervisor_->domainConnected("quarn_a");
    // No time passes here: a new connection asks at once and launches in the same call.
    EXPECT_EQ(launcher_->launchesOf("quarn_a"), 1u);
}

TEST_F(ExtensionProcessSupervisorTest, AnExitDeliveredAfterTheSupervisorWentIsHarmless) {
    supervisor_->domainConnected("quarn_a");
    ASSERT_TRUE(launcher_->exitLatest("quarn_a"));  // queued on the main loop, not yet seen
    supervisor_.reset();
    // A result above zero shows that the queued exit was in fact run after the supervisor was
    // destroyed, so its handler must cope with the supervisor being gone.
    EXPECT_GT(clock_.runUntilIdle(), 0u);
}

}  // namespace
}  // namespace quarn::platform
