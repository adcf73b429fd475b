#include "common/monitors/syncing_count_smoother.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quarn::common {
namespace {

TEST(SyncingCountSmootherTest, AnswersTheMaximumOfTheLastThreeCounts) {
    struct Case {
        const char* name;
        std::vector<int> counts;
        std::vector<int> smoothed;
    };
    const std::vector<Case> cases = {
        {"a rise shows at once", {0, 5, 9}, {0, 5, 9}},
        {"a drop shows after three polls of the lower count", {9, 0, 0, 0, 0}, {9, 9, 9, 0, 0}},
        {"a one-poll dip between transfers is hidden", {4, 0, 4, 0, 4}, {4, 4, 4, 4, 4}},
        {"a slow fall steps down one window behind", {6, 5, 4, 3, 2}, {6, 6, 6, 5, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncingCountSmoother smoother(3);
        std::vector<int> smoothed;
        for (const int count : c.counts) {
            smoothed.push_back(smoother.record(count));
        }
        EXPECT_EQ(smoothed, c.smoothed);
    }
}

TEST(SyncingCountSmootherTest, ResetForgetsEveryCount) {
    SyncingCountSmoother smoother(3);
    smoother.record(7);
    smoother.reset();
    EXPECT_EQ(smoother.record(1), 1);
    EXPECT_EQ(smoother.record(0), 1);
}

}  // namespace
}  // namespace quarn::common
