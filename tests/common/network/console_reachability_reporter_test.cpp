#include "common/network/console_reachability_reporter.hpp"

#include <gtest/gtest.h>

#include <chrono>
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
    EXPECT_TRUE(reporter_.graceElapsed("a", t0_ + 59s).empty()) << "not yet due";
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

}  // namespace
}  // namespace quarn::common
