#include "common/network/console_reachability_reporter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

namespace quarn::common {
namespace {

using namespace std::chrono_literals;
using Post = ConsoleReachabilityReporter::Post;

class ConsoleReachabilityReporterTest : public ::testing::Test {
  protected:
    ConsoleReachabilityReporter reporter_{60s};
    const runtime::WallTime t0_ = runtime::WallTime{} + 1000h;
};

TEST_F(ConsoleReachabilityReporterTest, ALostConsoleIsReportedOnlyOnceItsGraceHasRunOut) {
    EXPECT_EQ(reporter_.lost("a", t0_), t0_ + 60s);
    EXPECT_EQ(reporter_.lost("a", t0_ + 10s), t0_ + 60s) << "a second loss keeps the deadline";
    EXPECT_EQ(reporter_.graceElapsed("a", t0_ + 60s),
              (std::vector<Post>{Post::reachability("a", false), Post::connectionType(false)}))
        << "the only known console: every console is unreachable";
    EXPECT_TRUE(reporter_.allUnreachable());
    EXPECT_EQ(reporter_.lost("a", t0_ + 70s), std::nullopt) << "already reported";
    EXPECT_EQ(reporter_.repeatPosts(), std::vector<Post>{Post::reachability("a", false)});

    EXPECT_EQ(reporter_.recovered("a"),
              (std::vector<Post>{Post::connectionType(true), Post::reachability("a", true)}));
    EXPECT_FALSE(reporter_.allUnreachable());
    EXPECT_TRUE(reporter_.repeatPosts().empty());
}

TEST_F(ConsoleReachabilityReporterTest, BackWithinTheGracePeriodIsNeverReported) {
    reporter_.lost("a", t0_);
    EXPECT_TRUE(reporter_.recovered("a").empty());
    EXPECT_TRUE(reporter_.graceElapsed("a", t0_ + 2min).empty());
    EXPECT_TRUE(reporter_.pendingDeadlines().empty());
}

TEST_F(ConsoleReachabilityReporterTest, SettlingAfterAPass) {
    reporter_.lost("verified", t0_);
    reporter_.lost("left", t0_);
    reporter_.settle({"verified", "failed"}, {{"verified", t0_ + 5s}}, {"failed"}, t0_ + 10s);
    EXPECT_EQ(reporter_.pendingDeadlines(), (std::map<std::string, runtime::WallTime>{{"failed", t0_ + 70s}}))
        << "verified consoles are reachable, failed ones are lost, others are forgotten";
    EXPECT_FALSE(reporter_.allUnreachable());
    EXPECT_EQ(reporter_.graceElapsed("failed", t0_ + 70s),
              std::vector<Post>{Post::reachability("failed", false)})
        << "one of two known consoles: not all unreachable";
    EXPECT_EQ(describe(reporter_.repeatPosts()), "[reachability(failed, false)]");
}

// Each case drives a fresh reporter (grace period 60 s, t0 as the start) and checks the posts of its last
// step, then what repeatPosts() gives twice in a row.
TEST_F(ConsoleReachabilityReporterTest, RulesTable) {
    struct Case {
        const char* name;
        std::function<std::vector<Post>(ConsoleReachabilityReporter&, runtime::WallTime)> steps;
        std::vector<Post> answer;
        std::vector<Post> firstRepeat;
        std::vector<Post> secondRepeat;
    };
    const std::vector<Case> cases = {
        {"grace elapsed with the wall clock set back still reports",
         [](ConsoleReachabilityReporter& r, runtime::WallTime t) {
             r.settle({"a", "b"}, {{"b", t}}, {"a"}, t);
             return r.graceElapsed("a", t - 1h);
         },
         {Post::reachability("a", false)},
         {Post::reachability("a", false)},
         {Post::reachability("a", false)}},
        {"grace elapsed for a console that is not pending answers nothing",
         [](ConsoleReachabilityReporter& r, runtime::WallTime t) { return r.graceElapsed("a", t + 2min); },
         {},
         {},
         {}},
        {"a console reported unreachable and verified by a pass is owed one post, after the false ones",
         [](ConsoleReachabilityReporter& r, runtime::WallTime t) {
             r.settle({"a", "b", "c"}, {}, {"a", "b", "c"}, t);
             r.graceElapsed("a", t + 60s);
             r.graceElapsed("b", t + 60s);
             r.graceElapsed("c", t + 60s);
             r.settle({"a", "b", "c"}, {{"a", t + 90s}, {"c", t + 90s}}, {"b"}, t + 90s);
             return std::vector<Post>{};
         },
         {},
         {Post::reachability("b", false), Post::reachability("a", true), Post::reachability("c", true)},
         {Post::reachability("b", false)}},
        {"a console only pending and verified by a pass owes nothing",
         [](ConsoleReachabilityReporter& r, runtime::WallTime t) {
             r.lost("a", t);
             r.settle({"a"}, {{"a", t + 10s}}, {}, t + 10s);
             return r.graceElapsed("a", t + 60s);
         },
         {},
         {},
         {}},
        {"a console owed a post and reported unreachable again owes nothing",
         [](ConsoleReachabilityReporter& r, runtime::WallTime t) {
             r.settle({"a", "b"}, {{"b", t}}, {"a"}, t);
             r.graceElapsed("a", t + 60s);
             r.settle({"a", "b"}, {{"a", t + 70s}, {"b", t + 70s}}, {}, t + 70s);
             r.lost("a", t + 80s);
             return r.graceElapsed("a", t + 140s);
         },
         {Post::reachability("a", false)},
         {Post::reachability("a", false)},
         {Post::reachability("a", false)}},
        {"a console owed a post that leaves the passes is forgotten",
         [](ConsoleReachabilityReporter& r, runtime::WallTime t) {
             r.settle({"a", "b"}, {{"b", t}}, {"a"}, t);
             r.graceElapsed("a", t + 60s);
             r.settle({"a", "b"}, {{"a", t + 70s}, {"b", t + 70s}}, {}, t + 70s);
             r.settle({"b"}, {{"b", t + 80s}}, {}, t + 80s);
             return std::vector<Post>{};
         },
         {},
         {},
         {}},
        {"recovery of the only unreachable console brings the connection type back first",
         [](ConsoleReachabilityReporter& r, runtime::WallTime t) {
             r.lost("a", t);
             r.graceElapsed("a", t + 60s);
             return r.recovered("a");
         },
         {Post::connectionType(true), Post::reachability("a", true)},
         {},
         {}},
        {"a second loss while pending keeps the first deadline, and one report",
         [](ConsoleReachabilityReporter& r, runtime::WallTime t) {
             r.lost("a", t);
             EXPECT_EQ(r.lost("a", t + 30s), t + 60s);
             auto first = r.graceElapsed("a", t + 60s);
             EXPECT_TRUE(r.graceElapsed("a", t + 61s).empty());
             return first;
         },
         {Post::reachability("a", false), Post::connectionType(false)},
         {Post::reachability("a", false)},
         {Post::reachability("a", false)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleReachabilityReporter reporter{60s};
        EXPECT_EQ(c.steps(reporter, t0_), c.answer);
        EXPECT_EQ(reporter.repeatPosts(), c.firstRepeat);
        EXPECT_EQ(reporter.repeatPosts(), c.secondRepeat);
    }
}

}  // namespace
}  // namespace quarn::common
