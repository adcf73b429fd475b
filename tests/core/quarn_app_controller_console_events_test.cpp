/*
 * Feeds console reachability events to a real controller and checks what comes out: posted
 * notifications, log lines, service calls and pending grace tasks. The fixture wires the
 * controller to a scripted service and a counting callback, then starts watching the three posts
 * the tests count. A test delivers an event, moves time forward if a delay matters, and then reads
 * the counters. Post and log counts add up within a test, so later expectations include what
 * earlier steps produced.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/identity_app/ovx_bus_names.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "core/quarn_app_controller.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using testing::jsonResponse;
using testing::ScriptedOutcome;

// GoogleTest builds a new fixture for each test, so the controller and windowClosed_ start fresh
// and no test depends on another's order.
class ConsoleEventsTest : public testing::AppHarness {
  protected:
    ConsoleEventsTest() {
        controller_->quarnService = service_;
        controller_->consoleToDomainMap = {{"c1", "quarn_c1"}};
        controller_->closeClockSkewAlert = [this] { ++windowClosed_; };
        // Any read of the settings gets an enabled switch by default, so tests only need to count
        // the calls.
        service_->setDefault("getServiceSettings",
                             ScriptedOutcome::answering(jsonResponse(200, R"({"data":{"enable":true}})")));
        for (const auto name : {common::OVXPostName::consoleReachability,
                                common::OVXPostName::availableToConnect, common::OVXPostName::eventClear}) {
            watchPosts(std::string(name));
        }
    }

    // Delivers the event as the console client does: on a thread of its own.
    void deliver(const std::string& consoleId, const std::string& event) {
        // Joining at once keeps the by-reference captures valid; the idle run afterwards lets work
        // the handler queued on the test clock finish before the caller asserts.
        std::thread([&] { controller_->handleConsoleEvent(consoleId, event); }).join();
        clock_.runUntilIdle();
    }

    // Waits until the count reaches expected or 300ms run out, then returns the real count. To
    // prove that nothing was posted, ask for one more than allowed: arrived(key, 1) compared with
    // 0 uses the whole wait, whereas asking for 0 would be satisfied immediately.
    int arrived(std::string_view name, int expected) {
        const std::string key(name);
        clock_.runUntil([&] { return postCount(key) >= expected; }, 300ms);
        return postCount(key);
    }

    // Moves the wall clock and the timers together, as time passes for real.
    void pass(runtime::Duration delta) {
        // The wall clock moves first, so a timer fired by the advance below already sees the new
        // time.
        clock_.wallClock().advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(delta));
        clock_.advance(delta);
    }

    // Declared before controller_, so it is destroyed after the fixture's controller reference,
    // whose callback increments it.
    int windowClosed_ = 0;
    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());
};

TEST_F(ConsoleEventsTest, LostConsoleIsReportedOnlyAfterTheGracePeriod) {
    for (const std::string event : {"CONSOLE_OFFLINE", "BE_UNREACHABLE"}) {
        SCOPED_TRACE(event);
        const std::string consoleId = "lost-" + event;
        deliver(consoleId, event);
        EXPECT_EQ(logCount("EVENT " + event + " → disconnecting all domains (temporary)"), 1);
        // "lost-CONSOLE_OFFLINE" is exactly 20 characters and "lost-BE_UNREACHABLE" is 19, so the
        // cut leaves both ids whole.
        EXPECT_EQ(
            logCount("Console " + consoleId.substr(0, 20) + " lost — reporting it unreachable to OVX at "),
            1);
        EXPECT_TRUE(controller_->reachabilityGraceTasks.contains(consoleId));
    }
    // This message names no event, so it is counted once for both deliveries.
    EXPECT_EQ(logCount("All domains marked offline — errors on interaction"), 2);
    pass(59s);
    EXPECT_EQ(arrived(common::OVXPostName::consoleReachability, 1), 0);
    // 59s plus 1s makes 60s, the point at which both pending reports are due.
    pass(1s);
    EXPECT_EQ(arrived(common::OVXPostName::consoleReachability, 2), 2);
    EXPECT_TRUE(controller_->reachabilityGraceTasks.empty());
    EXPECT_EQ(logCount("unreachable past the grace period — reporting [reachability("), 2);
}

TEST_F(ConsoleEventsTest, OnlineWithinTheGracePeriodClearsEverythingAndReadsTheSwitchAgain) {
    controller_->syncLog->addTimeMismatchWarning("quarn_c1");
    deliver("c1", "CONSOLE_OFFLINE");
    deliver("c1", "CONSOLE_ONLINE");
    EXPECT_EQ(logCount("EVENT CONSOLE_ONLINE → reconnecting all domains + signaling"), 1);
    // Waiting for this final step means the checks below see the finished recovery.
    EXPECT_TRUE(clock_.runUntil([&] { return service_->callCount("getServiceSettings", "c1") == 1; }))
        << "the admin switch is read again last";
    EXPECT_TRUE(controller_->reachabilityGraceTasks.empty());
    EXPECT_FALSE(controller_->syncLog->hasTimeMismatchWarning("quarn_c1"));
    EXPECT_EQ(windowClosed_, 1);
    EXPECT_EQ(arrived(common::OVXPostName::availableToConnect, 1), 1);
    EXPECT_EQ(arrived(common::OVXPostName::eventClear, 1), 1);
    // Two minutes is well beyond the 60s grace period, so a task that survived the recovery would
    // have posted by now.
    pass(2min);
    EXPECT_EQ(arrived(common::OVXPostName::consoleReachability, 1), 0) << "never reported unreachable";
}

TEST_F(ConsoleEventsTest, ReachableAgainLeavesWhatClockSkewLeftBehind) {
    controller_->syncLog->addTimeMismatchWarning("quarn_c1");
    deliver("c1", "BE_UNREACHABLE");
    pass(61s);
    EXPECT_EQ(arrived(common::OVXPostName::consoleReachability, 1), 1) << "reported unreachable";
    deliver("c1", "BE_RECOVERED");
    EXPECT_TRUE(clock_.runUntil([&] { return service_->callCount("getServiceSettings", "c1") == 1; }));
    // The total is two: one post for the loss and one for the recovery.
    EXPECT_EQ(arrived(common::OVXPostName::consoleReachability, 2), 2) << "reported reachable again";
    EXPECT_EQ(
        logCount(
            "Console c1 reachable again — reporting [connectionType(true), reachability(c1, true)] to OVX"),
        1);
    EXPECT_TRUE(controller_->syncLog->hasTimeMismatchWarning("quarn_c1"));
    EXPECT_EQ(windowClosed_, 0);
    EXPECT_EQ(arrived(common::OVXPostName::availableToConnect, 1), 0);
}

TEST_F(ConsoleEventsTest, UnknownTypesAreIgnoredSilently) {
    // Wrong case and a trailing space show that event names must match exactly.
    for (const std::string event : {"console_online", "STORAGE_POOL_CREATED", "", "CLOCK_SKEW "}) {
        deliver("c1", event);
    }
    EXPECT_EQ(logCount("EVENT"), 0);
    EXPECT_TRUE(controller_->reachabilityGraceTasks.empty());
}

TEST_F(ConsoleEventsTest, AnOnlineConsoleWithoutADomainSkipsOnlyTheWarning) {
    // The warning belongs to the domain of c1, so an event from an unmapped console must leave it
    // in place while the other recovery steps still run.
    controller_->syncLog->addTimeMismatchWarning("quarn_c1");
    deliver("no-domain", "CONSOLE_ONLINE");
    EXPECT_TRUE(clock_.runUntil([&] { return service_->callCount("getServiceSettings", "no-domain") == 1; }));
    EXPECT_TRUE(controller_->syncLog->hasTimeMismatchWarning("quarn_c1"));
    EXPECT_EQ(arrived(common::OVXPostName::availableToConnect, 1), 1);
}

TEST_F(ConsoleEventsTest, DomainIdForConsole) {
    controller_->consoleToDomainMap = {{"mapped", "quarn_elsewhere"}};
    controller_->activeDomains = {{"quarn_x_1_2_3", "X"}, {"quarn_1_2_3", "Y"}};
    EXPECT_EQ(controller_->domainIdForConsole("mapped"), "quarn_elsewhere") << "the map wins";
    // The dot and colon are matched as underscores, giving 1_2_3. Both active domains end that
    // way, so the result depends on their order.
    EXPECT_EQ(controller_->domainIdForConsole("1.2:3"), "quarn_x_1_2_3")
        << "the first active domain that ends so";
    EXPECT_EQ(controller_->domainIdForConsole("9"), std::nullopt);
}

}  // namespace
}  // namespace quarn
