/*
 * Tests how the app controller measures clock skew after a failed connection, warns about it, and
 * watches for the clock to be corrected. The fixture replaces the time measurement with scripted
 * values and the warning window with a counter. Checks start in three ways: directly after a
 * failure, from a poll every 60 virtual seconds, or from a posted clock-change notification. When
 * the skew is back within tolerance the watcher reconnects, and it stops once that reconnect
 * succeeds.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/identity_app/ovx_bus_names.hpp"
#include "common/identity_app/ovx_keychain_repository.hpp"
#include "common/log/log_text.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "core/quarn_app_controller.hpp"
#include "fileprovider/file_provider_connection_manager.hpp"
#include "platform/foundation/system_clock_change_watcher.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using testing::jsonResponse;
using testing::ScriptedOutcome;

class ClockSkewTest : public testing::AppHarness {
  protected:
    // The default answers, switch on and an empty root listing, let a recovery's connection pass
    // run through without a test scripting it. The window callback counts its calls, so repeated
    // warnings show up.
    ClockSkewTest() {
        environment_.settings.timeServers = {"time.example.test"};  // no answer: the fake measures
        controller_->quarnService = service_;
        controller_->connectionManager = std::make_shared<FileProviderConnectionManager>(service_);
        controller_->openClockSkewAlert = [this] { ++windowOpened_; };
        service_->setDefault("getServiceSettings",
                             ScriptedOutcome::answering(jsonResponse(200, R"({"data":{"enable":true}})")));
        service_->setDefault("getRootChildren",
                             ScriptedOutcome::answering(jsonResponse(200, R"({"items":[]})")));
        watchPosts(std::string(common::OVXPostName::eventMessage));
        watchPosts(std::string(common::OVXPostName::unableToConnect));
    }

    // The credentials differ in id and name and share one token. An empty list still writes a
    // keychain, one that can be read but holds no console.
    void writeKeychain(const std::vector<std::string>& consoleIds) {
        std::vector<common::OrvexConsoleCredential> credentials;
        for (const auto& id : consoleIds) {
            common::OrvexConsoleCredential credential;
            credential.consoleID = id;
            credential.token = "t";
            credential.consoleName = "Console " + id;
            credential.quarnFeature = true;
            credentials.push_back(credential);
        }
        common::OVXKeychainRepository(environment_).write(credentials, std::nullopt);
    }

    // Arming is posted so that it runs on the main loop, as the controller's own work does here.
    void arm() {
        clock_.loop().post([this] { controller_->armClockFixWatcher(); });
        clock_.runUntilIdle();
    }

    void clockChanged() {
        clock_.loop().post([this] {
            notifications_.post(
                platform::Notification(std::string(platform::kSystemClockDidChangeNotification)));
        });
        clock_.runUntilIdle();
    }

    // Scripts one measurement and runs one check. The argument nullopt stands for time servers
    // that gave no answer; the result tells whether the check reported a skew.
    bool measure(std::optional<double> skew) {
        clockSkew_->script(skew);
        bool found = false;
        // The lambda captures nothing: coroutine parameters are copied into the coroutine's frame,
        // while captures would stay in the lambda object and depend on its lifetime.
        const auto check = [](std::shared_ptr<QuarnAppController> controller,
                              bool* out) -> asio::awaitable<void> {
            *out = co_await controller->checkClockSkewAfterConnectionFailure();
        };
        runOnMain(check(controller_, &found));
        return found;
    }

    int windowOpened_ = 0;
    // Built by the member initializer because the constructor body already sets fields on it.
    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());
};

TEST_F(ClockSkewTest, MeasurementAfterAConnectionFailure) {
    struct Case {
        std::optional<double> skew;
        bool found;
        std::string line;
    };
    // The tolerance includes its limit: 300.0 passes and 300.5 is reported. The sign does not
    // matter for the limit and is dropped from the minutes, which are cut, not rounded: 1000.5 /
    // 60 is 16.7 and logs as 16 min.
    const std::vector<Case> cases = {
        {std::nullopt, false, "Clock skew check: unable to reach time servers"},
        {300.0, false, "Clock skew within tolerance: 300.0s"},
        {-12.25, false, "Clock skew within tolerance: -12.25s"},
        {300.5, true, "Clock skew detected after connection failure: 300.5s (5 min)"},
        {-1000.5, true, "Clock skew detected after connection failure: -1000.5s (16 min)"},
    };
    // Counts the skewed cases so far, so the window must open again at the second detection and
    // stay shut for the first three cases.
    int skewed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(measure(c.skew), c.found);
        EXPECT_EQ(logCount(c.line), 1);
        skewed += c.found ? 1 : 0;
        EXPECT_EQ(windowOpened_, skewed);
    }
    EXPECT_TRUE(controller_->clockFixObserver);
    // Two cases detect a skew, yet the second finds the watcher armed and must not start another
    // poll loop.
    EXPECT_EQ(logCount("Clock skew: arming clock-fix watcher (NSSystemClockDidChange + 60s poll)"), 1)
        << "armed once";
    EXPECT_TRUE(clock_.runUntil([&] {
        return postCount(std::string(common::OVXPostName::eventMessage)) == 2 &&
               postCount(std::string(common::OVXPostName::unableToConnect)) == 2;
    }));
}

TEST_F(ClockSkewTest, AMeasurementWithoutAnswerSaysWhetherAnyTimeServerIsConfigured) {
    struct Case {
        std::vector<std::string> timeServers;
        std::string afterFailure;
        std::string clockFix;
    };
    const std::vector<Case> cases = {
        {{},
         "Clock skew check: no time servers configured (the timeServers setting is empty)",
         "Clock-fix check (NSSystemClockDidChange): no time servers configured (the timeServers setting is "
         "empty)"},
        {{"time.example.test"},
         "Clock skew check: unable to reach time servers",
         "Clock-fix check (NSSystemClockDidChange): time servers unreachable, will retry"},
    };
    arm();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.afterFailure);
        // The servers change while the controller lives and the watcher is armed, so both kinds of
        // check must see the current setting.
        environment_.settings.timeServers = c.timeServers;
        EXPECT_FALSE(measure(std::nullopt));
        EXPECT_EQ(logCount(c.afterFailure), 1);
        clockChanged();
        EXPECT_EQ(logCount(c.clockFix), 1);
    }
}

TEST_F(ClockSkewTest, ClockSkewEventWarnsOnlyThatConsolesDomain) {
    controller_->consoleToDomainMap = {{"a", "quarn_a"}, {"b", "quarn_b"}};
    // The second event for the same console opens the window again but neither repeats the domain
    // in the warning set nor arms a second watcher.
    for (int event = 0; event < 2; ++event) {
        clock_.loop().post([this] { controller_->handleClockSkewEvent("a"); });
        clock_.runUntilIdle();
    }
    EXPECT_EQ(windowOpened_, 2);
    EXPECT_EQ(controller_->syncLog->timeMismatchWarnings(), std::set<std::string>{"quarn_a"});
    EXPECT_EQ(logCount("Clock skew: arming clock-fix watcher"), 1);
    EXPECT_TRUE(
        clock_.runUntil([&] { return postCount(std::string(common::OVXPostName::eventMessage)) == 2; }));
}

TEST_F(ClockSkewTest, AfterThirtyPollsOnlyAClockChangeMeasuresAgain) {
    clockSkew_->setDefault(1000.9);
    arm();
    // Thirty polls 60 s apart take 30 minutes; the extra second carries the clock past the last
    // one. The skew of 1000.9 is logged cut to 1000s.
    clock_.advance(30min + 1s);
    EXPECT_EQ(clockSkew_->measurements(), 30);
    EXPECT_EQ(logCount("Clock-fix check (poll #30): still skewed by 1000s"), 1);
    EXPECT_EQ(
        logCount("Clock-fix watcher: poll budget exhausted — NSSystemClockDidChange observer stays armed"),
        1);
    // Ten more minutes would have held ten more polls.
    clock_.advance(10min);
    EXPECT_EQ(clockSkew_->measurements(), 30) << "the poll loop has ended";

    clockChanged();
    EXPECT_EQ(clockSkew_->measurements(), 31);
    EXPECT_EQ(logCount("Clock-fix check (NSSystemClockDidChange): still skewed by 1000s"), 1);
    EXPECT_TRUE(controller_->clockFixObserver);
}

TEST_F(ClockSkewTest, RecoveryWhosePassFailsStaysArmed) {
    // A readable keychain without consoles makes the reconnect fail although the clock is right
    // again.
    writeKeychain({});
    clockSkew_->setDefault(2.0);
    arm();
    clockChanged();
    EXPECT_EQ(logCount("Clock-fix check (NSSystemClockDidChange): skew back to 2s — reconnecting"), 1);
    // The failure's text holds blank lines, which the log writes escaped.
    const std::string failed =
        common::LogText::oneLine(QuarnAppError::errorDescription(QuarnAppError::Kind::noConsoles));
    EXPECT_EQ(
        logCount("Clock-fix check (NSSystemClockDidChange): clock is back but reconnect did not succeed "
                 "(failed(\"" +
                 failed + "\")) — watcher stays armed"),
        1);
    // Observer and poll task both survive the failed pass, while the recovering flag is down again
    // once the attempt is over.
    EXPECT_TRUE(controller_->clockFixObserver);
    EXPECT_TRUE(controller_->clockFixPollTask);
    EXPECT_FALSE(controller_->clockFixRecovering);
}

TEST_F(ClockSkewTest, RecoveryFromAPollStopsTheWatcherAndStillFinishesTheReimport) {
    writeKeychain({"a", "b"});
    // Logged as -3s: the seconds are cut toward zero, where rounding down would give -4.
    clockSkew_->setDefault(-3.5);
    arm();
    clock_.advance(60s);
    // Gives the recovery at most 10 virtual seconds, so one that never ends fails the expectations
    // below instead of hanging the test.
    for (int step = 0; step < 100 && controller_->clockFixRecovering; ++step) {
        clock_.advance(100ms);
    }
    EXPECT_EQ(logCount("Clock-fix check (poll #1): skew back to -3s — reconnecting"), 1);
    EXPECT_EQ(controller_->connectionState, ConnectionState::connected());
    EXPECT_FALSE(controller_->clockFixObserver);
    EXPECT_FALSE(controller_->clockFixPollTask);
    EXPECT_FALSE(controller_->clockFixRecovering);
    EXPECT_EQ(logCount("Reimport (clock fix) requested for Console a"), 1);
    EXPECT_EQ(logCount("Reimport (clock fix) requested for Console b"), 1)
        << "cancelling the poll task that ran the check does not cut the re-import short";
}

}  // namespace
}  // namespace quarn
