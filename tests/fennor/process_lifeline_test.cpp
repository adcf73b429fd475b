#include "fennor/process_lifeline.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/manual_clock_fixture.hpp"
#include "support/xpc_test_support.hpp"

namespace quarn::fennor {
namespace {

using quarn::testing::waitUntil;

class ProcessLifelineTest : public quarn::testing::ManualClockTest {
  protected:
    ProcessLifelineTest() { EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0); }
    ~ProcessLifelineTest() override {
        if (ends_[1] >= 0) {
            ::close(ends_[1]);
        }
    }

    void closeWriteEnd() {
        ::close(ends_[1]);
        ends_[1] = -1;
    }

    int ends_[2] = {-1, -1};
    std::atomic<int> ended_{0};
};

TEST_F(ProcessLifelineTest, EndsOnceWhenTheOtherEndClosesButNotForABytePassingBy) {
    const ProcessLifeline lifeline(clock_.pool(), ends_[0], [this] { ++ended_; });
    ASSERT_EQ(::write(ends_[1], "x", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ended_.load(), 0);

    closeWriteEnd();
    EXPECT_TRUE(waitUntil([&] { return ended_.load() == 1; }));
}

TEST_F(ProcessLifelineTest, AWatchThatIsGoneCallsNothing) {
    {
        const ProcessLifeline lifeline(clock_.pool(), ends_[0], [this] { ++ended_; });
    }
    closeWriteEnd();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ended_.load(), 0);
}

}  // namespace
}  // namespace quarn::fennor
