/*
 * Checks a lifeline on a real pipe: the test holds the write end, the lifeline reads the other
 * one, hands on complete lines as messages and calls its end handler when the write end closes.
 * The callbacks run on the clock's pool, so what they share with the test is atomic or behind a
 * mutex.
 */
#include "fennor/process_lifeline.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fileprovider/extension_program.hpp"
#include "support/manual_clock_fixture.hpp"
#include "support/xpc_test_support.hpp"

namespace quarn::fennor {
namespace {

using quarn::testing::waitUntil;

class ProcessLifelineTest : public quarn::testing::ManualClockTest {
  protected:
    ProcessLifelineTest() { EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0); }
    ~ProcessLifelineTest() override {
        // The write end alone is closed here; the read end was handed to the lifeline.
        if (ends_[1] >= 0) {
            ::close(ends_[1]);
        }
    }

    void closeWriteEnd() {
        ::close(ends_[1]);
        // Marks the end as closed, so the destructor does not close a number that may already
        // belong to another file.
        ends_[1] = -1;
    }

    int ends_[2] = {-1, -1};
    std::atomic<int> ended_{0};
};

TEST_F(ProcessLifelineTest, HandsOnEachWholeLineInOrderThenEndsOnceWhenTheOtherEndCloses) {
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<std::string> atEnd;
    const ProcessLifeline lifeline(
        clock_.pool(), ends_[0],
        [&] {
            std::lock_guard lock(mutex);
            // A snapshot taken when the end is reported, which would lack any message delivered
            // after it.
            atEnd = messages;
            ++ended_;
        },
        [&](const std::string& message) {
            std::lock_guard lock(mutex);
            messages.push_back(message);
        });
    const std::string overlong(platform::kExtensionMessageMaxLength + 10, 'x');
    // The chunks cut across lines: "signal" and "Enumerator B" arrive in separate writes and must
    // be joined into one message.
    for (const std::string& bytes : {std::string("signalEnumerator A\nsignal"), std::string("Enumerator B"),
                                     std::string("\n\n"), overlong + "\n", std::string("last\npartial")}) {
        ASSERT_EQ(::write(ends_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return messages.size() == 3;
    }));
    EXPECT_EQ(ended_.load(), 0) << "a byte passing by is no reason to end";

    closeWriteEnd();
    EXPECT_TRUE(waitUntil([&] { return ended_.load() == 1; }));
    std::lock_guard lock(mutex);
    EXPECT_THAT(atEnd, ::testing::ElementsAre("signalEnumerator A", "signalEnumerator B", "last"))
        << "empty, overlong and unfinished lines are dropped; the end comes after every message";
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
