/*
 * Checks the delivery rules of NotificationCenter: which observers a post reaches, in what order,
 * and what happens when observers add, remove or post during delivery. In most tests the observers
 * append to the shared trace_, and the whole list is compared, so a missing, extra or misplaced
 * call fails the test. The list is read right after post() without waiting, which relies on
 * delivery being finished when post() returns. The last test brings in several threads and counts
 * with atomics instead.
 */
#include "platform/foundation/notification_center.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quarn::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class NotificationCenterTest : public ::testing::Test {
  protected:
    // An observer of `name` that records "<label>:<name>[:<object>]".
    ObserverToken record(const std::string& name, const std::string& label) {
        // The label is copied because the argument may be gone by the time of a post. The captured
        // fixture pointer stays valid, since the centre is a member of the same fixture.
        return center_.addObserver(
            name, [this, label](const Notification& n) { trace_.push_back(line(label, n)); });
    }

    // Label "first", name "changed" and object "window-1" give "first:changed:window-1"; without
    // an object the result is "first:changed".
    static std::string line(const std::string& label, const Notification& n) {
        return label + ":" + n.name + (n.object ? ":" + *n.object : "");
    }

    NotificationCenter center_;
    std::vector<std::string> trace_;
};

TEST_F(NotificationCenterTest, DeliversToObserversOfTheNameInRegistrationOrderWithTheUserInfo) {
    record("changed", "first");
    record("other", "unrelated");
    std::vector<std::map<std::string, std::string>> userInfos;
    center_.addObserver("changed", [&](const Notification& n) {
        trace_.push_back(line("second", n));
        userInfos.push_back(n.userInfo);
    });
    // An observer with an object hears only posts that carry the same object, while those without
    // one hear each post of the name. The three posts below therefore give 3 + 3 + 4 = 10 entries,
    // and "window" appears only in the last group, at its place of registration.
    center_.addObserver("changed", "window-2",
                        [&](const Notification& n) { trace_.push_back(line("window", n)); });
    record("changed", "third");

    center_.post(Notification{"changed", std::nullopt, {{"domainId", "d-1"}}});
    center_.post(Notification{"changed", "window-1", {}});
    center_.post(Notification{"changed", "window-2", {}});

    EXPECT_THAT(trace_, ElementsAre("first:changed", "second:changed", "third:changed",  //
                                    "first:changed:window-1", "second:changed:window-1",
                                    "third:changed:window-1",  //
                                    "first:changed:window-2", "second:changed:window-2",
                                    "window:changed:window-2", "third:changed:window-2"));
    using Info = std::map<std::string, std::string>;
    // One entry per post: the map arrives as it was sent, and posts without user info deliver an
    // empty one.
    EXPECT_THAT(userInfos, ElementsAre(Info{{"domainId", "d-1"}}, IsEmpty(), IsEmpty()));
}

TEST_F(NotificationCenterTest, ObserverRemovingItselfDuringDeliveryFinishesItsCallAndIsNotCalledAgain) {
    ObserverToken self;
    // The observer uses its own captures after removing itself: the centre must keep it alive for the call.
    const std::string label = "self-removing observer with a long enough label to live on the heap";
    // The token is captured by reference because it does not exist until addObserver returns. It
    // is filled in before the first post, when the lambda reads it.
    self = center_.addObserver("tick", [this, &self, label](const Notification&) {
        center_.removeObserver(self);
        trace_.push_back(label);
    });
    record("tick", "after");

    center_.post(Notification{"tick"});
    center_.post(Notification{"tick"});

    // The first post reaches both observers, so removing the current one must not make the walk
    // skip its neighbour. The second post reaches only "after".
    EXPECT_THAT(trace_, ElementsAre(label, "after:tick", "after:tick"));
}

// Walking a copy of the observer list made at the start of the post would not be enough, because
// the copy still holds the removed observer. Whether an observer is still registered has to be
// checked when its turn comes.
TEST_F(NotificationCenterTest, ObserverRemovedDuringDeliveryBeforeItsTurnIsNotCalled) {
    ObserverToken later;
    center_.addObserver("tick", [&](const Notification&) {
        trace_.push_back("remover");
        center_.removeObserver(later);
    });
    // Registered after the remover, so its turn comes later in the same post.
    later = record("tick", "removed");
    record("tick", "kept");

    center_.post(Notification{"tick"});

    EXPECT_THAT(trace_, ElementsAre("remover", "kept:tick"));
}

TEST_F(NotificationCenterTest, ObserverAddedDuringDeliverySeesOnlyLaterPosts) {
    bool added = false;
    center_.addObserver("tick", [&](const Notification&) {
        trace_.push_back("adder");
        // Without the flag the second post would register yet another observer. The first post
        // yields only "adder", and the second yields "adder" and then "added:tick".
        if (!added) {
            added = true;
            record("tick", "added");
        }
    });

    center_.post(Notification{"tick"});
    center_.post(Notification{"tick"});

    EXPECT_THAT(trace_, ElementsAre("adder", "adder", "added:tick"));
}

TEST_F(NotificationCenterTest, ObserversMayPostAndRemoveWhileBeingCalledAndUnknownTokensAreIgnored) {
    // A centre that held its lock while calling observers would deadlock here.
    center_.addObserver("outer", [&](const Notification&) {
        trace_.push_back("outer");
        center_.post(Notification{"inner"});
        // Neither token came from addObserver in this test, and removing them must pass quietly.
        center_.removeObserver(ObserverToken{});
        center_.removeObserver(ObserverToken{999});
    });
    record("inner", "nested");

    center_.post(Notification{"outer"});

    EXPECT_THAT(trace_, ElementsAre("outer", "nested:inner"));
}

TEST_F(NotificationCenterTest, DeliversOnThePostingThreadWhileOtherThreadsAddAndRemove) {
    // Atomic because the observer can run on three posting threads at once; the plain vector
    // trace_ could not be shared like that.
    std::atomic<int> delivered{0};
    std::atomic<bool> ranOnPoster{true};
    center_.addObserver("tick", [&](const Notification& n) {
        // The posting thread sends a hash of its own id as the object, and the observer compares
        // it with the thread it runs on. Handing delivery to another thread would give a different
        // value.
        if (n.object != std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()))) {
            ranOnPoster = false;
        }
        ++delivered;
    });

    constexpr int postsPerThread = 200;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([this] {
            const auto self = std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
            for (int n = 0; n < postsPerThread; ++n) {
                center_.post(Notification{"tick", self, {}});
            }
        });
    }
    threads.emplace_back([this] {
        for (int n = 0; n < postsPerThread; ++n) {
            // Changes the observers of the same name while the other threads are posting to it.
            // This observer does nothing, so it does not disturb the count.
            center_.removeObserver(center_.addObserver("tick", [](const Notification&) {}));
        }
    });
    // Joining comes before the results are read, and it is required anyway: destroying a thread
    // that is still joinable ends the program.
    for (auto& thread : threads) {
        thread.join();
    }

    // The count must be exactly 3 * 200 = 600, so a delivery that is lost or made twice during the
    // changes fails the test.
    EXPECT_EQ(delivered.load(), 3 * postsPerThread);
    EXPECT_TRUE(ranOnPoster.load());
}

}  // namespace
}  // namespace quarn::platform
