/*
 * Checks how the controller turns a real sync log into bus posts about running and failed
 * transfers, and when it repeats, withdraws or holds back a post. Tests write log rows through
 * begin() and fail(), run a poll directly or through the polling loop, and compare the text lines
 * recorded at the identity app's end of the bus. takePosts() sends a barrier behind the posts, so
 * a comparison sees the posts made so far, in order. PoolHold stops the pool so that a stop or
 * restart can fall in the middle of a poll. Controllers made in one test share the log on disk,
 * while the remembered last posts belong to each controller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/identity_app/ovx_bus_names.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "core/quarn_app_controller.hpp"
#include "support/app_harness.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using common::NewSyncLogEntry;
using common::SyncFailureKind;
using common::SyncOperation;
using Json = nlohmann::json;

// A name used by the tests alone. It travels over the same bus as the controller's posts but is
// not recorded as one of them.
constexpr std::string_view kPollBarrier = "test.pollBarrier";

// Keeps every pool thread busy until released, so that work queued on the pool (the sync log's queries)
// waits: a poll stays suspended on the sync log for as long as the test needs.
class PoolHold {
  public:
    // The shared future is taken from release_ in the initializer list, so release_ has to be
    // declared before released_. The thread count must cover the pool's threads; a thread left
    // free would go on serving the sync log.
    explicit PoolHold(runtime::Pool& pool, int threads = 2) : released_(release_.get_future().share()) {
        for (int i = 0; i < threads; ++i) {
            // Each task waits on its own copy of the future, so after counting itself in it no
            // longer needs this object, which may be destroyed while the task is still waking up.
            asio::post(pool.executor(), [this, gate = released_] {
                ++entered_;
                gate.wait();
            });
        }
        // Returns once the tasks occupy their threads, or after 2000 waits of 1 ms. Without this
        // wait, work posted next could still find a free thread.
        for (int waits = 0; entered_.load() < threads && waits < 2000; ++waits) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~PoolHold() { release(); }
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;

    // May be called early and again by the destructor: a second set_value() on the promise would
    // throw, and done_ prevents it.
    void release() {
        if (!done_) {
            done_ = true;
            release_.set_value();
        }
    }

  private:
    std::promise<void> release_;
    std::shared_future<void> released_;
    // Counted up on the pool's threads and read by the constructing one, hence atomic.
    std::atomic<int> entered_{0};
    bool done_ = false;
};

// The controller's syncing-count and failure polling against a real sync log in the test's folders; the
// identity app's end of the bus records the posts in order, as "count <console or *> <count>/<failed>"
// and "failures <console or *> <number of entries>".
class SyncingCountPollingTest : public testing::AppHarness {
  public:  // the table's steps reach these through the fixture
    // c3 is known to the controller but not authorized, so its rows should not show up in the
    // posts.
    SyncingCountPollingTest() {
        record(identityApp_);
        controller_->consoleToDomainMap = {{"c1", "quarn_c1"}, {"c2", "quarn_c2"}, {"c3", "quarn_c3"}};
        controller_->authorizedDomainIds = {"quarn_c1", "quarn_c2"};
    }

    // Takes the center as a parameter so that a test can attach a second one after the first has
    // lost its socket; both then write to the same list.
    void record(platform::DistributedNotificationCenter& center) {
        for (const auto name :
             {common::OVXPostName::syncingCount, common::OVXPostName::syncFailures, kPollBarrier}) {
            center.addObserver(std::string(name), [this](const platform::DistributedNotification& post) {
                std::lock_guard lock(mutex_);
                // Barriers go into their own set and never into posts_, so they don't disturb the
                // expected lists.
                if (post.name == kPollBarrier) {
                    barriers_.insert(post.userInfo.at("n").get<int>());
                    return;
                }
                const auto& console = post.userInfo.at("consoleId");
                // A null console id marks a post that covers the authorized consoles together,
                // written as "*".
                const std::string who = console.is_null() ? "*" : console.get<std::string>();
                if (post.name == common::OVXPostName::syncingCount) {
                    posts_.push_back("count " + who + " " +
                                     std::to_string(post.userInfo.at("count").get<int>()) + "/" +
                                     std::to_string(post.userInfo.at("failedCount").get<int>()));
                } else {
                    posts_.push_back("failures " + who + " " +
                                     std::to_string(post.userInfo.at("failures").size()));
                }
            });
        }
    }

    // The posts that reached the identity app since the last call: a barrier sent after them on the same
    // socket arrives after all of them.
    std::vector<std::string> takePosts() {
        // Barrier numbers start at 1 and are not reused, so an old barrier can't satisfy a later
        // wait.
        const int n = ++barrier_;
        bus_.post(kPollBarrier, std::nullopt, Json{{"n", n}});
        EXPECT_TRUE(clock_.runUntil([&] {
            std::lock_guard lock(mutex_);
            return barriers_.contains(n);
        }));
        // The lock inside the condition above is released each time it returns; this second one is
        // needed to move the list out while posts may still arrive.
        std::lock_guard lock(mutex_);
        return std::exchange(posts_, {});
    }

    void poll() { runOnMain(controller_->pollSyncingCount()); }

    std::vector<std::string> pollAndTake() {
        poll();
        return takePosts();
    }

    // Leaves the row in progress, which is what the syncing count counts, and returns its id so
    // that the caller can complete or fail it. The domain id has to match the controller's map,
    // hence the same "quarn_" prefix.
    std::string begin(const std::string& consoleId, const std::string& item) {
        return controller_->syncLog
            ->beginEntry(NewSyncLogEntry{"quarn_" + consoleId, consoleId, SyncOperation::upload, item, item})
            .value();
    }

    // Begins a row and fails it at once, so it adds to the failures and leaves nothing in
    // progress.
    void fail(const std::string& consoleId, const std::string& item, SyncFailureKind kind) {
        controller_->syncLog->failEntry(begin(consoleId, item), kind, "uploadFailed",
                                        "Upload of " + item + " failed");
    }

    std::shared_ptr<QuarnAppController> controller_ = std::make_shared<QuarnAppController>(context());
    // Guards posts_ and barriers_, which the bus observers fill and the test reads.
    std::mutex mutex_;
    std::vector<std::string> posts_;
    std::set<int> barriers_;
    int barrier_ = 0;
};

TEST_F(SyncingCountPollingTest, OnePollPostsInTheOrderOfTheRules) {
    begin("c2", "moving");
    fail("c1", "a", SyncFailureKind::upload);
    // Pretends that an earlier poll posted two running transfers and one failure for a console
    // that is no longer authorized. Both have to be withdrawn.
    controller_->lastPostedConsoleSyncCounts["gone"] = {2, 0};
    controller_->lastPostedConsoleSyncFailures["gone"] = {common::SyncFailure{}};
    // The overall failures and count come first, then the withdrawals for "gone", then each
    // authorized console in turn. For "*" and for each authorized console the failure list
    // precedes the count. The overall 1/1 adds c2's running row and c1's failed one.
    EXPECT_EQ(pollAndTake(),
              (std::vector<std::string>{"failures * 1", "count * 1/1", "count gone 0/0", "failures gone 0",
                                        "failures c1 1", "count c1 0/1", "failures c2 0", "count c2 1/0"}));
    EXPECT_FALSE(controller_->consoleSyncingCountSmoothers.contains("gone"));
    EXPECT_TRUE(pollAndTake().empty()) << "nothing changed: nothing posted";
}

TEST_F(SyncingCountPollingTest, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void(SyncingCountPollingTest&)> before;
        std::vector<std::string> first;
        std::function<void(SyncingCountPollingTest&)> between;
        std::vector<std::string> second;
    };
    const auto nothing = [](SyncingCountPollingTest&) {};
    const std::vector<Case> cases = {
        {"no authorized console left: per-console posts are withdrawn and their smoothers dropped",
         [](SyncingCountPollingTest& t) { t.begin("c1", "x"); },
         {"failures * 0", "count * 1/0", "failures c1 0", "count c1 1/0", "failures c2 0", "count c2 0/0"},
         [](SyncingCountPollingTest& t) {
             // One poll later only c1's 1/0 has to be withdrawn, because c2 already stood at 0/0.
             // The overall count stays at 1, since a lower value needs three polls before it
             // shows, and the failure of the unauthorized c3 appears nowhere.
             t.controller_->authorizedDomainIds.clear();
             t.fail("c3", "y", SyncFailureKind::upload);
         },
         {"count c1 0/0"}},
        {"250 failures: the first 200 are listed, every failure but the notices is counted",
         [](SyncingCountPollingTest& t) {
             // 240 real failures and 10 notices make 250 rows. The overall list and c1's list are
             // each cut to 200, yet the failed count is the full 240. c2's list is cut on its own,
             // so its 10 notices are listed with a failed count of 0.
             for (int i = 0; i < 240; ++i) {
                 t.fail("c1", "f" + std::to_string(i), SyncFailureKind::upload);
             }
             for (int i = 0; i < 10; ++i) {
                 t.fail("c2", "n" + std::to_string(i), SyncFailureKind::skipped);
             }
         },
         {"failures * 200", "count * 0/240", "failures c1 200", "count c1 0/240", "failures c2 10",
          "count c2 0/0"},
         nothing,
         {}},
        {"a conflict copy is listed but not counted",
         [](SyncingCountPollingTest& t) { t.fail("c1", "x", SyncFailureKind::conflictCopy); },
         {"failures * 1", "count * 0/0", "failures c1 1", "count c1 0/0", "failures c2 0", "count c2 0/0"},
         nothing,
         {}},
        {"a change of the failed count alone posts the counts again",
         nothing,
         {"failures * 0", "count * 0/0", "failures c1 0", "count c1 0/0", "failures c2 0", "count c2 0/0"},
         [](SyncingCountPollingTest& t) { t.fail("c2", "x", SyncFailureKind::download); },
         {"failures * 1", "count * 0/1", "failures c2 1", "count c2 0/1"}},
        {"a count falls only after three polls of the lower count",
         [](SyncingCountPollingTest& t) { t.controller_->syncLog->completeEntry(t.begin("c1", "x")); },
         {"failures * 0", "count * 0/0", "failures c1 0", "count c1 0/0", "failures c2 0", "count c2 0/0"},
         [](SyncingCountPollingTest& t) {
             // A rise shows at the first poll. After the row completes, the two polls below still
             // hold the old value 1 and post nothing; the loop's own pollAndTake() is the third
             // poll with the lower count, and there it falls to 0.
             const auto id = t.begin("c1", "y");
             t.poll();
             EXPECT_EQ(t.takePosts(), (std::vector<std::string>{"count * 1/0", "count c1 1/0"}));
             t.controller_->syncLog->completeEntry(id);
             t.poll();
             t.poll();
         },
         {"count * 0/0", "count c1 0/0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncingCountPollingTest* self = this;
        // A new controller remembers no earlier posts, so the first poll of each case posts every
        // value. The maps set in the fixture's constructor belonged to the old controller and have
        // to be set again.
        controller_ = std::make_shared<QuarnAppController>(context());
        controller_->consoleToDomainMap = {{"c1", "quarn_c1"}, {"c2", "quarn_c2"}, {"c3", "quarn_c3"}};
        controller_->authorizedDomainIds = {"quarn_c1", "quarn_c2"};
        // The log outlives the controller, so rows an earlier case left in progress must go. An
        // age limit of minus one second puts the cutoff one second ahead of now, which also
        // catches rows begun at this very moment.
        controller_->syncLog->cancelStaleInProgress(std::chrono::duration<double>(-1.0));
        c.before(*self);
        EXPECT_EQ(pollAndTake(), c.first);
        c.between(*self);
        EXPECT_EQ(pollAndTake(), c.second);
        clock_.wallClock().advance(48h);  // the next case starts with none of these rows current
    }
}

TEST_F(SyncingCountPollingTest, AListTheIdentityAppDidNotTakeIsOfferedAgainNextPoll) {
    fail("c1", "x", SyncFailureKind::upload);
    // Without its socket file the identity app can't be reached, so the posts of the next poll are
    // not delivered.
    identityApp_.removeSocketFile();
    poll();
    // An undelivered list is not remembered as posted, and that is what makes the next poll offer
    // it again.
    EXPECT_FALSE(controller_->lastPostedSyncFailures.has_value());
    EXPECT_FALSE(controller_->lastPostedConsoleSyncFailures.contains("c1"));
    EXPECT_EQ(controller_->lastPostedSyncingCount, 0) << "counts are recorded without a delivery result";

    // Stands for the identity app coming back: a new center for the same participant, recording
    // into the same list.
    platform::DistributedNotificationCenter back(environment_, common::OVXBusParticipant::identityApp);
    record(back);
    bus_.post(kPollBarrier, std::nullopt, Json{{"n", 0}});  // the socket file is new: let it settle
    poll();
    // The counts are missing here because the first poll recorded them although nobody received
    // them. c2's empty list is offered again like the others, since it was not delivered either.
    EXPECT_EQ(takePosts(), (std::vector<std::string>{"failures * 1", "failures c1 1", "failures c2 0"}));
    EXPECT_TRUE(controller_->lastPostedSyncFailures.has_value());
}

TEST_F(SyncingCountPollingTest, AStopWhileAPollAwaitsTheSyncLogWithdrawsAndThePollPostsNothing) {
    fail("c1", "x", SyncFailureKind::upload);
    begin("c2", "y");
    // Two overall posts and two for each of the two authorized consoles.
    EXPECT_EQ(pollAndTake().size(), 6u);

    bool done = false;
    {
        // With the pool held, the poll gets as far as its query to the sync log and stays there.
        // The stop then happens in between, and the end of this block frees the pool and lets the
        // poll resume.
        PoolHold hold(clock_.pool());
        const auto wrapper = [](std::shared_ptr<QuarnAppController> controller,
                                bool* finished) -> asio::awaitable<void> {
            co_await controller->pollSyncingCount();
            *finished = true;
        };
        runtime::spawn(clock_.mainExecutor(), wrapper(controller_, &done));
        clock_.runUntilIdle();
        // Makes sure the poll really is suspended; had it finished already, the stop would not
        // meet a poll in flight.
        ASSERT_FALSE(done) << "the poll waits for the sync log";
        controller_->stopSyncingCountPolling();
    }
    ASSERT_TRUE(clock_.runUntil([&] { return done; }));
    // c2's failure list was already empty, so it needs no withdrawal. Unlike in a poll, the count
    // goes before the failures here.
    EXPECT_EQ(takePosts(), (std::vector<std::string>{"count * 0/0", "failures * 0", "count c1 0/0",
                                                     "failures c1 0", "count c2 0/0"}))
        << "the stop withdrew what was not zero or empty; the stale poll added nothing";
    EXPECT_TRUE(controller_->consoleSyncingCountSmoothers.empty());

    controller_->stopSyncingCountPolling();
    EXPECT_TRUE(takePosts().empty()) << "a second stop has nothing to withdraw";
    // The stop withdrew posts, not log rows, and it forgot what had been posted. The same rows are
    // therefore counted and posted anew.
    EXPECT_EQ(pollAndTake(), (std::vector<std::string>{"failures * 1", "count * 1/1", "failures c1 1",
                                                       "count c1 0/1", "failures c2 0", "count c2 1/0"}))
        << "the first poll after a stop posts every value once";
}

TEST_F(SyncingCountPollingTest, AStopAfterOnlyZerosAndEmptyListsPostsNothing) {
    EXPECT_EQ(pollAndTake(), (std::vector<std::string>{"failures * 0", "count * 0/0", "failures c1 0",
                                                       "count c1 0/0", "failures c2 0", "count c2 0/0"}));
    controller_->stopSyncingCountPolling();
    EXPECT_TRUE(takePosts().empty());
    // The remembered values are cleared even when nothing had to be withdrawn, so a later start
    // would post the zeros again.
    EXPECT_FALSE(controller_->lastPostedSyncingCount.has_value());
    EXPECT_TRUE(controller_->lastPostedConsoleSyncCounts.empty());
}

TEST_F(SyncingCountPollingTest, ARestartWhileAPollAwaitsTheSyncLogPostsEachValueOnce) {
    controller_->startSyncingCountPolling();
    ASSERT_TRUE(clock_.runUntil([&] { return controller_->lastPostedSyncingCount.has_value(); }));
    EXPECT_EQ(takePosts().size(), 6u);
    begin("c1", "x");
    {
        PoolHold hold(clock_.pool());
        // The generation goes up when a poll begins, before it waits for the log. That makes it
        // visible that the second poll has started although the held pool keeps it from finishing.
        const auto before = controller_->syncPollGeneration;
        clock_.advance(1s);
        ASSERT_EQ(controller_->syncPollGeneration, before + 1)
            << "the loop's second poll waits for the sync log";
        // Restarts while the old loop's poll is still suspended, so after the release both an old
        // and a new poll could try to post the same change.
        controller_->startSyncingCountPolling();
        clock_.runUntilIdle();
    }
    ASSERT_TRUE(clock_.runUntil([&] { return controller_->lastPostedSyncingCount == 1; }));
    const auto after = controller_->syncPollGeneration;
    // Lets one more poll begin before the posts are compared, giving a duplicate the chance to
    // show up.
    clock_.advance(1s);
    ASSERT_TRUE(clock_.runUntil([&] { return controller_->syncPollGeneration > after; }));
    EXPECT_EQ(takePosts(), (std::vector<std::string>{"count * 1/0", "count c1 1/0"}))
        << "whichever poll posts, each change is posted once";
    controller_->stopSyncingCountPolling();
}

TEST_F(SyncingCountPollingTest, StaleRowsInProgressAreCancelledBeforeTheFirstCount) {
    // Rows are stamped with the wall clock, so setting it back for one begin() makes a row that is
    // two days old.
    clock_.wallClock().advance(-48h);
    begin("c1", "left-by-an-old-extension");
    clock_.wallClock().advance(48h);
    begin("c2", "current");
    controller_->startSyncingCountPolling();
    ASSERT_TRUE(clock_.runUntil([&] { return controller_->lastPostedSyncingCount.has_value(); }));
    // Had the old row survived, the overall count would be 2 and c1 would show 1/0. Cancelling it
    // does not turn it into a failure either: the lists stay empty and the failed counts 0.
    EXPECT_EQ(takePosts(), (std::vector<std::string>{"failures * 0", "count * 1/0", "failures c1 0",
                                                     "count c1 0/0", "failures c2 0", "count c2 1/0"}));
    controller_->stopSyncingCountPolling();
}

TEST_F(SyncingCountPollingTest, ALoopPollsOneSecondAfterEachPollAndAChangedDomainSetPollsAtOnce) {
    controller_->setAuthorizedDomainIds({"quarn_c1"});
    clock_.runUntilIdle();
    EXPECT_TRUE(takePosts().empty()) << "not polling: a changed set starts no poll";

    controller_->startSyncingCountPolling();
    ASSERT_TRUE(clock_.runUntil([&] { return controller_->lastPostedSyncingCount.has_value(); }));
    EXPECT_EQ(takePosts(),
              (std::vector<std::string>{"failures * 0", "count * 0/0", "failures c1 0", "count c1 0/0"}));
    // An extra poll would post nothing when no value has changed, so the absence of posts proves
    // little; the generation shows whether a poll began.
    const auto generation = controller_->syncPollGeneration;
    controller_->setAuthorizedDomainIds({"quarn_c1"});
    clock_.runUntilIdle();
    ASSERT_TRUE(clock_.runUntil([] { return true; }));
    EXPECT_EQ(controller_->syncPollGeneration, generation) << "the same set starts no poll";

    controller_->setAuthorizedDomainIds({"quarn_c1", "quarn_c2"});
    // The virtual clock has not moved since the set changed, so the loop's own one-second wait
    // can't have ended and this poll must come from the change.
    ASSERT_TRUE(clock_.runUntil([&] { return controller_->lastPostedConsoleSyncCounts.contains("c2"); }))
        << "the extra poll ran without waiting for the loop's second";
    // c1 and the overall values are unchanged, so the extra poll posts just the newly authorized
    // console.
    EXPECT_EQ(takePosts(), (std::vector<std::string>{"failures c2 0", "count c2 0/0"}));

    begin("c2", "new");
    const auto before = controller_->syncPollGeneration;
    // One second is the loop's pause after a poll, so this is enough for it to notice the new row
    // by itself.
    clock_.advance(1s);
    ASSERT_TRUE(clock_.runUntil([&] { return controller_->syncPollGeneration > before; }));
    ASSERT_TRUE(clock_.runUntil([&] { return controller_->lastPostedSyncingCount == 1; }));
    EXPECT_EQ(takePosts(), (std::vector<std::string>{"count * 1/0", "count c2 1/0"}));
    controller_->stopSyncingCountPolling();
}

}  // namespace
}  // namespace quarn
