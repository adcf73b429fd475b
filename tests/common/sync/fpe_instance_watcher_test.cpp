#include "common/sync/fpe_instance_watcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/identity_app/shared_container_defaults.hpp"
#include "platform/foundation/shared_defaults.hpp"
#include "support/environment_fixture.hpp"

namespace quarn::common {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The announcements the callbacks received, as "<callback>:<nonce>", and the threads they came on.
class Announcements {
  public:
    FPEInstanceWatcher::AnnounceHandler recorder(const std::string& name) {
        return [this, name](const std::string& nonce) {
            std::lock_guard lock(mutex_);
            seen_.push_back(name + ":" + nonce);
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        };
    }

    // Waits (a fraction of a second at most) until `count` announcements have arrived.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 2s, [&] { return seen_.size() >= count; });
    }

    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
    std::vector<std::thread::id> threads_;
};

// The reads of one watcher's defaults, one of them held: the read made on the thread that called
// holdThisThread() reads the file, then waits until release(). The reads made on other threads (the
// watcher's own) are counted.
class ReadGate {
  public:
    explicit ReadGate(const platform::Environment& environment)
        : defaults_(std::make_shared<const SharedContainerDefaults>(environment)) {}

    FPEInstanceWatcher::Reader reader() {
        return [this] {
            auto published = defaults_->strings();
            std::unique_lock lock(mutex_);
            if (std::this_thread::get_id() == heldThread_) {
                heldThread_ = {};
                holding_ = true;
                changed_.notify_all();
                changed_.wait_for(lock, 2s, [&] { return released_; });
                holding_ = false;
            } else {
                ++otherReads_;
                changed_.notify_all();
            }
            return published;
        };
    }

    void holdThisThread() {
        std::lock_guard lock(mutex_);
        heldThread_ = std::this_thread::get_id();
    }
    bool waitUntilHolding() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 2s, [&] { return holding_; });
    }
    bool waitForOtherReads(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return otherReads_ >= count; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    const std::shared_ptr<const SharedContainerDefaults> defaults_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread::id heldThread_;
    bool holding_ = false;
    bool released_ = false;
    std::size_t otherReads_ = 0;
};

// Publishes as an extension instance does, through the shared defaults of the extension's group. sync()
// waits until the watcher has read every change made before it: it publishes a fresh nonce for a domain
// of its own and waits for that announcement, which comes after the reads of everything written earlier.
class FPEInstanceWatcherTest : public testing::EnvironmentTest {
  protected:
    FPEInstanceWatcherTest() { watchSentinel(); }

    void publish(const std::string& domainId, const std::string& nonce) {
        ASSERT_TRUE(defaults_.setString("fpe_instance_" + domainId, nonce));
    }
    void withdraw(const std::string& domainId) {
        platform::SharedDefaults group(environment_.folders, environment_.settings.extensionAppGroup);
        ASSERT_TRUE(group.removeValue("fpe_instance_" + domainId));
    }

    void watchSentinel() { watcher_->watch("sentinel", sentinel_.recorder("sentinel")); }

    void sync() {
        const std::size_t next = sentinel_.seen().size() + 1;
        publish("sentinel", "s" + std::to_string(next) + "-" + std::to_string(++sentinelRound_));
        ASSERT_TRUE(sentinel_.waitFor(next)) << "the watcher did not read the change";
    }

    SharedContainerDefaults defaults_{environment_};
    Announcements announced_;
    Announcements sentinel_;
    int sentinelRound_ = 0;
    std::unique_ptr<FPEInstanceWatcher> watcher_ = std::make_unique<FPEInstanceWatcher>(environment_);
};

TEST_F(FPEInstanceWatcherTest, AnnouncesEachNewlyPublishedNonceOnceOnItsOwnThread) {
    publish("d1", "n0");
    watcher_->watch("d1", announced_.recorder("d1"));
    watcher_->watch("d2", announced_.recorder("d2"));
    sync();
    EXPECT_THAT(announced_.seen(), IsEmpty()) << "a nonce published before the watch is not new";

    publish("d1", "n1");
    ASSERT_TRUE(announced_.waitFor(1));
    EXPECT_THAT(announced_.seen(), ElementsAre("d1:n1"));
    EXPECT_NE(announced_.threads().front(), std::this_thread::get_id());

    // The same nonce again, and other keys of the group: nothing new.
    publish("d1", "n1");
    ASSERT_TRUE(defaults_.setString("unrelated", "x"));
    ASSERT_TRUE(defaults_.setOnDemandSyncUserEnabled(false));
    sync();
    EXPECT_THAT(announced_.seen(), ElementsAre("d1:n1"));

    publish("d2", "m1");
    publish("d1", "n2");
    sync();
    EXPECT_THAT(announced_.seen(), ::testing::UnorderedElementsAre("d1:n1", "d2:m1", "d1:n2"));

    // A nonce that went away is forgotten: the next one is new even when it is the same text.
    withdraw("d1");
    sync();
    publish("d1", "n2");
    ASSERT_TRUE(announced_.waitFor(4));
    EXPECT_EQ(announced_.seen().back(), "d1:n2");
}

TEST_F(FPEInstanceWatcherTest, ASecondWatchReplacesTheCallbackAndKeepsWhatWasKnown) {
    Announcements second;
    watcher_->watch("d1", announced_.recorder("first"));
    publish("d1", "n1");
    ASSERT_TRUE(announced_.waitFor(1));

    watcher_->watch("d1", second.recorder("second"));
    sync();
    EXPECT_THAT(second.seen(), IsEmpty()) << "n1 was known before the second watch";

    publish("d1", "n2");
    ASSERT_TRUE(second.waitFor(1));
    sync();
    EXPECT_THAT(second.seen(), ElementsAre("second:n2"));
    EXPECT_THAT(announced_.seen(), ElementsAre("first:n1"));
}

TEST_F(FPEInstanceWatcherTest, UnwatchEndsTheCallsAndAFreshWatchStartsFromWhatIsPublished) {
    watcher_->watch("d1", announced_.recorder("d1"));
    watcher_->watch("d2", announced_.recorder("d2"));
    watcher_->unwatch("d1");
    publish("d1", "n1");
    publish("d2", "m1");
    sync();
    EXPECT_THAT(announced_.seen(), ElementsAre("d2:m1"));

    watcher_->unwatchAll();
    watchSentinel();
    publish("d2", "m2");
    sync();
    EXPECT_THAT(announced_.seen(), ElementsAre("d2:m1"));

    // Watched again: m2, published meanwhile, is where it starts.
    watcher_->watch("d2", announced_.recorder("d2"));
    sync();
    publish("d2", "m3");
    ASSERT_TRUE(announced_.waitFor(2));
    EXPECT_THAT(announced_.seen(), ElementsAre("d2:m1", "d2:m3"));
}

TEST_F(FPEInstanceWatcherTest, ANoncePublishedWhileADomainIsFirstWatchedIsAnnounced) {
    publish("d1", "n0");
    ReadGate gate(environment_);
    FPEInstanceWatcher watcher(
        platform::SharedDefaults(environment_.folders, environment_.settings.extensionAppGroup).file(),
        gate.reader());

    // The first watch of d1 has read n0 and is held there; n1 is published meanwhile, and the watcher's
    // thread reads the change if it can (it may not while the watch holds the watcher's lock).
    std::thread watching([&] {
        gate.holdThisThread();
        watcher.watch("d1", announced_.recorder("d1"));
    });
    ASSERT_TRUE(gate.waitUntilHolding());
    publish("d1", "n1");
    gate.waitForOtherReads(1, 200ms);
    gate.release();
    watching.join();

    ASSERT_TRUE(announced_.waitFor(1)) << "n1 was published after the watch read n0";
    EXPECT_THAT(announced_.seen(), ElementsAre("d1:n1"));
    EXPECT_EQ(watcher.publishedNonce("d1"), "n1");
    EXPECT_EQ(watcher.publishedNonce("unknown"), std::nullopt);
}

TEST_F(FPEInstanceWatcherTest, ACallbackMayDropTheWatcher) {
    std::mutex mutex;
    std::condition_variable dropped;
    bool done = false;
    watcher_->watch("d1", [&](const std::string&) {
        watcher_.reset();
        std::lock_guard lock(mutex);
        done = true;
        dropped.notify_all();
    });
    publish("d1", "n1");
    std::unique_lock lock(mutex);
    EXPECT_TRUE(dropped.wait_for(lock, 2s, [&] { return done; }));
}

}  // namespace
}  // namespace quarn::common
