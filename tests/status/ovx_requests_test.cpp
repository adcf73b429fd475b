#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/identity_app/ovx_keychain_repository.hpp"
#include "common/identity_app/shared_container_defaults.hpp"
#include "common/sync/sync_failure_kind.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "core/quarn_app_controller.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "runtime/main_loop.hpp"
#include "status/completion_guard.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using platform::FileProviderOperation;

const platform::FileProviderDomain kRequestsDomain{"quarn_c1", "A"};

// Ends as soon as it runs; it exists to give a test a non-empty task handle.
asio::awaitable<void> nothingToDo() {
    co_return;
}

// The identity app's requests on a controller that is not started: the File Provider stand-in holds domain
// A, the keychain names its console as the current one, and the sync log holds what the test writes.
class OvxRequestsTest : public testing::AppHarness {
  protected:
    // The controller is built by its member initializer before this body runs, so the domain and
    // the credential appear after it exists. The domain quarn_c1 belongs to console c1, and the
    // second argument of the write names that credential as the current one.
    OvxRequestsTest() {
        addDomain(kRequestsDomain);
        common::OrvexConsoleCredential credential;
        credential.consoleID = "c1";
        credential.token = "t";
        credential.identifier = "id-c1";
        credential.quarnFeature = true;
        common::OVXKeychainRepository(environment_).write({credential}, "id-c1");
    }

    // A failed upload of `item` in domain A; its id.
    std::string failure(const std::string& item, const std::string& errorCode) {
        // An entry has to be begun before it can fail, and value() throws if the log gave no id,
        // so a broken setup stops the test here.
        const auto id = controller_->syncLog->beginEntry(common::NewSyncLogEntry{
            kRequestsDomain.identifier, "c1", common::SyncOperation::upload, item, item});
        controller_->syncLog->failEntry(id.value(), common::SyncFailureKind::upload, errorCode, "failed");
        return *id;
    }

    // The ids of domain A's current failures.
    std::vector<std::string> listedFailures() {
        // The window covers the 24 hours up to now on the test's wall clock, and the filter leaves
        // out the failures of other domains.
        const auto now = environment_.wallClock.now();
        std::vector<std::string> ids;
        for (const auto& failure : controller_->syncLog->currentFailures(
                 now - 24h, {kRequestsDomain.identifier}, {}, std::nullopt, now)) {
            ids.push_back(failure.id);
        }
        return ids;
    }

    // Waits for the request's task (when it started one), then for the tasks that it started in turn.
    void finish(const runtime::TaskHandle& task) {
        // An empty handle is accepted, since a malformed retry or dismissal starts no task. The
        // rounds below run in either case.
        if (task) {
            runOnMain(task.finished());
        }
        for (int round = 0; round < 5; ++round) {
            clock_.runUntilIdle();
        }
    }

    // Taking the calls empties the record, so a second read returns just what was opened since.
    // The domains folder is cut out of each path, which leaves "open A" whatever temporary
    // directory the test uses.
    std::vector<std::string> opened() {
        std::vector<std::string> result;
        for (auto call : workspace_->takeCalls()) {
            const auto prefix = environment_.folders.domainsDir().string() + "/";
            if (const auto at = call.find(prefix); at != std::string::npos) {
                call.erase(at, prefix.size());
            }
            result.push_back(call);
        }
        return result;
    }

    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());
};

TEST_F(OvxRequestsTest, AMalformedFailureIdIsWarnedAboutAsReceivedAndOnlyARevealStillActs) {
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Only hexadecimal groups of 8-4-4-4-12 joined by hyphens count as an id. The texts break that
    // one way at a time: empty, braces, no hyphens, spaces around it, a letter g, one digit short,
    // a plus sign, one digit too many, a prefix, and a very long tail. The one with %s%n{} must
    // reach the log unchanged and not be taken as a format.
    const std::string texts[] = {
        "",
        "{" + uuid + "}",
        "0f8fad5bd9cb469fa16570867728950e",
        " " + uuid + " ",
        "0f8fad5b-d9cb-469f-a165-70867728950g",
        "0f8fad5b-d9cb-469f-a165-70867728950",
        "0f8fad5b+d9cb-469f-a165-70867728950e",
        uuid + "0",
        "%s%n{} " + uuid,
        uuid + std::string(400, 'f'),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const std::string reveal = "OVX requested reveal of malformed sync failure id " + text;
        const std::string retry = "OVX requested retry of malformed sync failure id " + text;
        const std::string dismissal = "OVX requested dismissal of malformed sync failure id " + text;
        // Each message is counted before and after because the texts contain one another: the
        // message for the empty text is the beginning of the messages for all the others.
        const int reveals = logCount(reveal);
        const int retries = logCount(retry);
        const int dismissals = logCount(dismissal);

        finish(controller_->handleRevealSyncFailureRequest(text));
        EXPECT_EQ(logCount(reveal), reveals + 1);
        EXPECT_EQ(opened(), std::vector<std::string>{"open A"}) << "the root folder opens";

        EXPECT_FALSE(controller_->handleRetrySyncFailureRequest(text)) << "no task";
        EXPECT_FALSE(controller_->handleDismissSyncFailureRequest(text)) << "no task";
        // Drains the loop, so that a folder opened by mistake would show up in the check on
        // opened() below.
        finish({});
        EXPECT_EQ(logCount(retry), retries + 1);
        EXPECT_EQ(logCount(dismissal), dismissals + 1);
        EXPECT_TRUE(opened().empty());
    }
    EXPECT_EQ(logCount("OVX requested: Open root folder"), 0) << "a malformed reveal is no open-root request";
}

TEST_F(OvxRequestsTest, ARevealOpensTheFailuresFolderAndDismissesItsRowARetryKeepsIt) {
    const auto revealed = failure("Documents/a.txt", "insufficientQuota");
    const auto retried = failure("Documents/b.txt", "insufficientQuota");
    ASSERT_EQ(listedFailures().size(), 2u);

    // The request's id is put in upper case to show that the lookup does not depend on the case of
    // its letters. The cast to unsigned char is needed because toupper is undefined for negative
    // values.
    std::string upper = revealed;
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    finish(controller_->handleRevealSyncFailureRequest(upper));
    EXPECT_EQ(opened(), std::vector<std::string>{"open A"})
        << "the item has no user-visible path: its domain's root";
    EXPECT_EQ(listedFailures(), std::vector<std::string>{retried});

    const auto manager = fileProvider_.managerForDomain(kRequestsDomain);
    // Clears earlier calls so that the two found below belong to this retry: one signal for each
    // of the error codes -1004 and -1003 in the log line.
    manager->clearCalls();
    finish(controller_->handleRetrySyncFailureRequest(retried));
    EXPECT_EQ(manager->callsNamed("signalErrorResolved").size(), 2u);
    EXPECT_EQ(logCount("Retry: resolved [-1004, -1003] + signalled working set for quarn_c1"), 1);
    EXPECT_EQ(listedFailures(), std::vector<std::string>{retried}) << "a retry keeps the row";

    // Makes the next signal fail. The row has to survive that as well, since it is the user's way
    // to try again.
    fileProvider_.faults().failNext(
        FileProviderOperation::signalErrorResolved,
        platform::makeFileProviderError(platform::FileProviderErrorCode::serverUnreachable, "unreachable"));
    finish(controller_->handleRetrySyncFailureRequest(retried));
    EXPECT_EQ(listedFailures(), std::vector<std::string>{retried}) << "a failed retry keeps the row too";
    EXPECT_TRUE(opened().empty());
}

// An unknown id is well formed, so it passes the check on its shape and fails at the lookup. A
// reveal then falls back to the domain of the current console, while a retry has no item to signal
// and stops at a log line.
TEST_F(OvxRequestsTest, ARevealOfAnIdTheSyncLogDoesNotKnowOpensTheCurrentDomain) {
    finish(controller_->handleRevealSyncFailureRequest("0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_EQ(logCount("Reveal: no domain for sync failure (domainId=nil), opening current domain"), 1);
    EXPECT_EQ(logCount("Matched current OVX console to domain: quarn_c1"), 1);
    EXPECT_EQ(opened(), std::vector<std::string>{"open A"});
    finish(controller_->handleRetrySyncFailureRequest("0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_EQ(logCount("Retry: sync failure entry not found, nothing to signal"), 1);
}

TEST_F(OvxRequestsTest, RevealAndDismissPollOnceOnlyWhilePollingRuns) {
    struct Case {
        const char* name;
        bool reveal;
        bool polling;
        int polls;
    };
    const Case cases[] = {
        {"reveal while polling", true, true, 1},
        {"reveal without polling", true, false, 0},
        {"dismiss while polling", false, true, 1},
        {"dismiss without polling", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = failure("Documents/x.txt", "serverUnreachable");
        // A set handle stands for running polling and an empty one for none.
        controller_->syncingCountPollingTask =
            c.polling ? runtime::spawn(clock_.mainExecutor(), nothingToDo()) : runtime::TaskHandle();
        // The generation carries over from case to case because the controller is shared, so the
        // polls are counted as a difference.
        const auto generation = controller_->syncPollGeneration;
        finish(c.reveal ? controller_->handleRevealSyncFailureRequest(id)
                        : controller_->handleDismissSyncFailureRequest(id));
        EXPECT_TRUE(listedFailures().empty());
        EXPECT_EQ(controller_->syncPollGeneration - generation, c.polls);
        opened();
    }
}

// The request is logged during the call itself, while the folder is opened by the task. Dropping
// the last reference in between proves that the task took what it needs with it, as the folder
// still opens with the controller gone.
TEST_F(OvxRequestsTest, OpenRootFolderLogsAndOpensWithoutHoldingTheController) {
    const auto task = controller_->handleOpenRootFolderRequest();
    EXPECT_EQ(logCount("OVX requested: Open root folder"), 1);
    const std::weak_ptr<QuarnAppController> weak = controller_;
    controller_.reset();
    EXPECT_TRUE(weak.expired()) << "the task holds no reference to the controller";
    finish(task);
    EXPECT_EQ(opened(), std::vector<std::string>{"open A"});
}

TEST_F(OvxRequestsTest, ACredentialsChangeResetsCooldownsAtOnceThenReconcilesBeforeItConnects) {
    const auto later = clock_.timers().now() + 1h;
    // Plants a cooldown that ends an hour ahead, with one key already posted. The reset must end
    // the cooldown and keep the key.
    controller_->quotaBanners[common::OVXEventId::storageQuotaFull]["c1"] = {{"k"}, later};
    // Holding back the domain list stops the task at its reconciling step, which makes it visible
    // that connecting has not begun.
    fileProvider_.faults().stallNext(FileProviderOperation::getDomains);

    const auto task = controller_->handleCredentialsChanged();
    EXPECT_EQ(logCount("OVX credentials changed, reconnecting..."), 1);
    // Nothing has run the loop since the request, so whatever has changed by here was done inside
    // the call.
    const auto& state = controller_->quotaBanners[common::OVXEventId::storageQuotaFull]["c1"];
    EXPECT_LT(state.cooldownEnd, clock_.timers().now()) << "reset before the task runs";
    EXPECT_EQ(state.postedKeys, std::set<std::string>{"k"});
    EXPECT_EQ(controller_->activeDomainId, kRequestsDomain.identifier) << "refreshed before the task runs";

    ASSERT_TRUE(clock_.runUntil(
        [&] { return fileProvider_.faults().stalledCount(FileProviderOperation::getDomains) == 1; }));
    EXPECT_EQ(controller_->connectionState, ConnectionState::initializing())
        << "no connection pass before the removals";
    fileProvider_.faults().release(FileProviderOperation::getDomains);
    // The pass waits on timers as well as on real work. Each step lets work go on for up to 50 ms
    // and then moves the test's clock by 500 ms, so a pass that hangs ends the loop after 25 s of
    // test time.
    for (int step = 0; step < 50 && !task.isFinished(); ++step) {
        clock_.runUntil([&] { return task.isFinished(); }, 50ms);
        clock_.advance(500ms);
    }
    ASSERT_TRUE(task.isFinished());
    EXPECT_NE(controller_->connectionState, ConnectionState::initializing()) << "the pass ran";
}

TEST_F(OvxRequestsTest, TheOnDemandSyncSwitchIsStoredBeforeTheConnectionPassThatReadsIt) {
    common::SharedContainerDefaults defaults(environment_);
    // Starts from true so that the stored false can only come from the request.
    defaults.setOnDemandSyncUserEnabled(true);
    controller_->quarnService = service_;

    controller_->handleSetOnDemandSyncRequest(false);
    // The line break in the expected text pins the end of the line, so nothing may follow the
    // value.
    EXPECT_EQ(logCount("OVX requested: On-demand sync user switch → false\n"), 1);
    EXPECT_FALSE(defaults.onDemandSyncUserEnabled()) << "stored before any task runs";
    EXPECT_EQ(controller_->connectionState, ConnectionState::initializing()) << "no pass yet";

    // This request returns no task to wait for, so leaving the initializing state is the sign that
    // the pass has run.
    for (int step = 0; step < 50 && controller_->connectionState == ConnectionState::initializing(); ++step) {
        clock_.runUntil([&] { return controller_->connectionState != ConnectionState::initializing(); },
                        50ms);
        clock_.advance(500ms);
    }
    EXPECT_NE(controller_->connectionState, ConnectionState::initializing()) << "the pass ran";
    EXPECT_FALSE(defaults.onDemandSyncUserEnabled());
}

// Adds a completion that counts its calls. The count belongs to the fixture and runs on through a
// test, so later checks expect totals.
class ShutdownCompletionTest : public OvxRequestsTest {
  protected:
    std::function<void()> counting() {
        return [this] { ++completions_; };
    }
    int completions_ = 0;
};

TEST_F(ShutdownCompletionTest, TheCompletionIsCalledOnceAfterThePreparationOrAtOnceWithoutAController) {
    // The check inside the completion runs at the moment of the call, which proves the order: the
    // preparation has already logged its last line by then.
    const auto alive = controller_->handlePrepareForShutdownRequest([this] {
        ++completions_;
        EXPECT_EQ(logCount("Ready for shutdown"), 1) << "called after the preparation";
    });
    finish(alive);
    EXPECT_EQ(completions_, 1);

    const auto gone = controller_->handlePrepareForShutdownRequest(counting());
    // The controller goes before the queued task has run. The completion must still be called, or
    // the caller would wait forever, so the total rises from 1 to 2 with no second line in the
    // log.
    controller_.reset();
    finish(gone);
    EXPECT_EQ(completions_, 2);
    EXPECT_EQ(logCount("Ready for shutdown"), 1) << "nothing prepared without the controller";
}

// With the domain list held back, ten seconds on the clock do not bring the completion. It comes
// after the release, within 40 steps of 500 ms, and once.
TEST_F(ShutdownCompletionTest, AStalledPreparationCompletesOnceItsWaitEnds) {
    fileProvider_.faults().stallNext(FileProviderOperation::getDomains);
    const auto task = controller_->handlePrepareForShutdownRequest(counting());
    ASSERT_TRUE(clock_.runUntil(
        [&] { return fileProvider_.faults().stalledCount(FileProviderOperation::getDomains) == 1; }));
    clock_.advance(10s);
    EXPECT_EQ(completions_, 0);
    fileProvider_.faults().release(FileProviderOperation::getDomains);
    for (int step = 0; step < 40 && !task.isFinished(); ++step) {
        clock_.runUntil([&] { return task.isFinished(); }, 50ms);
        clock_.advance(500ms);
    }
    EXPECT_TRUE(task.isFinished());
    EXPECT_EQ(completions_, 1);
}

// The guard behind the completion: one call on every way out of the coroutine that holds it.
TEST(CompletionGuardTest, CallsTheCompletionOnceOnEveryWayOut) {
    int calls = 0;
    // The guard is passed by value, so it lives in the coroutine's frame and is destroyed with it.
    // In the failing case call() is not reached and the destructor makes the call; in the other,
    // the second call() and the destructor must add nothing.
    const auto body = [](CompletionGuard guard, bool fail) -> asio::awaitable<void> {
        if (fail) {
            throw std::runtime_error("preparation failed");
        }
        guard.call();
        guard.call();
        co_return;
    };
    testing::ManualClock clock;
    runtime::spawn(clock.mainExecutor(), body(CompletionGuard([&] { ++calls; }), false));
    clock.runUntilIdle();
    EXPECT_EQ(calls, 1) << "called at the end, once";

    runtime::spawn(clock.mainExecutor(), body(CompletionGuard([&] { ++calls; }), true));
    clock.runUntilIdle();
    EXPECT_EQ(calls, 2) << "called when the body throws";

    {
        // This loop is never run, so the body does not start. Destroying the loop drops the frame,
        // and the guard inside it makes the call, which takes the count from 2 to 3.
        runtime::MainLoop loop(clock.timers());
        runtime::spawn(runtime::MainExecutor(loop), body(CompletionGuard([&] { ++calls; }), false));
        EXPECT_EQ(calls, 2);
    }
    EXPECT_EQ(calls, 3) << "called when the frame is dropped before it ran";

    // The guard named taken makes the call when its own scope closes, which takes the count to 4.
    // The counter is declared before the guards because their closures refer to it until they are
    // gone.
    CompletionGuard moved([&] { ++calls; });
    { const CompletionGuard taken(std::move(moved)); }
    EXPECT_EQ(calls, 4) << "the guard moved from calls nothing";
}

}  // namespace
}  // namespace quarn
