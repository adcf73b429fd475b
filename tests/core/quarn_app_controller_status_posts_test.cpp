/*
 * Checks the posts about lost consoles, connection type and changed access. A lost console is
 * first given a 60 s grace task, and only if it is not back by then is it posted as unreachable.
 * The tests call the controller's methods directly and never start(), so no periodic timer adds
 * posts of its own. They move the manual clock and then read what the bus delivered, either by
 * waiting for a number of posts or by sending a barrier post and reading what came in ahead of it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/identity_app/ovx_bus_names.hpp"
#include "core/quarn_app_controller.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The controller's reachability posts and access-change messages, as the identity app's end of the bus
// receives them.
class StatusPostsTest : public testing::AppHarness {
  protected:
    StatusPostsTest() {
        for (const auto name : {common::OVXPostName::consoleReachability, common::OVXPostName::connectionType,
                                common::OVXPostName::message}) {
            watchPosts(std::string(name));
        }
    }

    // The reachability posts received so far, as "console=true|false", once `count` have come (or 300 ms).
    std::vector<std::string> reachabilityPosts(int count) {
        const std::string name(common::OVXPostName::consoleReachability);
        // The result is ignored on purpose: on a timeout the caller gets whatever has come. Asking
        // for one more than expected, or for one when none is expected, leaves a surplus post 300
        // ms to show up.
        clock_.runUntil([&] { return postCount(name) >= count; }, 300ms);
        std::vector<std::string> posts;
        for (const auto& info : postsOf(name)) {
            posts.push_back(info.at("consoleId").get<std::string>() + "=" +
                            (info.at("reachable").get<bool>() ? "true" : "false"));
        }
        return posts;
    }

    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());
};

TEST_F(StatusPostsTest, AWallClockSetBackDuringTheGraceSleepStillReports) {
    controller_->reportConsoleLost("c1");
    clock_.runUntilIdle();  // the grace task sleeps towards its deadline
    // Only the wall clock moves back. A task that measured its deadline against it again on waking
    // would find an hour still to go and report nothing after the 60 s below.
    clock_.wallClock().advance(-1h);
    clock_.advance(60s);
    EXPECT_EQ(reachabilityPosts(1), std::vector<std::string>{"c1=false"});
    // A task that has reported also takes itself out of the map.
    EXPECT_TRUE(controller_->reachabilityGraceTasks.empty());
}

// Ending the sleep is not enough to report: a recovery that comes between the timer firing and the
// task resuming must still win.
TEST_F(StatusPostsTest, ACancelThatLandsAfterTheGraceTimerFiredPostsNothing) {
    controller_->reportConsoleLost("c1");
    clock_.runUntilIdle();
    // The timer fires and queues the grace task's wake-up; the recovery runs before the wake-up does.
    clock_.timers().advance(60s);
    controller_->reportConsoleRecovered("c1");
    clock_.runUntilIdle();
    EXPECT_TRUE(reachabilityPosts(1).empty());
    EXPECT_TRUE(controller_->reachability.unreachableConsoles().empty());
}

TEST_F(StatusPostsTest, AConsoleVerifiedByAPassAfterItWasReportedIsReportedReachableOnce) {
    // The arguments are the known consoles, those verified with the time of it, and those found
    // lost. Here c2 is verified and c1 begins its grace period.
    controller_->settleReachability({"c1", "c2"}, {{"c2", clock_.wallClock().now()}}, {"c1"});
    clock_.advance(60s);
    ASSERT_EQ(reachabilityPosts(1), std::vector<std::string>{"c1=false"});

    // Now c1 is verified later than it was reported lost, which calls for a single "true" post.
    // The second of the two status posts below must not repeat it.
    controller_->settleReachability({"c1", "c2"},
                                    {{"c1", clock_.wallClock().now()}, {"c2", clock_.wallClock().now()}}, {});
    controller_->postConnectionStatus();
    controller_->postConnectionStatus();
    EXPECT_EQ(reachabilityPosts(3), (std::vector<std::string>{"c1=false", "c1=true"}))
        << "the identity app hears it is back, once";
    // The generation counts the grace tasks scheduled for a console, and the second pass scheduled
    // none.
    EXPECT_EQ(controller_->reachabilityGraceGenerations.at("c1"), 1);
}

TEST_F(StatusPostsTest, ReachabilityEdgeCases) {
    using common::QuarnConnectionType;
    using Post = common::ConsoleReachabilityReporter::Post;
    // Each case runs its steps on a new controller and lists the expected posts in order of
    // arrival, reachability and connection type separately.
    struct Case {
        const char* name;
        std::function<void(QuarnAppController&, testing::ManualClock&)> steps;
        std::vector<std::string> reachability;
        std::vector<int> connectionTypes;
    };
    const std::vector<Case> cases = {
        {"lost and back within 60 s is never reported",
         [](QuarnAppController& c, testing::ManualClock& clock) {
             c.reportConsoleLost("c1");
             clock.advance(30s);
             // Recovery comes at 30 s, and the following 60 s run past the original deadline to
             // show that the task is really cancelled.
             c.reportConsoleRecovered("c1");
             clock.advance(60s);
         },
         {},
         {}},
        {"a second report replaces the grace task: only the newest reports",
         [](QuarnAppController& c, testing::ManualClock& clock) {
             c.reportConsoleLost("c1");
             clock.advance(10s);
             // The first deadline is at 60 s, this one at 10 + 60 = 70 s. At 65 s the newer task
             // must still be waiting, and by 75 s it alone has reported.
             c.scheduleReachabilityGraceReport("c1", clock.wallClock().now() + 60s);
             clock.advance(55s);
             EXPECT_TRUE(c.reachabilityGraceTasks.contains("c1")) << "the first deadline passed silently";
             clock.advance(10s);
             // Each scheduling raises the generation, so two reports for c1 leave it at 2.
             EXPECT_EQ(c.reachabilityGraceGenerations.at("c1"), 2);
         },
         {"c1=false"},
         {0}},
        {"a deadline already past reports at once",
         [](QuarnAppController& c, testing::ManualClock& clock) {
             c.reportConsoleLost("c1");
             // A deadline 5 s in the past replaces the one 60 s ahead, and the report goes out
             // without the clock moving.
             c.scheduleReachabilityGraceReport("c1", clock.wallClock().now() - 5s);
             clock.runUntilIdle();
         },
         {"c1=false"},
         {0}},
        {"while every console is unreachable the periodic post sends type 0",
         [](QuarnAppController& c, testing::ManualClock& clock) {
             // c1 is the only console this controller knows, so its loss makes all of them
             // unreachable. The periodic post then repeats "c1=false" and sends type 0 in place of
             // the in-process type.
             c.sdkConnectionType = QuarnConnectionType::inProcess;
             c.reportConsoleLost("c1");
             clock.advance(60s);
             c.postConnectionStatus();
         },
         {"c1=false", "c1=false"},
         {0, 0}},
        {"connectionType(false) sends type 0 whatever the current type",
         [](QuarnAppController& c, testing::ManualClock&) {
             c.sdkConnectionType = QuarnConnectionType::inProcess;
             // The flag chooses between type 0 and the current type, which is sent as 2 here.
             c.deliverReachabilityPosts({Post::connectionType(false), Post::connectionType(true)});
         },
         {},
         {0, 2}},
        {"settling keeps a pending console's grace task and its deadline",
         [](QuarnAppController& c, testing::ManualClock& clock) {
             c.reportConsoleLost("c1");
             clock.runUntilIdle();
             const auto task = c.reachabilityGraceTasks.at("c1").id();
             clock.advance(30s);
             // A pass that finds c1 still lost at 30 s must not restart the wait: the report is
             // due at 60 s, not 90 s. No type 0 goes with it, because c2 is still reachable.
             c.settleReachability({"c1", "c2"}, {{"c2", clock.wallClock().now()}}, {"c1"});
             EXPECT_EQ(c.reachabilityGraceTasks.at("c1").id(), task);
             clock.advance(30s);
         },
         {"c1=false"},
         {}},
    };
    const std::string reachability(common::OVXPostName::consoleReachability);
    const std::string type(common::OVXPostName::connectionType);
    watchPosts("test.barrier");
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Received posts pile up over the whole test, so each case looks only at those beyond the
        // sizes noted here.
        const auto before = postsOf(reachability).size();
        const auto typesBefore = postsOf(type).size();
        // A new controller gives the case its own generations, tasks and set of lost consoles.
        auto controller = std::make_shared<QuarnAppController>(context());
        c.steps(*controller, clock_);
        // Once the barrier is in, the case's own posts are in as well, so an empty list can be
        // checked without waiting for a timeout.
        bus_.post("test.barrier", c.name);
        ++round;
        ASSERT_TRUE(clock_.runUntil([&] { return postCount("test.barrier") == round; }));
        std::vector<std::string> posts;
        const auto all = postsOf(reachability);
        for (auto index = before; index < all.size(); ++index) {
            posts.push_back(all[index].at("consoleId").get<std::string>() + "=" +
                            (all[index].at("reachable").get<bool>() ? "true" : "false"));
        }
        std::vector<int> types;
        const auto allTypes = postsOf(type);
        for (auto index = typesBefore; index < allTypes.size(); ++index) {
            types.push_back(allTypes[index].at("connectionType").get<int>());
        }
        EXPECT_EQ(posts, c.reachability);
        EXPECT_EQ(types, c.connectionTypes);
    }
}

TEST_F(StatusPostsTest, AccessChanges) {
    // The maps go from domain id to console name. Ids decide what was added or removed, and names
    // serve only for the text.
    struct Case {
        const char* name;
        std::map<std::string, std::string> old;
        std::map<std::string, std::string> current;
        std::vector<std::string> messages;
    };
    // In the second case d4 is new while d2 and d3 are gone. The removed names come out as "Attic,
    // Office", sorted by name and not by id. Names are not merged either, so two ids called Lab
    // give "Lab, Lab".
    const std::vector<Case> cases = {
        {"equal keys, a renamed console alone", {{"d1", "Lab"}}, {{"d1", "Lab 2"}}, {}},
        {"one added and two removed: added first, names sorted",
         {{"d1", "Lab"}, {"d2", "Office"}, {"d3", "Attic"}},
         {{"d1", "Lab"}, {"d4", "Home"}},
         {"You now have access to Orvex Quarn on Home.",
          "Your access to Orvex Quarn on Attic, Office has been removed."}},
        {"every console lost",
         {{"d1", "Lab"}, {"d2", "Office"}},
         {},
         {"Your access to Orvex Quarn on Lab, Office has been removed."}},
        {"two consoles of one name are listed twice",
         {},
         {{"d1", "Lab"}, {"d2", "Lab"}},
         {"You now have access to Orvex Quarn on Lab, Lab."}},
        {"placeholders and line breaks in a name stay as they are",
         {},
         {{"d1", "A%@B"}, {"d2", "{} %d\nC"}},
         {"You now have access to Orvex Quarn on A%@B, {} %d\nC."}},
    };
    const std::string name(common::OVXPostName::message);
    watchPosts("test.barrier");
    std::size_t seen = 0;
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One controller serves all the cases, since both the old and the current consoles are
        // passed in on each call.
        controller_->reportAccessChanges(c.old, c.current);
        // Sent after the case's messages on the same socket: once it is in, so are they.
        bus_.post("test.barrier", c.name);
        ++round;
        ASSERT_TRUE(clock_.runUntil([&] { return postCount("test.barrier") == round; }));
        const auto posts = postsOf(name);
        std::vector<std::string> messages;
        for (std::size_t index = seen; index < posts.size(); ++index) {
            EXPECT_EQ(posts[index].at("title"), "Access Permissions Updated");
            messages.push_back(posts[index].at("message").get<std::string>());
        }
        // Moves the start past this case's messages, so the next case does not count them again.
        seen = posts.size();
        EXPECT_EQ(messages, c.messages);
    }
    // The pattern stops at the line break inside the console's name.
    EXPECT_EQ(logCount("Quarn access added: A%@B, {} %d"), 1);
    EXPECT_EQ(logCount("Quarn access removed: Attic, Office"), 1);
    // A rename under an unchanged id must not be logged as new access.
    EXPECT_EQ(logCount("Quarn access added: Lab 2"), 0);
}

}  // namespace
}  // namespace quarn
