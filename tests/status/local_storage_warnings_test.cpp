#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fileprovider/file_provider_connection_manager.hpp"
#include "status_fixture.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using common::StorageInfo;
using common::StorageLevel;

// The numbers are total GB, free GB and percentage, as the expected line "4GB free / 500GB total
// (0%)" shows for kDiskError. The percentage is a figure of its own, not worked out from the other
// two: 40 of 500 would be 8, not 8.7.
const StorageInfo kDiskEnough{StorageLevel::ok, 500, 200, 40.0};
const StorageInfo kDiskWarning{StorageLevel::warning, 500, 40, 8.7};
const StorageInfo kDiskError{StorageLevel::error, 500, 4, 0.9};

class LocalStorageWarningsTest : public testing::StatusFixture {
  protected:
    // Both closures capture the fixture, so a controller built later in a test starts without them
    // and needs its own.
    LocalStorageWarningsTest() {
        controller_->openLowStorageAlert = [this] { ++alertsOpened_; };
        controller_->closeLowStorageAlert = [this] { ++alertsClosed_; };
    }

    void check(const StorageInfo& info) {
        disk_->info = info;
        controller_->checkLocalStorage();
    }

    int alertsOpened_ = 0;
    int alertsClosed_ = 0;
};

TEST_F(LocalStorageWarningsTest, LevelSequences) {
    struct Case {
        const char* name;
        std::vector<StorageInfo> levels;
        std::vector<std::string> posts;
        int warningLines;
        int errorLines;
        int recoveredLines;
        int closes;
    };
    const std::string post = "post storage.local.low -";
    const std::string clear = "clear storage.local.low -";
    // A post follows a change to a low level, not each check: warning, error, warning gives three
    // posts, with two warning lines and one error line, while warning twice gives one of each.
    // Enough space clears and closes only after a low level was posted.
    const Case cases[] = {
        {"warning twice", {kDiskWarning, kDiskWarning}, {post}, 1, 0, 0, 0},
        {"warning, error, warning", {kDiskWarning, kDiskError, kDiskWarning}, {post, post, post}, 2, 1, 0, 0},
        {"enough space with no banner", {kDiskEnough, kDiskEnough}, {}, 0, 0, 0, 0},
        {"error then enough space", {kDiskError, kDiskEnough}, {post, clear}, 0, 1, 1, 1},
        {"recovered twice clears once", {kDiskWarning, kDiskEnough, kDiskEnough}, {post, clear}, 1, 0, 1, 1},
        {"posted again after a recovery",
         {kDiskWarning, kDiskEnough, kDiskWarning},
         {post, clear, post},
         2,
         0,
         1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh controller has no remembered level, so a case that begins with a warning posts
        // even when the case before it ended on one.
        controller_ = std::make_shared<QuarnAppController>(context());
        controller_->localStorageMonitor = disk_;
        controller_->closeLowStorageAlert = [this] { ++alertsClosed_; };
        alertsClosed_ = 0;
        // The log runs on across the cases, so each count is taken as a difference.
        const int warningsBefore = logCount("Low storage (warning): ");
        const int errorsBefore = logCount("Low storage (error): ");
        const int recoveredBefore = logCount("Local storage recovered: ");
        // Reading the banners discards those of the previous case, so the comparison below sees
        // this case alone.
        newBanners();
        for (const auto& level : c.levels) {
            check(level);
        }
        EXPECT_EQ(newBanners(), c.posts);
        EXPECT_EQ(logCount("Low storage (warning): ") - warningsBefore, c.warningLines);
        EXPECT_EQ(logCount("Low storage (error): ") - errorsBefore, c.errorLines);
        EXPECT_EQ(logCount("Local storage recovered: ") - recoveredBefore, c.recoveredLines);
        EXPECT_EQ(alertsClosed_, c.closes);
    }
}

TEST_F(LocalStorageWarningsTest, TheBannerCarriesItsTypeActionTitleAndMessage) {
    check(kDiskError);
    const auto post = lastPost("storage.local.low");
    ASSERT_TRUE(post);
    EXPECT_TRUE(post->info["consoleId"].is_null());
    EXPECT_EQ(post->info["type"], 1);
    EXPECT_EQ(post->info["actions"], nlohmann::json::array({0}));
    EXPECT_EQ(post->title(), "Low Mac Storage");
    EXPECT_EQ(post->info["message"], common::LocalStorageMonitor::bannerMessage(kDiskError));
    EXPECT_TRUE(post->info["notificationTitle"].is_null());
    EXPECT_EQ(logCount("Low storage (error): 4GB free / 500GB total (0%) — notifying OVX"), 1);
    check(kDiskEnough);
    EXPECT_EQ(logCount("Local storage recovered: 200GB free — clearing OVX banner"), 1);
}

// The percentage is cut toward zero, so 9.99 is written as 9 and -0.5 as 0 without a sign. NaN,
// infinity and 1e300 fit no integer type, and converting them to one is undefined behaviour in
// C++, so they must come out as text.
TEST_F(LocalStorageWarningsTest, PercentagesThatAreNoWholeNumberNeverStopTheLine) {
    struct Case {
        double percentage;
        std::string written;
    };
    const Case cases[] = {
        {9.99, "9"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {1e300, "1e+300"},
        {-0.5, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // Going back to enough space makes the next warning a new level. Without it, the second
        // case would repeat the level already posted and write no line.
        check(kDiskEnough);
        check({StorageLevel::warning, 10, 1, c.percentage});
        EXPECT_EQ(logCount("GB total (" + c.written + "%) — notifying OVX"), 1) << logText();
    }
}

// The limit needs more than two seconds: a call at exactly 2.0 s is refused and one at 2.1 s opens
// the alert. Refused calls do not restart the wait, or those at 1 s and 2 s would have blocked the
// one at 2.1 s.
TEST_F(LocalStorageWarningsTest, TheAlertOpensAtTheErrorLevelAtMostOncePerTwoSeconds) {
    disk_->info = kDiskWarning;
    controller_->showLowStorageAlertIfCritical();
    EXPECT_EQ(alertsOpened_, 0) << "warning level: no alert";

    disk_->info = kDiskError;
    controller_->showLowStorageAlertIfCritical();
    EXPECT_EQ(alertsOpened_, 1);
    pass(1s);
    controller_->showLowStorageAlertIfCritical();
    EXPECT_EQ(alertsOpened_, 1) << "1 s later";
    pass(1s);
    controller_->showLowStorageAlertIfCritical();
    EXPECT_EQ(alertsOpened_, 1) << "exactly 2.0 s later";
    pass(100ms);
    controller_->showLowStorageAlertIfCritical();
    EXPECT_EQ(alertsOpened_, 2) << "2.1 s later";

    // With no closure set, the call after 3 s still counts as an alert. The next call comes at the
    // same moment and is refused, so the count stays at 2.
    controller_->openLowStorageAlert = nullptr;
    pass(3s);
    controller_->showLowStorageAlertIfCritical();
    controller_->openLowStorageAlert = [this] { ++alertsOpened_; };
    controller_->showLowStorageAlertIfCritical();
    EXPECT_EQ(alertsOpened_, 2) << "a missing closure still moves the time on";
}

// Measured by the wall clock, the second call would come 3597 s before the first, and the alert
// would stay shut for about an hour. The elapsed time therefore has to come from a clock that the
// user cannot set.
TEST_F(LocalStorageWarningsTest, TheAlertRuleHoldsWhenTheWallClockIsSetBack) {
    disk_->info = kDiskError;
    clock_.wallClock().advance(std::chrono::hours(1));
    controller_->showLowStorageAlertIfCritical();
    EXPECT_EQ(alertsOpened_, 1);
    // The user sets the clock back an hour, as a clock-skew alert asks.
    clock_.wallClock().advance(-std::chrono::hours(1));
    pass(3s);
    controller_->showLowStorageAlertIfCritical();
    EXPECT_EQ(alertsOpened_, 2);
}

TEST_F(LocalStorageWarningsTest, TheHookStartInstallsChecksAndOpensTheAlertOnlyForAFileViewer) {
    clock_.loop().post([this] { controller_->start(); });
    clock_.runUntilIdle();
    ASSERT_TRUE(controller_->connectionManager);
    const auto hook = controller_->connectionManager->notifyLowLocalStorage;
    ASSERT_TRUE(hook);
    // Drops whatever the start itself posted, so that the first step sees its own banner alone.
    newBanners();
    struct Step {
        const char* name;
        StorageInfo disk;
        bool fromFileViewer;
        std::vector<std::string> posts;
        int alerts;
    };
    const std::string post = "post storage.local.low -";
    // The steps share one controller and build on each other. Step two posts the error level
    // without an alert, so step three has nothing left to post but may open the alert. Step four
    // falls inside the two-second limit. The alert figure is a running total, hence 1 in both of
    // the last steps.
    const Step steps[] = {
        {"warning from a file viewer: the banner, no alert", kDiskWarning, true, {post}, 0},
        {"error from elsewhere: the banner, no alert", kDiskError, false, {post}, 0},
        {"error from a file viewer: the level is posted already, the alert opens", kDiskError, true, {}, 1},
        {"again 1 s later: nothing", kDiskError, true, {}, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        disk_->info = step.disk;
        // The extension's request calls the hook off the main loop.
        std::thread([&hook, &step] { hook(step.fromFileViewer); }).join();
        // The thread has been joined by now, so anything the hook queued is waiting when the loop
        // is drained.
        clock_.runUntilIdle();
        EXPECT_EQ(newBanners(), step.posts);
        EXPECT_EQ(alertsOpened_, step.alerts);
        pass(1s);
    }
}

}  // namespace
}  // namespace quarn
