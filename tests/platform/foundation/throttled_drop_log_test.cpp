#include "platform/foundation/throttled_drop_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quarn::platform {
namespace {

using ::testing::ElementsAre;

// Each sender is held to its first line and one count per interval, independently of the others; a quiet
// interval makes a sender new again; the counts still owed are written when the log goes.
TEST(ThrottledDropLog, WritesEachSendersFirstDropThenOneCountPerInterval) {
    runtime::ManualTimerService timers;
    std::vector<std::string> lines;
    {
        ThrottledDropLog log(timers, std::chrono::seconds(10),
                             [&](const std::string& line) { lines.push_back(line); });

        log.dropped("pid 1", "first from 1");
        for (int i = 0; i < 3; ++i) {
            log.dropped("pid 1", "more from 1");
        }
        log.dropped("pid 2", "first from 2");  // not held back by the other sender's flood
        timers.advance(std::chrono::seconds(10));
        log.dropped("pid 2", "again from 2");  // pid 2 was quiet for the interval
        log.dropped("pid 1", "more from 1");   // pid 1 is still being counted
        timers.advance(std::chrono::seconds(10));
        timers.advance(std::chrono::seconds(10));
        log.dropped("pid 1", "later from 1");
        log.dropped("pid 1", "more from 1");
        log.dropped("pid 1", "more from 1");
    }

    EXPECT_THAT(lines, ElementsAre("first from 1", "first from 2",
                                   "dropped 3 more messages from pid 1 in the last 10 s", "again from 2",
                                   "dropped 1 more message from pid 1 in the last 10 s", "later from 1",
                                   "dropped 2 more messages from pid 1 in the last 10 s"));
    EXPECT_EQ(timers.pendingCount(), 0u);
}

}  // namespace
}  // namespace quarn::platform
