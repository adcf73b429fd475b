/*
 * Drives the clock change watcher with an eventfd in place of a real clock, so a test can signal a
 * change at will. A signal makes the descriptor readable, the pool calls consume() on the source,
 * and a reported change is posted through the notification center on the main loop, where the
 * fixture records it. The test and the source share one FakeClock, whose atomics let the test
 * thread steer and count readings made on the pool. One last test uses the timerfd source.
 */
#include "platform/foundation/system_clock_change_watcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/notification_center.hpp"
#include "platform/foundation/timerfd_clock_change_source.hpp"
#include "runtime/diagnostics.hpp"
#include "support/manual_clock_fixture.hpp"

namespace quarn::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What a test holds of its fake source: an eventfd that stands for the clock being set, and a switch that
// makes the next reading fail.
struct FakeClock {
    // The counter starts at zero, so the descriptor is not readable until set(). EFD_NONBLOCK
    // makes a read without a signal fail at once instead of blocking a pool thread.
    FakeClock() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~FakeClock() { ::close(fd); }

    // Adds one to the eventfd counter. Signals given before the next read add up and are taken by
    // it together, so two quick calls can count as one change.
    void set() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd, &one, sizeof(one));
    }

    const int fd;
    std::atomic<bool> failNextReading{false};
    std::atomic<int> readings{0};
};

class FakeClockChangeSource final : public ClockChangeSource {
  public:
    // Shared ownership keeps the descriptor open for as long as the source exists, and lets the
    // test go on signalling after the watcher has gone.
    explicit FakeClockChangeSource(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}

    int descriptor() const override { return clock_->fd; }
    Reading consume() override {
        ++clock_->readings;
        std::uint64_t count = 0;
        // A successful read resets the counter to zero, so the descriptor stops being readable
        // until the next set().
        const bool changed = ::read(clock_->fd, &count, sizeof(count)) == sizeof(count);
        // Checked after the read, so a failing reading still uses up the signal. The exchange
        // clears the flag, which makes the failure happen once.
        if (clock_->failNextReading.exchange(false)) {
            return Reading::failed;
        }
        return changed ? Reading::clockChanged : Reading::nothing;
    }

  private:
    std::shared_ptr<FakeClock> clock_;
};

class SystemClockChangeWatcherTest : public testing::ManualClockTest {
  protected:
    SystemClockChangeWatcherTest() {
        observer_ = center_.addObserver(std::string(kSystemClockDidChangeNotification),
                                        [this](const Notification& n) {
                                            posts_.push_back(n);
                                            // Stays false after a single delivery off the main
                                            // thread, so one check at the end covers every post.
                                            onMainThread_ = onMainThread_ && clock_.loop().isMainThread();
                                        });
        runtime::setDiagnosticSink([this](runtime::DiagnosticLevel, std::string_view text) {
            // Diagnostics may arrive from a pool thread while the test reads the list.
            std::lock_guard lock(mutex_);
            diagnostics_.emplace_back(text);
        });
    }
    // The sink captures this, so it is removed before the members it writes to are destroyed.
    ~SystemClockChangeWatcherTest() override { runtime::setDiagnosticSink({}); }

    std::unique_ptr<SystemClockChangeWatcher> watchFake() {
        return std::make_unique<SystemClockChangeWatcher>(clock_.loop(), center_, clock_.pool(),
                                                          std::make_unique<FakeClockChangeSource>(fake_));
    }
    bool waitForPosts(std::size_t count) {
        // Extra posts satisfy this too; a test that needs an exact count settles first and then
        // compares.
        return clock_.runUntil([&] { return posts_.size() >= count; });
    }
    // Lets the pool and the main loop run for a moment.
    void settle() {
        // The condition is never true, so the run ends only at its 50 ms limit.
        clock_.runUntil([] { return false; }, 50ms);
    }
    std::vector<std::string> diagnostics() {
        std::lock_guard lock(mutex_);
        return diagnostics_;
    }

    NotificationCenter center_;
    ObserverToken observer_;
    std::vector<Notification> posts_;
    bool onMainThread_ = true;
    std::shared_ptr<FakeClock> fake_ = std::make_shared<FakeClock>();
    std::mutex mutex_;
    std::vector<std::string> diagnostics_;
};

TEST_F(SystemClockChangeWatcherTest, PostsOnceOnTheMainLoopForEachChangeAndNothingOtherwise) {
    const auto watcher = watchFake();
    settle();
    EXPECT_TRUE(posts_.empty());

    fake_->set();
    ASSERT_TRUE(waitForPosts(1));
    EXPECT_EQ(posts_.front(), Notification(std::string(kSystemClockDidChangeNotification)))
        << "no object, empty userInfo";

    // The wait is armed again after each report.
    fake_->set();
    ASSERT_TRUE(waitForPosts(2));
    settle();
    EXPECT_EQ(posts_.size(), 2u);
    EXPECT_TRUE(onMainThread_);
}

TEST_F(SystemClockChangeWatcherTest, NothingIsPostedOnceTheWatcherIsGone) {
    auto watcher = watchFake();
    fake_->set();
    // The pool reads the change and queues the post; the main loop has not run it when the watcher goes.
    for (int i = 0; i < 200 && fake_->readings.load() == 0; ++i) {
        // Sleeps rather than calling runUntil(), because running the main loop would deliver the
        // queued post before the watcher is destroyed.
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(fake_->readings.load(), 1);
    watcher.reset();
    settle();
    EXPECT_TRUE(posts_.empty());

    // And later changes reach nobody.
    fake_->set();
    settle();
    EXPECT_TRUE(posts_.empty());
}

TEST_F(SystemClockChangeWatcherTest, AFailingSourceIsLoggedAndStopsTheWatcher) {
    const auto watcher = watchFake();
    // Set before the signal; the other way round, the pool could take the reading before the
    // failure was armed.
    fake_->failNextReading = true;
    fake_->set();
    ASSERT_TRUE(clock_.runUntil([&] { return !diagnostics().empty(); }));
    EXPECT_THAT(diagnostics().front(), HasSubstr("clock changes are no longer reported"));

    fake_->set();
    settle();
    EXPECT_TRUE(posts_.empty());
    // The second signal leaves the count at 1, so the silence comes from the watcher having
    // stopped and not from a reading that found nothing.
    EXPECT_EQ(fake_->readings.load(), 1) << "the source is not read again";
}

TEST_F(SystemClockChangeWatcherTest, TheTimerfdWatcherStartsQuietlyAndPostsNothingWithoutAChange) {
    {
        // No source is passed, so the watcher uses its own. The scope ends its life before the
        // checks, which therefore cover its shutdown as well.
        const SystemClockChangeWatcher watcher(clock_.loop(), center_, clock_.pool());
        settle();
    }
    EXPECT_TRUE(posts_.empty());
    EXPECT_TRUE(diagnostics().empty()) << (diagnostics().empty() ? "" : diagnostics().front());

    // Unset, the timer reads as nothing to report (and stays armed).
    std::string error;
    const auto source = TimerfdClockChangeSource::create(error);
    ASSERT_NE(source, nullptr) << error;
    EXPECT_EQ(source->consume(), ClockChangeSource::Reading::nothing);
}

}  // namespace
}  // namespace quarn::platform
