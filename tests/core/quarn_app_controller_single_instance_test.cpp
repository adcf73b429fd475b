/*
 * Covers two ways the controller ends the application: it gives way to a copy that launched
 * earlier, and it quits once the identity app is no longer listed as running. The first fixture
 * registers extra copies as locks in the harness's folder, runs the check on the main loop and
 * records the activation requests that come back over the bus. The second starts the whole
 * controller and steps a manual clock through the watchdog's ticks. Both also put a plain file in
 * the folder's place, because a listing that fails must end nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/quarn_app_controller.hpp"
#include "platform/appkit/running_application.hpp"
#include "platform/appkit/running_application_lock.hpp"
#include "platform/appkit/running_applications.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::RunningApplication;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SingleInstanceTest : public testing::AppHarness {
  protected:
    SingleInstanceTest() {
        // Each request adds one entry to all three vectors, so equal indexes describe the same
        // request. A key missing from userInfo is recorded as 0 and then fails the expectations.
        identityApp_.addObserver(std::string(platform::activateApplicationNotification),
                                 [this](const platform::DistributedNotification& request) {
                                     activated_.push_back(request.userInfo.value("processIdentifier", 0));
                                     options_.push_back(request.userInfo.value("options", 0u));
                                     objects_.push_back(request.object.value_or(""));
                                 });
    }

    // Another copy of this application, launched `ticks` clock ticks from this process's launch.
    void otherCopy(pid_t pid, long long ticks) {
        const auto self = platform::currentApplication("com.orvex.quarn");
        // The sum is signed because ticks may be negative: with a launch time of 5000, -100 gives
        // 4900. The lock stays in others_ so that the copy remains registered for the rest of the
        // test.
        others_.emplace_back(
            environment_.folders,
            RunningApplication{"com.orvex.quarn", pid,
                               static_cast<std::uint64_t>(static_cast<long long>(self.launchTime) + ticks)});
    }

    void check() {
        clock_.loop().post([this] { controller_->terminateIfAnotherInstanceIsRunning(); });
        clock_.runUntilIdle();
    }

    // Waits up to 500 ms for enough requests, then also rejects a surplus. When none come, the
    // whole wait passes before it returns false.
    bool activationsArrive(std::size_t count) {
        return clock_.runUntil([&] { return activated_.size() >= count; }, 500ms) &&
               activated_.size() == count;
    }

    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());
    std::vector<platform::RunningApplicationLock> others_;
    std::vector<int> activated_;
    std::vector<unsigned> options_;
    std::vector<std::string> objects_;
};

TEST_F(SingleInstanceTest, CopiesLaunchedEarlierAreActivatedAndThisOneTerminates) {
    otherCopy(4001, -100);
    otherCopy(4002, -50);
    otherCopy(4003, +50);  // launched later: it gives way itself
    // Another program, and this process under its own bundle identifier, are not other copies.
    others_.emplace_back(environment_.folders, RunningApplication{"com.orvex.other", 4004, 0});
    // Puts this process in the listing too, so the check has to tell its own entry from a copy
    // with the same identifier.
    const platform::RunningApplicationLock self(environment_.folders, "com.orvex.quarn");
    check();

    EXPECT_EQ(logCount("Another instance already running (pid 4001, 4002) — activating existing instance and "
                       "terminating"),
              1)
        << logText();
    // The requests travel over the bus, so the vectors may be read only after this wait.
    EXPECT_TRUE(activationsArrive(2));
    EXPECT_THAT(activated_, ElementsAre(4001, 4002));
    EXPECT_THAT(options_, ElementsAre(2u, 2u));
    EXPECT_THAT(objects_, ElementsAre("com.orvex.quarn", "com.orvex.quarn"));
    EXPECT_THAT(applicationExits_, ElementsAre(0));
}

// With equal launch ticks the lower pid stays. For an own pid of 700, copy 701 changes nothing,
// while copy 699 makes this process quit.
TEST_F(SingleInstanceTest, CopiesStartedInTheSameTickGiveWayByProcessIdentifier) {
    const pid_t own = ::getpid();
    otherCopy(own + 1, 0);
    check();
    EXPECT_THAT(applicationExits_, IsEmpty()) << "the other copy has the higher pid: it quits";

    otherCopy(own - 1, 0);
    check();
    // The copy with the higher pid is still registered, yet the message names only the one being
    // given way to.
    EXPECT_EQ(logCount("Another instance already running (pid " + std::to_string(own - 1) + ")"), 1);
    EXPECT_THAT(applicationExits_, ElementsAre(0));
}

TEST_F(SingleInstanceTest, NothingHappensWithoutAnotherCopyOrWithoutABundleIdentifier) {
    check();
    EXPECT_THAT(applicationExits_, IsEmpty());

    environment_.settings.appBundleIdentifier.clear();
    // Rebuilt so that the controller works from the cleared identifier. The copy at -100 ticks
    // would otherwise count as an earlier one.
    controller_ = std::make_shared<QuarnAppController>(context());
    otherCopy(4001, -100);
    check();
    EXPECT_THAT(applicationExits_, IsEmpty());
    EXPECT_EQ(logCount("Another instance"), 0);
    EXPECT_FALSE(activationsArrive(1));
}

TEST_F(SingleInstanceTest, AListingThatFailsTerminatesNothing) {
    otherCopy(4001, -100);
    const auto dir = platform::RunningApplications::directory(environment_.folders);
    // With a plain file at the folder's path the listing reports an error instead of an empty
    // result. The earlier copy is registered before that, so a working check would have quit.
    fs::rename(dir, dir.parent_path() / "apps-away");
    std::ofstream(dir) << "not a folder";
    check();
    EXPECT_THAT(applicationExits_, IsEmpty());
    EXPECT_EQ(logCount("Single-instance check skipped: running applications could not be listed ("), 1);
}

TEST(IsApplicationRunningTest, MatchesTheBundleIdentifierExactly) {
    // The entries are one without an identifier, one that merely begins with the wanted
    // identifier, and the exact match. Searching for "com.orvex" would succeed if prefixes
    // counted.
    const std::vector<RunningApplication> running{
        {std::nullopt, 1, 0}, {"com.orvex.ovx.helper", 2, 0}, {"com.orvex.ovx", 3, 0}};
    EXPECT_TRUE(QuarnAppController::isApplicationRunning(running, "com.orvex.ovx"));
    EXPECT_FALSE(QuarnAppController::isApplicationRunning(running, "com.orvex"));
    EXPECT_FALSE(QuarnAppController::isApplicationRunning(running, "COM.ORVEX.OVX"));
    EXPECT_FALSE(QuarnAppController::isApplicationRunning({}, "com.orvex.ovx"));
}

class IdentityWatchdogTest : public testing::AppHarness {
  protected:
    IdentityWatchdogTest() {
        // start() has run before the test body begins, so the watchdog's 10 s ticks count from the
        // body's first clock step.
        clock_.loop().post([this] { controller_->start(); });
        clock_.runUntilIdle();
    }

    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());
};

TEST_F(IdentityWatchdogTest, TerminatesOnceAtTheFirstTickWithoutTheIdentityApp) {
    clock_.advance(30s);
    EXPECT_EQ(logCount("Identity App"), 0) << "quiet while the identity app runs";

    identityAppRunning_.reset();
    // Three ticks passed in the first 30 s. The next is due at 40 s, so 39 s must still be quiet
    // and the following second ends the application.
    clock_.advance(9s);
    EXPECT_THAT(applicationExits_, IsEmpty());
    clock_.advance(1s);
    EXPECT_EQ(logCount("[error] [mainApp] Identity App not running — terminating Quarn"), 1) << logText();
    EXPECT_THAT(applicationExits_, ElementsAre(0));
    EXPECT_FALSE(controller_->identityCheckTimer.isValid());

    clock_.advance(60s);
    EXPECT_EQ(logCount("Identity App not running"), 1) << "the timer is gone after it fired";
}

TEST_F(IdentityWatchdogTest, AFolderThatCannotBeReadDoesNotEndTheApplication) {
    const auto dir = platform::RunningApplications::directory(environment_.folders);
    const auto away = dir.parent_path() / "apps-away";
    fs::rename(dir, away);
    std::ofstream(dir) << "not a folder";
    clock_.advance(10s);
    EXPECT_THAT(applicationExits_, IsEmpty());
    EXPECT_EQ(logCount("Identity App check skipped: running applications could not be listed ("), 1);

    // The next tick reads the folder again.
    fs::remove(dir);
    // The plain file has to be removed first, since a directory cannot be renamed over it. The
    // tick at 20 s then finds a readable folder without the identity app.
    fs::rename(away, dir);
    identityAppRunning_.reset();
    clock_.advance(10s);
    EXPECT_THAT(applicationExits_, ElementsAre(0));
}

}  // namespace
}  // namespace quarn
