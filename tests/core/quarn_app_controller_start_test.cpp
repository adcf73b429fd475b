/*
 * Checks what start() sets up, what it leaves undone when the client library fails, and how the
 * callbacks it installs behave later. The tests run start() as a main-loop job against a scripted
 * service and a manual clock, then look at the controller's members, the log and the posts on the
 * bus. Bus delivery happens on the pool, so posts and their effects are waited for, not read
 * straight after the call. Scripts, credentials and replaced callbacks have to be in place before
 * start(), because its first connection pass runs as soon as the loop goes on.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/identity_app/ovx_bus_names.hpp"
#include "common/identity_app/ovx_keychain_repository.hpp"
#include "core/quarn_app_controller.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

class ControllerStartTest : public testing::AppHarness {
  protected:
    ControllerStartTest() {
        // Watching begins before any test calls start(), which makes its first posts right away.
        watchPosts(connectionTypePost);
        watchPosts(launchPost);
    }

    // Runs start() from a main-loop job, as the delegate does at launch, and reports the connection state
    // that start() left behind before the loop went on.
    ConnectionState startFromMainLoop() {
        ConnectionState stateAfterStart = ConnectionState::initializing();
        // The state is copied inside the job. Read after runUntilIdle(), it would already show the
        // result of the connection pass that start() queued.
        clock_.loop().post([&] {
            controller_->start();
            stateAfterStart = controller_->connectionState;
        });
        clock_.runUntilIdle();
        return stateAfterStart;
    }

    // Keeps the first connection pass dialling a console for an hour, so that the only connection-type posts
    // are those of start()'s own timer.
    void stallConnectionPass() {
        common::OrvexConsoleCredential credential;
        credential.consoleID = "console-1";
        credential.token = "t";
        credential.quarnFeature = true;
        // A stored credential gets the pass beyond the "no consoles" failure and on to the connect
        // call, whose answer is then held back for an hour of clock time.
        common::OVXKeychainRepository(environment_).write({credential}, std::nullopt);
        service_->script("connect",
                         testing::ScriptedOutcome::answering(testing::jsonResponse(200)).after(1h));
    }

    // The bus delivers on the pool: wait until the posts made so far have arrived.
    bool postsArrive(const std::string& name, int count) {
        // The wait ends at count or more, and the second test then fails if more than count have
        // arrived.
        return clock_.runUntil([&] { return postCount(name) >= count; }) && postCount(name) == count;
    }

    const std::string connectionTypePost{common::OVXPostName::connectionType};
    const std::string launchPost{common::OVXPostName::launch};
    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());
};

// A second start() must find the first one's work and add nothing. The connection pass is stalled
// so that its own posts do not blur the counts.
TEST_F(ControllerStartTest, StartTwiceMakesOneClientOneSetOfManagersAndOnePairOfTimers) {
    stallConnectionPass();
    startFromMainLoop();
    const auto manager = controller_->connectionManager;
    const auto lan = controller_->lanTransportManager;
    const auto changePoll = controller_->changePollMonitor;
    // Taken as a baseline: a second pair of timers would raise the number of pending ones.
    const auto timersAfterFirstStart = clock_.timers().pendingCount();
    startFromMainLoop();

    EXPECT_EQ(servicesMade_, 1);
    EXPECT_EQ(sdk_.initializeCalls, 1);
    EXPECT_EQ(controller_->connectionManager, manager);
    EXPECT_EQ(controller_->lanTransportManager, lan);
    EXPECT_EQ(controller_->changePollMonitor, changePoll);
    EXPECT_EQ(clock_.timers().pendingCount(), timersAfterFirstStart);
    EXPECT_EQ(service_->eventHandlerIds(), (std::vector<std::string>{"connection-manager", "main-app"}));
    EXPECT_TRUE(postsArrive(launchPost, 1));
    EXPECT_TRUE(postsArrive(connectionTypePost, 1));
}

TEST_F(ControllerStartTest, FailedClientLibraryLeavesTheFailedStateAndStartsNothingElse) {
    sdk_.failure = "no TLS library";
    startFromMainLoop();
    // Two minutes is well past the 30 s posting period, so a timer started in spite of the failure
    // would have had its turn.
    clock_.advance(2min);

    EXPECT_EQ(controller_->connectionState,
              ConnectionState::failed("SDK initialization failed: no TLS library"));
    EXPECT_EQ(servicesMade_, 0);
    EXPECT_EQ(controller_->quarnService, nullptr);
    EXPECT_EQ(controller_->connectionManager, nullptr);
    EXPECT_EQ(clock_.timers().pendingCount(), 0u) << "neither timer runs";
    EXPECT_EQ(logCount("SDK initialization failed: no TLS library"), 1);
    // Here the timeout is the success case: the condition has to stay false for the whole 50 ms.
    EXPECT_FALSE(
        clock_.runUntil([&] { return postCount(launchPost) + postCount(connectionTypePost) > 0; }, 50ms))
        << "nothing reaches the identity app";
}

// Posts fall at 0, 30, 60 and 90 s. That makes one at 29 s, two at 30 s, and four after the last
// 60 s step.
TEST_F(ControllerStartTest, ConnectionTypeIsPostedAtStartAndThenEveryThirtySeconds) {
    stallConnectionPass();
    startFromMainLoop();
    EXPECT_TRUE(postsArrive(connectionTypePost, 1));
    clock_.advance(29s);
    EXPECT_TRUE(postsArrive(connectionTypePost, 1));
    clock_.advance(1s);
    EXPECT_TRUE(postsArrive(connectionTypePost, 2));
    clock_.advance(60s);
    EXPECT_TRUE(postsArrive(connectionTypePost, 4));
}

TEST_F(ControllerStartTest, FirstConnectionPassRunsOnlyAfterStartHasReturned) {
    // start() only queues the pass, so the state is still initializing when it returns. Once the
    // loop is idle the pass has run and failed for lack of a console.
    const auto stateAfterStart = startFromMainLoop();
    EXPECT_EQ(stateAfterStart, ConnectionState::initializing());
    EXPECT_EQ(logCount("Starting auto-connection process (In-Process SDK)..."), 1);
    EXPECT_EQ(controller_->connectionState,
              ConnectionState::failed(QuarnAppError::errorDescription(QuarnAppError::Kind::noConsoles)))
        << "the keychain is empty";
}

TEST_F(ControllerStartTest, FreeUpSpaceRequestsReachTheHandlerThroughTheObserverStartInstalls) {
    std::vector<std::string> confirmed;
    // Replaces the confirmation step, so the test sees which domain id would be put to the user.
    controller_->confirmFreeUpSpace = [&confirmed](const std::string& domainId) {
        confirmed.push_back(domainId);
    };
    startFromMainLoop();
    const auto freeUp = common::QuarnDistributedNotification::freeUpSpaceRequested;
    identityApp_.post(freeUp, "quarn_d1");
    ASSERT_TRUE(clock_.runUntil([&] { return !confirmed.empty(); }));
    EXPECT_EQ(confirmed, std::vector<std::string>{"quarn_d1"});
    // The line break in the pattern pins the end of the log line, so nothing may follow the id.
    EXPECT_EQ(logCount("FPE requested: Free up space (domain quarn_d1)\n"), 1);

    const std::string ignored = "Free up space requested without a domain id — ignored\n";
    // An empty object and an absent one are treated alike: each logs the ignored line and neither
    // reaches the confirmation.
    identityApp_.post(freeUp, "");
    identityApp_.post(freeUp, std::nullopt);
    ASSERT_TRUE(clock_.runUntil([&] { return logCount(ignored) == 2; }));
    EXPECT_EQ(confirmed.size(), 1u) << "nothing to confirm without a domain id";
    EXPECT_EQ(logCount("FPE requested"), 1);
}

TEST_F(ControllerStartTest, AnEmptyFailureIdReachesTheHandlersThroughTheListenerAsAMalformedId) {
    startFromMainLoop();
    // The key is present with empty text, which must pass the listener as a malformed id and not
    // be dropped as a missing one.
    for (const auto request :
         {common::OVXRequestName::revealSyncFailure, common::OVXRequestName::retrySyncFailure,
          common::OVXRequestName::dismissSyncFailure}) {
        identityApp_.post(request, std::nullopt,
                          nlohmann::json{{std::string(common::OVXBusKey::failureId), ""}});
    }
    // The blank before the line break is where the empty id is printed. The dismissal is posted
    // last, so its line is the one to wait for.
    const std::string dismissal = "OVX requested dismissal of malformed sync failure id \n";
    ASSERT_TRUE(clock_.runUntil([&] { return logCount(dismissal) == 1; })) << logText();
    EXPECT_EQ(logCount("OVX requested reveal of malformed sync failure id \n"), 1);
    EXPECT_EQ(logCount("OVX requested retry of malformed sync failure id \n"), 1);
    // Only the reveal acts: it opens the current console's root folder, and no domain is registered.
    EXPECT_TRUE(clock_.runUntil([&] { return logCount("No domain available to open in Finder") == 1; }));
    EXPECT_EQ(logCount("dropped: no failure id text"), 0);
}

TEST_F(ControllerStartTest, InstalledCallbacksDoNothingOnceTheControllerIsGone) {
    startFromMainLoop();
    const auto service = service_;
    // The service still holds the callbacks that start() installed. They have to notice that the
    // controller is gone: the two providers answer with nothing, and the others return without
    // acting.
    controller_.reset();

    EXPECT_EQ(service->tokenProvider("console-1"), std::nullopt);
    EXPECT_EQ(service->lanCredentialProvider("console-1"), std::nullopt);
    service->onQuotaRefused("console-1", std::nullopt);
    service->onUploadSucceeded("console-1");
    service->onConsoleReconnected("console-1");
    service->onLanUnauthorized("console-1");
    service->emitEvent("console-1", "CONSOLE_OFFLINE", "status", "{}");
    identityApp_.post(common::QuarnDistributedNotification::freeUpSpaceRequested, "domain-1");
    clock_.advance(2min);
    // The condition can never be met. The call only gives the bus 20 ms to deliver the request
    // posted above before the log is checked.
    EXPECT_FALSE(clock_.runUntil([] { return false; }, 20ms));
    EXPECT_EQ(logCount("FPE requested"), 0);
}

}  // namespace
}  // namespace quarn
