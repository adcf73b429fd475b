/*
 * Tests that console events handed to the dispatcher reach its named handlers one after another on
 * a thread of the dispatcher's own. The recorder handlers append what they hear to a list that is
 * shared with the test thread under a mutex, and the test waits for the list to reach a given
 * length before it compares the entries or changes the handlers again.
 */
#include "common/console_client/console_event_dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace quarn::common {
namespace {

class ConsoleEventDispatcherTest : public ::testing::Test {
  protected:
    ConsoleEventDispatcher::Handler recorder(std::string name) {
        return [this, name](const std::string& consoleId, const std::string& type, const std::string&,
                            const std::string&) {
            std::lock_guard lock(mutex_);
            seen_.push_back(name + ":" + consoleId + ":" + type);
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }
    bool waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping, so events recorded before the wait count too;
        // after two seconds without enough of them the result is false.
        return changed_.wait_for(lock, std::chrono::seconds(2), [&] { return seen_.size() >= count; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
    std::vector<std::thread::id> threads_;
    ConsoleEventDispatcher dispatcher_;  // last: stops first
};

TEST_F(ConsoleEventDispatcherTest, EventsReachEveryHandlerInOrderOnTheDispatchersThread) {
    dispatcher_.addHandler("a", recorder("a"));
    dispatcher_.addHandler("b", recorder("b"));
    dispatcher_.addHandler("a", recorder("a2"));  // replaces "a" in its place
    dispatcher_.deliver({"c1", "CONSOLE_OFFLINE", "", "{}"});
    dispatcher_.deliver({"c2", "CONSOLE_ONLINE", "", "{}"});
    ASSERT_TRUE(waitForCount(4));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(seen_, (std::vector<std::string>{"a2:c1:CONSOLE_OFFLINE", "b:c1:CONSOLE_OFFLINE",
                                               "a2:c2:CONSOLE_ONLINE", "b:c2:CONSOLE_ONLINE"}));
    for (const auto id : threads_) {
        EXPECT_EQ(id, dispatcher_.threadId());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST_F(ConsoleEventDispatcherTest, ARemovedHandlerHearsNoMoreAndAHandlerMayChangeTheTable) {
    // The handler changes the table from inside its own call, so the dispatcher cannot be holding
    // a non-recursive lock on the table while it calls.
    dispatcher_.addHandler("self-removing",
                           [this](auto&&...) { dispatcher_.removeHandler("self-removing"); });
    dispatcher_.addHandler("kept", recorder("kept"));
    dispatcher_.deliver({"c", "BE_UNREACHABLE", "", "{}"});
    dispatcher_.deliver({"c", "BE_RECOVERED", "", "{}"});
    ASSERT_TRUE(waitForCount(2));
    dispatcher_.removeHandler("kept");
    // The marker gives the test something to wait for: kept, added earlier, would have recorded
    // CLOCK_SKEW before it if it were still registered.
    dispatcher_.addHandler("marker", recorder("marker"));
    dispatcher_.deliver({"c", "CLOCK_SKEW", "", "{}"});
    ASSERT_TRUE(waitForCount(3));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(seen_, (std::vector<std::string>{"kept:c:BE_UNREACHABLE", "kept:c:BE_RECOVERED",
                                               "marker:c:CLOCK_SKEW"}));
}

TEST_F(ConsoleEventDispatcherTest, AHandlerThatThrowsDoesNotStopTheOthers) {
    dispatcher_.addHandler("thrower", [](auto&&...) { throw std::runtime_error("handler failed"); });
    dispatcher_.addHandler("kept", recorder("kept"));
    dispatcher_.deliver({"c", "CLOCK_SKEW", "", "{}"});
    // The second event shows that the dispatcher's thread outlives the exception.
    dispatcher_.deliver({"c", "BE_RECOVERED", "", "{}"});
    EXPECT_TRUE(waitForCount(2));
}

}  // namespace
}  // namespace quarn::common
