/*
 * Checks how the controller reacts when a locked file is opened and when a folder listing starts
 * or ends, and how the wait for a stable domain finishes. A loading report posts a banner and
 * cancels the console's waiting clear task; a report that loading is over starts such a task,
 * which waits for the domains to settle and then clears the banner. The wait takes whichever comes
 * first of the system's answer, the deadline and a cancellation. The clock is moved by hand,
 * except in the last test, which races those parties on real threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log/quarn_log.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "runtime/task.hpp"
#include "status/one_shot_resume.hpp"
#include "status/stabilization_wait.hpp"
#include "status_fixture.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using platform::FileProviderOperation;

const platform::FileProviderDomain kHooksDomain{"quarn_hooks-c1", "Hooks"};
// Registered under the same console as the first domain in the deadline test, so that one clear
// task has two domains to wait for.
const platform::FileProviderDomain kHooksSecondDomain{"quarn_hooks-c1-b", "Hooks B"};
const std::string kHooksConsole = "hooks-c1";

class ExtensionHooksTest : public testing::StatusFixture {
  protected:
    ExtensionHooksTest() {
        controller_->openLockedQuarnAlert = [this](const std::string& name) { alerts_.push_back(name); };
        addDomain(kHooksDomain);
        common::QuarnLog::registerConsole(kHooksConsole, kHooksDomain.identifier);
        // Called for its side effect: it takes the banners recorded so far, so a test sees only
        // its own.
        newBanners();
    }

    // Runs the work that is ready without moving time. A clear task whose wait is not stalled has
    // therefore finished on return, which is why the log lines say "after 0 s".
    void report(bool loading) {
        controller_->postFolderLoading(kHooksConsole, loading);
        clock_.runUntilIdle();
    }

    platform::FileProviderFaults& faults() { return fileProvider_.faults(); }

    std::vector<std::string> alerts_;
    const std::string post_ = "post sync.folder.loading " + kHooksConsole;
    const std::string clear_ = "clear sync.folder.loading " + kHooksConsole;
};

// The gate opens only when more than 2 s have passed since the last request that counted, and a
// dropped request does not restart it. Here a passes at 0 s, b at 1 s and c at 2 s are dropped,
// and d passes at 3 s; had c counted, d would come only 1 s later and be dropped as well.
TEST_F(ExtensionHooksTest, TheLockedQuarnAlertOpensAtMostOncePerTwoSecondsOfMonotonicTime) {
    controller_->handleLockedQuarnOpen("a.qrn");
    pass(1s);
    controller_->handleLockedQuarnOpen("b.qrn");
    pass(1s);
    controller_->handleLockedQuarnOpen("c.qrn");
    EXPECT_EQ(alerts_, std::vector<std::string>{"a.qrn"}) << "1 s and exactly 2.0 s later: dropped";
    pass(1s);
    controller_->handleLockedQuarnOpen("d.qrn");
    EXPECT_EQ(alerts_, (std::vector<std::string>{"a.qrn", "d.qrn"})) << "3 s after the first";

    // The clock-skew flow asks the user to set a fast clock right: the wall clock goes back an hour.
    clock_.wallClock().advance(-1h);
    // Three seconds of steady time pass after the wall clock went back an hour. A gate measured by
    // the wall clock would see a negative interval and stay shut.
    clock_.advance(3s);
    controller_->handleLockedQuarnOpen("e.qrn");
    EXPECT_EQ(alerts_.back(), "e.qrn") << "a wall clock set back suppresses nothing";

    // With no closure set the request shows nothing but still starts the 2 s. The request for f
    // follows at the same instant and is dropped, so alerts_ stays at a, d and e.
    controller_->openLockedQuarnAlert = nullptr;
    pass(3s);
    controller_->handleLockedQuarnOpen("unseen.qrn");
    controller_->openLockedQuarnAlert = [this](const std::string& name) { alerts_.push_back(name); };
    controller_->handleLockedQuarnOpen("f.qrn");
    EXPECT_EQ(alerts_.size(), 3u) << "a request without the delegate's closure still counts";
}

TEST_F(ExtensionHooksTest, TheBannerIsPostedForEveryLoadingReportAndClearedOnceTheDomainsAreStable) {
    report(true);
    report(true);
    EXPECT_EQ(newBanners(), (std::vector<std::string>{post_, post_}));
    const auto posted = lastPost("sync.folder.loading");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->info["type"], 0);
    EXPECT_EQ(posted->title(), "Loading Files");
    EXPECT_EQ(posted->info["message"], "Finder is listing all files. Sync runs slower until it finishes.");
    EXPECT_EQ(posted->info["actions"], nlohmann::json::array());

    report(false);
    EXPECT_EQ(newBanners(), std::vector<std::string>{clear_});
    EXPECT_EQ(logCount("[hooks-c1] Folder listing: domain stable after 0 s — clearing OVX banner"), 1)
        << logText();
    // A finished clear task leaves no entry behind in the map.
    EXPECT_TRUE(controller_->folderLoadingClearTasks.empty());
}

TEST_F(ExtensionHooksTest, ALoadingReportWhileTheClearTaskWaitsCancelsItAndTheBannerStays) {
    // Holds back the system's answer, so the clear task is still waiting when the next loading
    // report arrives.
    faults().stallNext(FileProviderOperation::waitForStabilization);
    report(true);
    report(false);
    ASSERT_EQ(faults().stalledCount(FileProviderOperation::waitForStabilization), 1u);
    clock_.advance(5s);
    report(true);
    clock_.runUntilIdle();
    EXPECT_EQ(logCount("Folder listing: stabilisation wait given up after 5 s — a new listing began"), 1);
    EXPECT_EQ(newBanners(), (std::vector<std::string>{post_, post_})) << "no clear";
    EXPECT_TRUE(controller_->folderLoadingClearTasks.empty());
    EXPECT_EQ(faults().stalledCount(FileProviderOperation::waitForStabilization), 0u)
        << "the system's wait ends with the clear task";
    // A cancelled wait is not a failure of the system and must not be logged as one.
    EXPECT_EQ(logCount("waitForStabilization failed"), 0);
}

TEST_F(ExtensionHooksTest, OfTwoReportsThatTheListingIsOverOnlyTheSecondClears) {
    // Stalls two waits, because both reports start one.
    faults().stallNext(FileProviderOperation::waitForStabilization, 2);
    report(false);
    // Copies the handle, since the second report replaces the entry in the map.
    const auto first = controller_->folderLoadingClearTasks.at(kHooksConsole);
    report(false);
    // The second report cancels the first task and runs it to its end. If it lived on, the release
    // below would clear the banner twice.
    EXPECT_TRUE(first.isFinished());
    EXPECT_NE(controller_->folderLoadingClearTasks.at(kHooksConsole), first);
    faults().release(FileProviderOperation::waitForStabilization);
    clock_.runUntilIdle();
    EXPECT_EQ(newBanners(), std::vector<std::string>{clear_});
    EXPECT_EQ(logCount("Folder listing: domain stable after 0 s — clearing OVX banner"), 1);
}

TEST_F(ExtensionHooksTest, DomainsThatNeverSettleShareOneDeadline1800SecondsAfterTheStart) {
    addDomain(kHooksSecondDomain);
    common::QuarnLog::registerConsole(kHooksConsole, kHooksSecondDomain.identifier);
    faults().stallNext(FileProviderOperation::waitForStabilization, 2);
    report(false);
    // One second short of the cap, so nothing may be cleared yet. The next second brings both log
    // lines; with a deadline per domain, the second would wait on until 3600 s.
    clock_.advance(1799s);
    EXPECT_TRUE(newBanners().empty());
    clock_.advance(1s);
    clock_.runUntilIdle();
    EXPECT_EQ(newBanners(), std::vector<std::string>{clear_});
    EXPECT_EQ(logCount("Folder listing: domain not stable after 1800 s, cap reached — clearing OVX banner"),
              2)
        << "the second domain's wait ends at the same deadline, at once";
    EXPECT_EQ(faults().stalledCount(FileProviderOperation::waitForStabilization), 0u);
}

TEST_F(ExtensionHooksTest, FailuresOfTheSystemClearTheBanner) {
    // A fault armed with failNext is used up by one call, so the later reports in this test meet
    // only their own fault.
    faults().failNext(FileProviderOperation::waitForStabilization,
                      platform::makeFileProviderError(platform::FileProviderErrorCode::serverUnreachable,
                                                      "the server is unreachable"));
    report(false);
    EXPECT_EQ(logCount("waitForStabilization failed: the server is unreachable"), 1);
    EXPECT_EQ(logCount("Folder listing: domain not stable after 0 s, cap reached — clearing OVX banner"), 1);
    EXPECT_EQ(newBanners(), std::vector<std::string>{clear_});

    faults().failNext(FileProviderOperation::getDomains,
                      platform::makeFileProviderError(platform::FileProviderErrorCode::serverUnreachable));
    report(false);
    EXPECT_EQ(newBanners(), std::vector<std::string>{clear_}) << "the listing failed: cleared at once";

    faults().withholdManager(kHooksDomain.identifier);
    report(false);
    EXPECT_EQ(newBanners(), std::vector<std::string>{clear_}) << "no manager: cleared at once";
    // The one match is the line from the first report above.
    EXPECT_EQ(logCount("Folder listing: "), 1) << "neither logs a line";
}

TEST_F(ExtensionHooksTest, TheClearTaskHoldsTheControllerWeaklyAndAControllerGoneClearsNothing) {
    faults().stallNext(FileProviderOperation::waitForStabilization);
    report(false);
    // Copied out first, because the map holding it belongs to the controller that is about to go.
    const auto task = controller_->folderLoadingClearTasks.at(kHooksConsole);
    const std::weak_ptr<QuarnAppController> weak = controller_;
    // Expiry right after the reset proves that the waiting task holds no strong reference. One
    // that did would keep the controller alive for as long as the wait lasts.
    controller_.reset();
    EXPECT_TRUE(weak.expired());
    faults().release(FileProviderOperation::waitForStabilization);
    clock_.runUntilIdle();
    EXPECT_TRUE(newBanners().empty());
}

class StabilizationWaitTest : public testing::StatusFixture {
  protected:
    StabilizationWaitTest() { addDomain(kHooksDomain); }

    // Starts the wait in a task; the answer lands in `answer_`.
    runtime::TaskHandle start(runtime::SteadyTime until) {
        // The lambda captures nothing and takes its inputs as parameters. Parameters live in the
        // coroutine's frame, while captures would live in the lambda object, which is gone once
        // start() returns.
        const auto body = [](std::shared_ptr<platform::FileProviderManager> manager,
                             runtime::SteadyTime deadline,
                             std::optional<bool>* out) -> asio::awaitable<void> {
            *out = co_await waitForStabilization(std::move(manager), deadline);
        };
        return runtime::spawn(clock_.mainExecutor(),
                              body(fileProvider_.managerForDomain(kHooksDomain), until, &answer_));
    }

    // Empty until the wait has ended, then true for a stable domain and false for a deadline or a
    // cancellation.
    std::optional<bool> answer_;
};

TEST_F(StabilizationWaitTest, ACancellationOrAPastDeadlineAnswersFalseAtOnceWhateverTheSystemDoes) {
    struct Case {
        const char* name;
        bool cancelBeforeStart;
        bool cancelWhileWaiting;
        runtime::Duration deadlineFromNow;
    };
    const Case cases[] = {
        {"cancelled before the continuation is installed", true, false, 1h},
        {"cancelled while waiting", false, true, 1h},
        {"deadline already past", false, false, -1s},
        {"deadline now", false, false, 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer_.reset();
        // The system is kept silent in each case, so a false can only come from the cancellation
        // or the deadline.
        fileProvider_.faults().stallNext(FileProviderOperation::waitForStabilization);
        const auto task = start(clock_.timers().now() + c.deadlineFromNow);
        if (c.cancelBeforeStart) {
            task.cancel();
        }
        clock_.runUntilIdle();
        // EXPECT_FALSE on the optional means that there is no answer yet, while the comparison
        // with false further down needs an answer that is present and false.
        if (c.cancelWhileWaiting) {
            EXPECT_FALSE(answer_);
            task.cancel();
            clock_.runUntilIdle();
        }
        EXPECT_EQ(answer_, false);
        EXPECT_EQ(fileProvider_.faults().stalledCount(FileProviderOperation::waitForStabilization), 0u);
    }
    EXPECT_EQ(clock_.timers().pendingCount(), 0u) << "no timeout is left behind";
    EXPECT_EQ(logCount("waitForStabilization failed"), 0);

    // With nothing stalled the system answers first, and the timeout an hour ahead has to go with
    // it.
    start(clock_.timers().now() + 1h);
    clock_.runUntilIdle();
    EXPECT_EQ(answer_, true) << "the system's answer";
    EXPECT_EQ(clock_.timers().pendingCount(), 0u);
}

// A continuation that counts its resumptions.
struct CountingContinuation {
    // Shared, so the copy given to the resumer and the one kept by the test count in the same
    // place.
    std::shared_ptr<std::atomic<int>> resumes;
    std::shared_ptr<std::atomic<int>> value;
    void resume(bool answer) const {
        // The answer is stored before the count goes up, so a thread that sees the count also sees
        // the answer.
        value->store(answer ? 1 : 0);
        resumes->fetch_add(1);
    }
};

TEST(OneShotResumeTest, ThreePartiesRacingOnRealThreadsResumeTheWaitExactlyOnceWithTheFirstAnswer) {
    // The interleaving cannot be chosen, so the race is repeated with a fresh resumer each time.
    for (int round = 0; round < 200; ++round) {
        BasicOneShotResume<CountingContinuation> resumer;
        // The value starts at -1, apart from the 0 and 1 that an answer stores.
        CountingContinuation continuation{std::make_shared<std::atomic<int>>(0),
                                          std::make_shared<std::atomic<int>>(-1)};
        std::atomic<bool> go{false};
        // The action is copied into the thread, because the parameter ends when party returns; go
        // is taken by reference and outlives the joins.
        const auto party = [&](auto action) {
            return std::thread([&go, action] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                action();
            });
        };
        // Installing takes part in the race, so an answer may arrive before there is a
        // continuation. It must then be kept and delivered on installation, or the count would
        // stay at 0.
        std::thread installer = party([&] { resumer.install(continuation); });
        std::thread system = party([&] { resumer.resume(true); });
        std::thread timeout = party([&] { resumer.resume(false); });
        std::thread cancel = party([&] { resumer.resume(false); });
        go = true;
        for (auto* thread : {&installer, &system, &timeout, &cancel}) {
            thread->join();
        }
        ASSERT_EQ(continuation.resumes->load(), 1) << "round " << round;
        // Either answer may win, but the continuation must have received the one that the resumer
        // kept.
        ASSERT_EQ(continuation.value->load(), *resumer.result() ? 1 : 0) << "round " << round;
    }
}

}  // namespace
}  // namespace quarn
