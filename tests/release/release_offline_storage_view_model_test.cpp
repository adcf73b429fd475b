/*
 * Drives the release model through runs on virtual time and compares its final state, its log, the
 * files on disk and the calls made with what is expected. A test plants files and their rows,
 * queues faults, starts the model and turns the clock's loop until the run has ended. A run reads
 * the domain list, then the pages of materialized items, then evicts; stalling one of these
 * operations holds it at a known point, where the test advances time, cancels, posts a notice or
 * lets answers go. Faults are queued before the operation they are meant for, since they apply to
 * the next calls. Rounds within one test share the folder, the item table and the log, so they use
 * their own id prefixes and a new model.
 */
#include "release/release_offline_storage_view_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/fileprovider/file_provider_enumerator.hpp"
#include "platform/foundation/shared_defaults.hpp"
#include "release_fixture.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using Model = ReleaseOfflineStorageViewModel;
using platform::FileProviderOperation;
using testing::ReleaseTest;

// The user sees the same text whether the domain list or a page timed out; the log line tells the
// two apart by their limits, 30 s and 120 s.
const std::string kScanTimedOut =
    "The system did not respond while scanning downloaded files. Please try again.";
const std::string kUnavailable = "This quarn is no longer available.";
const std::string kDisconnected = "This quarn was disconnected. Release stopped — please start again.";
const std::string kPinsUnreadable = "The items kept for offline use cannot be read, so no file was released.";
const std::string kPageExpired = "The page is not one this enumerator gave, or the enumerator has ended.";

// The text shown when an eviction got no answer: evictTimedOut(7, 20) reads "after releasing 7 of
// 20 files".
std::string evictTimedOut(int evicted, int total) {
    return "The system stopped responding after releasing " + std::to_string(evicted) + " of " +
           std::to_string(total) + " files. Please try again.";
}

class ReleaseModelTest : public ReleaseTest {
  public:
    // Makes the stored pin list one that cannot be read.
    void damagePins() {
        // Opens the same defaults that the pin store reads and puts a string where it expects a
        // list. Pins set earlier are overwritten, so call this after pin().
        platform::SharedDefaults defaults(environment_.folders, environment_.settings.extensionAppGroup);
        // A failed ASSERT in a helper leaves the helper and not the test that called it.
        ASSERT_TRUE(defaults.setValue(common::ItemStateManager::kPinnedItemIdsKey, "not a list"));
    }

    // A folder below `parent` (the root when empty), on disk and recorded materialized.
    platform::FileProviderItem plantFolder(const std::string& id, const std::string& path,
                                           const std::string& parent = {}) {
        // The path places the folder on disk, while the parent is an item identifier:
        // plantFolder("sub", "album/sub", "album") makes the directory album/sub and a row whose
        // parent is the item "album". Missing directories above it are created too.
        std::filesystem::create_directories(rootFolder() / path);
        platform::FileProviderItem folder;
        folder.itemIdentifier = id;
        folder.parentItemIdentifier =
            parent.empty() ? std::string(platform::kRootContainerItemIdentifier) : parent;
        // The row holds the last component alone, "sub" for "album/sub"; the place in the tree
        // comes from the parent identifier.
        folder.filename = std::filesystem::path(path).filename().string();
        folder.contentType = std::string(platform::kFolderContentType);
        folder.isFolder = true;
        // Makes the scan list the folder, so that it is counted among the skipped items.
        folder.materialized = true;
        table()->record({folder});
        return folder;
    }

    // The log holds every one of `present` and none of `absent`.
    void expectLogLines(const std::vector<std::string>& present, const std::vector<std::string>& absent) {
        // Read once, so that all the lines are looked for in the same text.
        const auto log = logText();
        for (const auto& line : present) {
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        }
        for (const auto& line : absent) {
            EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
        }
    }

    // Lets every waiting eviction go and waits until none is outstanding.
    void settleEvictions() {
        // The release is repeated on each turn because an eviction already asked for may reach its
        // stall on a pool thread after an earlier release.
        ASSERT_TRUE(clock().runUntil([&] {
            faults().release(FileProviderOperation::evictItem);
            return manager()->outstandingEvictions() == 0;
        }));
    }
};

// How a run ends before any eviction: what the test arranges, what it does while the run waits, the final
// state and the log lines that say why.
struct RunEnd {
    // Becomes the suffix of the test's name, where GoogleTest accepts letters, digits and
    // underscores but no spaces.
    std::string name;
    // Runs before the model is started; an empty function is skipped.
    std::function<void(ReleaseModelTest&)> arrange;
    // Runs once the loop is idle, when a stalled run is waiting for an answer or for its time
    // limit.
    std::function<void(ReleaseModelTest&)> whileRunning;
    Model::State expected;
    // Fragments expected in the log. Domain identifiers appear there cut to eight characters, so
    // "quarn_gone" is looked for as "quarn_go".
    std::vector<std::string> lines;
    std::vector<std::string> absentLines;
};

class RunEndTest : public ReleaseModelTest, public ::testing::WithParamInterface<RunEnd> {};

// The text holds sequences that printf, fmt and NSString formatting would replace, so a step that
// used it as a format string would change it. The cases expect it back unchanged in both the state
// and the log.
const auto kListBroke = platform::makeFileProviderError(platform::FileProviderErrorCode::serverUnreachable,
                                                        "The list broke 100% {} %@.");

// The cases follow a run in the order of its steps: the domain list, the lookup of the domain and
// its manager, the pages, and last a scan that finds nothing to evict.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunEndTest,
    ::testing::Values(
        RunEnd{
            "DomainListError",
            [](ReleaseModelTest& t) { t.faults().failNext(FileProviderOperation::getDomains, kListBroke); },
            {},
            Model::Failed{"The list broke 100% {} %@."},
            {"Release storage: scan failed: The list broke 100% {} %@."},
            {}},
        RunEnd{"DomainListTimeOut",
               [](ReleaseModelTest& t) { t.faults().stallNext(FileProviderOperation::getDomains); },
               [](ReleaseModelTest& t) {
                   // One second short of the 30 s limit the run must still be scanning; the next
                   // second reaches the limit and ends it.
                   t.clock().advance(29s);
                   EXPECT_EQ(t.model_->state(), Model::State{Model::Enumerating{}});
                   t.clock().advance(1s);
               },
               Model::Failed{kScanTimedOut},
               {"Release storage: no reply from fileproviderd within 30 s while scanning"},
               {}},
        RunEnd{"CancelledDuringTheDomainList",
               [](ReleaseModelTest& t) { t.faults().stallNext(FileProviderOperation::getDomains); },
               [](ReleaseModelTest& t) {
                   // The cancel comes 2.5 s into the scan, which is the duration the log line must
                   // give. No total is known yet, so the counts are 0 and 0.
                   t.clock().advance(2500ms);
                   t.model_->cancel();
               },
               Model::Cancelled{0, 0},
               {"Release storage: cancelled while scanning after 2.5 s"},
               {}},
        RunEnd{"DomainMissing",
               [](ReleaseModelTest& t) { t.model(false, "quarn_gone"); },
               {},
               Model::Failed{kUnavailable},
               {"Release storage: start domain=quarn_go skipPinned=false",
                "Release storage: domain quarn_go is not registered"},
               {}},
        RunEnd{"NoManager",
               [](ReleaseModelTest& t) { t.faults().withholdManager(testing::kReleaseDomain.identifier); },
               {},
               Model::Failed{kUnavailable},
               {"Release storage: domain quarn_do is not registered"},
               {}},
        RunEnd{"SecondPageFailing",
               [](ReleaseModelTest& t) {
                   // Five items in pages of two need three pages. The first is answered and the
                   // second fails, so the run ends without evicting the items it had already been
                   // given.
                   t.plantMany(5);
                   t.fileProvider_.setEnumerationPageSize(2);
                   // The two faults are taken in the order they are queued: the first call passes
                   // and the second one fails.
                   t.faults().passNext(FileProviderOperation::enumerateMaterializedItems);
                   t.faults().failNext(FileProviderOperation::enumerateMaterializedItems, kListBroke);
               },
               {},
               Model::Failed{"The list broke 100% {} %@."},
               {"Release storage: scan failed: The list broke 100% {} %@."},
               {"materialized set scanned", "Evict"}},
        RunEnd{"PageTimeOut",
               [](ReleaseModelTest& t) {
                   // Three items fit in one page here, and the request for that page is the one
                   // that stalls.
                   t.plantMany(3);
                   t.faults().stallNext(FileProviderOperation::enumerateMaterializedItems);
               },
               [](ReleaseModelTest& t) {
                   // Pages are answered on the pool, so an idle main loop does not mean that the
                   // request has arrived. Waiting for the stall makes the clock steps below start
                   // from a page request that is under way.
                   ASSERT_TRUE(t.clock().runUntil([&] {
                       return t.faults().stalledCount(FileProviderOperation::enumerateMaterializedItems) == 1;
                   }));
                   // 119 s and then 1 s make up the 120 s that a page may take, four times the
                   // limit for the domain list.
                   t.clock().advance(119s);
                   EXPECT_EQ(t.model_->state(), Model::State{Model::Enumerating{}}) << "still within 120 s";
                   t.clock().advance(1s);
               },
               Model::Failed{kScanTimedOut},
               {"Release storage: no reply from fileproviderd within 120 s while scanning"},
               {}},
        RunEnd{"NoItems",
               {},
               {},
               Model::Completed{0, 0},
               {"Release storage: materialized set scanned in 1 page(s)",
                "Release storage: 0 materialized items after 0.0 s",
                "Release storage: evicting 0 files, 0 skipped"},
               {"done —", "settled"}}),
    [](const auto& info) { return info.param.name; });

// Takes one case through a run: arrange, start, let the loop settle, act while the run waits, then
// compare the state and the log.
TEST_P(RunEndTest, EndsAsItsFirstObstacleSays) {
    const auto& c = GetParam();
    if (c.arrange) {
        c.arrange(*this);
    }
    // Returns the model that the arrange step may have made already. The DomainMissing case relies
    // on this: its model has another domain identifier, and the default arguments here do not
    // replace it.
    auto& run = model();
    EXPECT_EQ(run.state(), Model::State{Model::Idle{}});
    run.start();
    // Brings the run to its first wait before whileRunning moves the clock, so that the time limit
    // counts from a request already made.
    clock_.runUntilIdle();
    if (c.whileRunning) {
        c.whileRunning(*this);
    }
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(run.state(), c.expected) << run.statusText();
    expectLogLines(c.lines, c.absentLines);
}

// Starts a run over `count` planted items whose evictions all wait, and answers the number of evictions
// waiting after each wave is released: at most 8 at once, refilled one for one.
TEST_F(ReleaseModelTest, EvictionsRunAtMostEightAtATimeAndRefillOneForOne) {
    // Pairs a number of items with the evictions expected to wait in each round: 3 fit in one
    // round, while 20 give 8, 8 and then the remaining 4.
    const std::vector<std::pair<int, std::vector<std::size_t>>> cases{{3, {3}}, {20, {8, 8, 4}}};
    for (const auto& [count, expectedWaves] : cases) {
        SCOPED_TRACE(count);
        // The fixture keeps its model between rounds, so it is dropped here to begin the next
        // count with a new one. Resetting the faults discards the stalls that the round before did
        // not use up.
        model_.reset();
        faults().reset();
        // The count is part of the prefix, so the second round's identifiers do not meet those of
        // the first.
        plantMany(count, "wave" + std::to_string(count) + "-");
        // More stalls than either round has items, so that evictions started as refills wait as
        // well.
        faults().stallNext(FileProviderOperation::evictItem, 100);
        model().start();
        std::vector<std::size_t> waves;
        while (waves.size() < expectedWaves.size()) {
            const auto expected = expectedWaves[waves.size()];
            // The wave is in place once its evictions wait and the ones released before it have ended.
            ASSERT_TRUE(clock_.runUntil([&] {
                return faults().stalledCount(FileProviderOperation::evictItem) == expected &&
                       manager()->outstandingEvictions() == expected;
            }));
            // The condition above is met as soon as the expected number waits. Running the loop
            // until it is idle gives one eviction too many the chance to show before the number is
            // noted.
            clock_.runUntilIdle();
            waves.push_back(faults().stalledCount(FileProviderOperation::evictItem));
            EXPECT_EQ(manager()->outstandingEvictions(), waves.back());
            // Lets the whole wave go; each eviction that ends makes room for another while items
            // remain.
            faults().release(FileProviderOperation::evictItem);
        }
        ASSERT_TRUE(runToEnd());
        EXPECT_EQ(waves, expectedWaves);
        EXPECT_EQ(model().state(), (Model::State{Model::Completed{count, count}}));
        EXPECT_EQ(model().statusText(),
                  "Done. Released " + std::to_string(count) + " of " + std::to_string(count) + " files.");
    }
}

TEST_F(ReleaseModelTest, FailedEvictionsAreCountedButNeverReleased) {
    // Ten items, item-0000 to item-0009, of which the loop below edits four. That leaves six to
    // release.
    plantMany(10);
    for (const char* edited : {"item-0001", "item-0003", "item-0005", "item-0007"}) {
        // Appending makes the file longer than the synced size in its row and changes its
        // modification time, so the eviction is refused and the file is kept.
        std::ofstream(rootFolder() / (std::string(edited) + ".txt"), std::ios::app) << " and an edit";
    }
    std::vector<Model::State> seen;
    auto& run = model();
    // Notes the state at each notification, because the progress in between cannot be seen from
    // the final state.
    const auto observation = run.observe([&] { seen.push_back(run.state()); });
    run.start();
    ASSERT_TRUE(runToEnd());

    EXPECT_EQ(run.state(), (Model::State{Model::Completed{6, 10}}));
    std::int64_t highest = 0;
    for (const auto& state : seen) {
        // The other kinds of state carry no progress and are passed over.
        if (const auto* evicting = std::get_if<Model::Evicting>(&state)) {
            highest = std::max(highest, evicting->current);
            EXPECT_EQ(evicting->total, 10);
        }
    }
    EXPECT_EQ(highest, 6) << "the progress never reaches the total";
    // All ten identifiers begin with "item-000", so a count of four covers the whole set and not
    // just the edited files.
    EXPECT_EQ(logCount("Evict failed for item-000"), 4) << logText();
    EXPECT_EQ(logCount("changed since it was last synced: it is kept."), 4);
    EXPECT_EQ(logCount("Release storage: done — evicted 6 of 10, 4 failed, "), 1) << logText();
    // The refused file is still on disk, while its neighbour, which was not edited, is gone.
    EXPECT_TRUE(std::filesystem::exists(rootFolder() / "item-0001.txt"));
    EXPECT_FALSE(std::filesystem::exists(rootFolder() / "item-0002.txt"));
}

// One eviction that never answers: at its limit the others are cancelled and none starts, the run fails
// with the counts (also when the release task was cancelled at the same moment), and its late answer
// changes nothing.
class StalledEvictionTest : public ReleaseModelTest, public ::testing::WithParamInterface<bool> {};

// Runs the test twice: false for the time-out alone, true for a cancel that falls on the same
// moment.
INSTANTIATE_TEST_SUITE_P(AloneOrCancelledToo, StalledEvictionTest, ::testing::Bool());

TEST_P(StalledEvictionTest, StopsTheRestAndTheRunFails) {
    {
        const bool cancelledToo = GetParam();
        plantMany(20, cancelledToo ? "cancelled-" : "alone-");
        // Enough stalls for all 20 items, so the evictions that refill the free places wait too.
        faults().stallNext(FileProviderOperation::evictItem, 20);
        model().start();
        ASSERT_TRUE(
            clock_.runUntil([&] { return faults().stalledCount(FileProviderOperation::evictItem) == 8; }));
        // Uses up half of the 120 s that the first eight evictions have.
        clock_.advance(60s);
        // All but the oldest answer; their places are taken by 7 new ones, which wait too.
        EXPECT_EQ(faults().release(FileProviderOperation::evictItem, 7, 1), 7U);
        // Seven have answered and eight wait again: the oldest, asked at 0 s, and seven new ones,
        // asked at 60 s. Their limits now lie 60 s apart, so one eviction can time out by itself.
        ASSERT_TRUE(clock_.runUntil([&] {
            return faults().stalledCount(FileProviderOperation::evictItem) == 8 &&
                   model().state() == Model::State{Model::Evicting{7, 20}};
        }));
        if (cancelledToo) {
            // Due at the very moment the oldest eviction's limit passes, and run right after it.
            clock_.timers().scheduleAfter(60s, [this] { clock_.loop().post([this] { model_->cancel(); }); });
        }
        // The clock reaches 120 s. That is the limit of the oldest eviction, while the seven new
        // ones have waited for 60 s.
        clock_.advance(60s);
        ASSERT_TRUE(runToEnd());

        const std::string prefix = cancelledToo ? "cancelled-" : "alone-";
        EXPECT_EQ(model().state(), (Model::State{Model::Failed{evictTimedOut(7, 20)}}));
        // The first eight and the seven that replaced the answered ones make 15. The other five of
        // the 20 items are not asked for.
        EXPECT_EQ(manager()->callsNamed("evictItem").size(), 15U) << "none starts after the time-out";
        EXPECT_EQ(logCount("Evict stalled for " + prefix), 1) << logText();
        EXPECT_EQ(logCount(": no reply within 120 s"), 1);
        // Evictions that were stopped count neither as evicted nor as failed, and the 120.0 s are
        // the two steps of 60 s above.
        EXPECT_EQ(
            logCount("Release storage: fileproviderd stopped replying — evicted 7 of 20, 0 failed, 120.0 s"),
            1)
            << logText();
        // The task remembers the cancel although the state reports the time-out, which came first.
        EXPECT_EQ(model().evictionTask().isCancelled(), cancelledToo);

        // Lets the late answers arrive after the run has ended; the state compared below must be
        // the one from before.
        faults().release(FileProviderOperation::evictItem);
        ASSERT_TRUE(clock_.runUntil([&] { return manager()->outstandingEvictions() == 0; }));
        clock_.runUntilIdle();
        EXPECT_EQ(model().state(), (Model::State{Model::Failed{evictTimedOut(7, 20)}}));
    }
}

TEST_F(ReleaseModelTest, ProgressLinesAreWrittenEveryTwoHundredSettledItems) {
    // Passes the mark of 200 twice and ends between marks: lines are due at 200 and 400, and the
    // last 50 items bring none.
    plantMany(450);
    model().start();
    // Gives the 450 evictions more time than the default of 2000 ms.
    ASSERT_TRUE(runToEnd(std::chrono::seconds(20)));
    EXPECT_EQ(model().state(), (Model::State{Model::Completed{450, 450}}));
    EXPECT_EQ(logCount("Release storage: 200 of 450 files settled, 0 failed"), 1) << logText();
    EXPECT_EQ(logCount("Release storage: 400 of 450 files settled, 0 failed"), 1);
    // Counts the shared part of the text, so a line at any other number, such as 450, would be
    // noticed.
    EXPECT_EQ(logCount("files settled"), 2);
}

TEST_F(ReleaseModelTest, CancelDuringTheScanOrTheEvictionsEndsInCancelled) {
    plantMany(10);
    // Holds one page, that of the first run; the second run below scans without a stall.
    faults().stallNext(FileProviderOperation::enumerateMaterializedItems);
    model().start();
    ASSERT_TRUE(clock_.runUntil(
        [&] { return faults().stalledCount(FileProviderOperation::enumerateMaterializedItems) == 1; }));
    model().cancel();
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(model().state(), (Model::State{Model::Cancelled{0, 0}}));
    // The cancel came before the items were counted, so the total in the text is 0 although ten
    // files are planted.
    EXPECT_EQ(model().statusText(), "Cancelled. Released 0 of 0 files.");

    faults().stallNext(FileProviderOperation::evictItem, 10);
    // Starts the same model again, which is allowed once its run has ended. The items are still
    // there because the first run evicted nothing.
    model().start();
    ASSERT_TRUE(
        clock_.runUntil([&] { return faults().stalledCount(FileProviderOperation::evictItem) == 8; }));
    // Lets three of the eight waiting evictions go, beginning with the oldest. In the time-out
    // test the last argument is 1, which leaves the oldest waiting.
    faults().release(FileProviderOperation::evictItem, 3, 0);
    ASSERT_TRUE(clock_.runUntil([&] { return model().state() == Model::State{Model::Evicting{3, 10}}; }));
    const auto asked = manager()->callsNamed("evictItem").size();
    model().cancel();
    ASSERT_TRUE(runToEnd());
    // Evictions that were answered before the cancel stay counted, and the total stays known.
    EXPECT_EQ(model().state(), (Model::State{Model::Cancelled{3, 10}}));
    EXPECT_EQ(logCount("Release storage: cancelled — evicted 3 of 10, 0 failed, "), 1) << logText();
    EXPECT_EQ(manager()->callsNamed("evictItem").size(), asked) << "none starts after the cancel";
    // An eviction asked before the cancel may take its stall only now, on its pool thread: each turn lets go
    // whatever waits.
    ASSERT_TRUE(clock().runUntil([&] {
        faults().release(FileProviderOperation::evictItem);
        return manager()->outstandingEvictions() == 0;
    }));
}

// A removal notice acts only on a running release of this domain, and only with a domain id.
TEST_F(ReleaseModelTest, RemovalNoticeStopsOnlyARunningReleaseOfThisDomain) {
    // One notice and the state in which the run must end.
    struct Notice {
        std::string name;
        std::map<std::string, std::string> userInfo;
        // False posts the notice first and starts the release afterwards.
        bool whileRunning;
        // A notice that does not concern the run leaves it waiting, and the test then cancels it.
        // Cancelled therefore shows that the notice was ignored, and Failed that it was acted on.
        Model::State expected;
    };
    const std::string id = testing::kReleaseDomain.identifier;
    const std::vector<Notice> cases{
        {"this domain", {{"domainId", id}}, true, Model::Failed{kDisconnected}},
        {"another domain", {{"domainId", "quarn_other"}}, true, Model::Cancelled{0, 3}},
        {"without a domain id", {{"name", id}}, true, Model::Cancelled{0, 3}},
        {"while idle", {{"domainId", id}}, false, Model::Completed{3, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case, so that the effect of an earlier removal notice is not
        // carried over.
        model_.reset();
        faults().reset();
        // The address of the case gives its index, so the prefixes run "notice-0-", "notice-1-"
        // and so on.
        plantMany(3, "notice-" + std::to_string(&c - cases.data()) + "-");
        if (!c.whileRunning) {
            notifications_.post(platform::Notification("quarnDomainWillBeRemoved", std::nullopt, c.userInfo));
            clock_.runUntilIdle();
            model().start();
            ASSERT_TRUE(runToEnd());
            EXPECT_EQ(model().state(), c.expected);
            continue;
        }
        // Three items are below the limit of eight at a time, so all of them wait at once and none
        // has been released when the notice comes.
        faults().stallNext(FileProviderOperation::evictItem, 3);
        model().start();
        ASSERT_TRUE(
            clock_.runUntil([&] { return faults().stalledCount(FileProviderOperation::evictItem) == 3; }));
        notifications_.post(platform::Notification("quarnDomainWillBeRemoved", std::nullopt, c.userInfo));
        // Delivers the notice and lets the run react, so that the check below can tell whether it
        // ended.
        clock_.runUntilIdle();
        // Still running means that the notice had no effect; without this cancel the stalled
        // evictions would keep the run waiting.
        if (!model().evictionTask().isFinished()) {
            model().cancel();
        }
        ASSERT_TRUE(runToEnd());
        EXPECT_EQ(model().state(), c.expected) << model().statusText();
        // The waiting evictions are carried out here, so these files are not counted in the total
        // of the next case.
        faults().release(FileProviderOperation::evictItem);
        ASSERT_TRUE(clock_.runUntil([&] { return manager()->outstandingEvictions() == 0; }));
    }
    // A model that is gone no longer hears the notice.
    model_.reset();
    // Nothing is asserted after this post: the check is that delivering it does not reach the
    // destroyed model.
    notifications_.post(platform::Notification("quarnDomainWillBeRemoved", std::nullopt, {{"domainId", id}}));
    clock_.runUntilIdle();
}

// Calls start() and cancel() with no turn of the loop between them, so the task is cancelled
// before its body has begun.
TEST_F(ReleaseModelTest, ACancelBeforeTheFirstTurnStillRunsAndEndsCancelled) {
    plantMany(2);
    model().start();
    model().cancel();
    EXPECT_EQ(model().state(), Model::State{Model::Idle{}}) << "the state stays until the task begins";
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(model().state(), (Model::State{Model::Cancelled{0, 0}}));
    // The start line shows that the body of the task did run and was not dropped by the early
    // cancel.
    EXPECT_EQ(logCount("Release storage: start domain=quarn_do skipPinned=false"), 1) << logText();
    // Virtual time has not moved, hence the 0.0 s.
    EXPECT_EQ(logCount("Release storage: cancelled while scanning after 0.0 s"), 1);
}

// Two release requests queued together: the window's view starts the model, then the second request finds
// the window visible and starts it again, before the first task has begun. One run, which Cancel reaches.
TEST_F(ReleaseModelTest, TwoStartsInOneTurnMakeOneRunThatCancelReaches) {
    plantMany(4);
    faults().stallNext(FileProviderOperation::evictItem, 4);
    model().start();
    // Keeps a handle to the first task, to be compared after the second start() and again after
    // the run has ended.
    const auto first = model().evictionTask();
    model().start();
    EXPECT_TRUE(model().evictionTask() == first);
    ASSERT_TRUE(
        clock_.runUntil([&] { return faults().stalledCount(FileProviderOperation::evictItem) == 4; }));
    model().cancel();
    ASSERT_TRUE(runToEnd());
    EXPECT_TRUE(first.isFinished());
    // Each run asks for the domain list, so one call means that the second start() did not begin
    // another scan.
    EXPECT_EQ(fileProvider_.callsNamed("getDomains").size(), 1U);
    EXPECT_EQ(model().state(), (Model::State{Model::Cancelled{0, 4}}));
    faults().release(FileProviderOperation::evictItem);
    ASSERT_TRUE(clock_.runUntil([&] { return manager()->outstandingEvictions() == 0; }));

    // Once that run ended, a start begins a new one from the scan.
    model().start();
    // The stalls queued above are used up, so this run needs no release to finish.
    EXPECT_FALSE(model().evictionTask() == first);
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(fileProvider_.callsNamed("getDomains").size(), 2U);
}

// Runs a release of everything and then a free-up over the same domain. Both go through a folder,
// a file inside it, a file without a content type, a pinned file and a free one.
TEST_F(ReleaseModelTest, FreeUpModeSkipsPinnedItemsAndFoldersAlwaysStay) {
    // Every file is released in the first run; the second sees the first one's folder and new files.
    for (const bool skipPinned : {false, true}) {
        SCOPED_TRACE(skipPinned);
        // The mode is given when the model is made, so the second round needs a new one.
        model_.reset();
        const std::string tag = skipPinned ? "skip-" : "all-";
        std::filesystem::create_directories(rootFolder() / (tag + "album"));
        platform::FileProviderItem folder;
        folder.itemIdentifier = tag + "album";
        folder.parentItemIdentifier = std::string(platform::kRootContainerItemIdentifier);
        folder.filename = tag + "album";
        folder.contentType = std::string(platform::kFolderContentType);
        folder.isFolder = true;
        folder.materialized = true;
        table()->record({folder});
        // Planted without its row, because plant() writes the top folder as the parent and the
        // whole relative path as the name. Both are corrected before the row is recorded.
        auto inAlbum = plant(tag + "photo", tag + "album/photo.jpg", false);
        inAlbum.parentItemIdentifier = tag + "album";
        inAlbum.filename = "photo.jpg";
        auto untyped = plant(tag + "untyped", {}, false);
        // Without a content type the item still counts as a file, since isFolder is false, and
        // both modes release it.
        untyped.contentType.reset();
        table()->record({inAlbum, untyped, plant(tag + "pinned", {}, false), plant(tag + "free", {}, false)});
        // In free-up mode the pin on the album also keeps the photo inside it, which is not pinned
        // itself.
        pin({tag + "album", tag + "pinned"});

        model(skipPinned).start();
        ASSERT_TRUE(runToEnd());
        // The first round evicts all four files and skips the album. The second evicts the untyped
        // and the free file and skips four items: its own album, the photo in it, the pinned file
        // and the album left from the first round.
        const Model::State expected =
            skipPinned ? Model::State{Model::Completed{2, 2}} : Model::State{Model::Completed{4, 4}};
        EXPECT_EQ(model().state(), expected);
        EXPECT_EQ(logCount(skipPinned ? "Release storage: evicting 2 files, 4 skipped"
                                      : "Release storage: evicting 4 files, 1 skipped"),
                  1)
            << logText();
        EXPECT_TRUE(std::filesystem::is_directory(rootFolder() / (tag + "album")));
        // The photo outlives the free-up round alone, where its pinned folder protects it.
        EXPECT_EQ(std::filesystem::exists(rootFolder() / (tag + "album") / "photo.jpg"), skipPinned);
        // Gone in both rounds, since neither a pin nor a pinned folder covers it.
        EXPECT_FALSE(std::filesystem::exists(rootFolder() / (tag + "untyped.txt")));
    }
}

// How the pins are stored when the run reads them.
enum class PinStore {
    readable,
    // The pins were stored, but a string has since taken the place of the list.
    notAList,
    // The defaults file that holds them cannot be read now (an I/O error).
    unreadableNow,
};

// What a release keeps of a user's pins: a pinned folder keeps everything below it, however deep, and a
// free-up run whose pin list cannot be read releases nothing; a release of everything does not read pins.
struct PinsCase {
    std::string name;
    // True is the free-up mode, which has to read the pins; false releases everything and does not
    // need them.
    bool skipPinned;
    PinStore pins;
    Model::State expected;
    std::vector<std::string> kept;  // files below the root folder still there afterwards
    // Paths that must be gone. Their number is also the number of evictions the run may ask for.
    std::vector<std::string> released;
    std::vector<std::string> lines;
    std::vector<std::string> absentLines;
};

class ReleasePinsTest : public ReleaseModelTest, public ::testing::WithParamInterface<PinsCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleasePinsTest,
    ::testing::Values(
        PinsCase{"FreeUpKeepsAPinnedFolderWhole",
                 true,
                 PinStore::readable,
                 Model::Completed{1, 1},
                 {"album/sub/photo.jpg", "album/cover.jpg", "readme.txt"},
                 {"free.txt"},
                 {"Release storage: evicting 1 files, 5 skipped", "Release storage: done — evicted 1 of 1"},
                 {"cannot be read"}},
        PinsCase{"FreeUpStopsWhenThePinsCannotBeRead",
                 true,
                 PinStore::notAList,
                 Model::Failed{kPinsUnreadable},
                 {"album/sub/photo.jpg", "album/cover.jpg", "readme.txt", "free.txt"},
                 {},
                 {"[error] [mainApp] Pinned items cannot be read: the stored value is not a list",
                  "[error] [mainApp] Release storage: scan failed: " + kPinsUnreadable},
                 {"Release storage: evicting", "Evict"}},
        PinsCase{"FreeUpStopsWhenThePinFileCannotBeReadNow",
                 true,
                 PinStore::unreadableNow,
                 Model::Failed{kPinsUnreadable},
                 {"album/sub/photo.jpg", "album/cover.jpg", "readme.txt", "free.txt"},
                 {},
                 {"[error] [mainApp] Pinned items cannot be read: '",
                  "defaults.json' cannot be read (Input/output error)\n",
                  "[error] [mainApp] Release storage: scan failed: " + kPinsUnreadable},
                 {"Release storage: evicting", "Evict", "reading it as empty"}},
        PinsCase{"ReleasingEverythingReadsNoPins",
                 false,
                 PinStore::notAList,
                 Model::Completed{4, 4},
                 {},
                 {"album/sub/photo.jpg", "album/cover.jpg", "readme.txt", "free.txt"},
                 {"Release storage: evicting 4 files, 2 skipped"},
                 {"cannot be read"}}),
    [](const auto& info) { return info.param.name; });

TEST_P(ReleasePinsTest, KeepsWhatThePinsKeep) {
    const auto& c = GetParam();
    plantFolder("album", "album");
    // A second level, so that the pin on "album" has to reach the photo through "sub", which is
    // not pinned itself.
    plantFolder("sub", "album/sub", "album");
    // Recorded further down, once the parent and the name are set; plant() alone would put the
    // photo in the top folder.
    auto photo = plant("photo", "album/sub/photo.jpg", false);
    photo.parentItemIdentifier = "sub";
    photo.filename = "photo.jpg";
    auto cover = plant("cover", "album/cover.jpg", false);
    cover.parentItemIdentifier = "album";
    cover.filename = "cover.jpg";
    table()->record({photo, cover, plant("readme", {}, false), plant("free", {}, false)});
    // Comes before the damage: the pins are stored while the file can still be read, and the
    // branches below then spoil that stored state.
    pin({"album", "readme"});
    if (c.pins == PinStore::notAList) {
        damagePins();
    } else if (c.pins == PinStore::unreadableNow) {
        // EIO is the error behind the "Input/output error" that the case looks for in the log. The
        // stored pins stay as they are; reading them is what fails.
        pinReadFault_.failWith(EIO);
    }

    model(c.skipPinned).start();
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(model().state(), c.expected) << model().statusText();
    for (const auto& file : c.kept) {
        EXPECT_TRUE(std::filesystem::exists(rootFolder() / file)) << file;
    }
    for (const auto& file : c.released) {
        EXPECT_FALSE(std::filesystem::exists(rootFolder() / file)) << file;
    }
    // Holds in all the cases, even where each file in the folder was released.
    EXPECT_TRUE(std::filesystem::is_directory(rootFolder() / "album/sub"));
    // Besides the files on disk, the calls are counted, so an eviction asked for and then refused
    // would show as well.
    EXPECT_EQ(manager()->callsNamed("evictItem").size(), c.released.size());
    expectLogLines(c.lines, c.absentLines);
}

// A run that ended on a domain's removal leaves its override behind; the next start() clears it, so a
// later cancel ends in cancelled, not in the removal's text.
TEST_F(ReleaseModelTest, StartClearsTheRemovalOverrideOfTheRunBefore) {
    plantMany(2);
    // One stalled page for each of the two runs.
    faults().stallNext(FileProviderOperation::enumerateMaterializedItems, 2);
    model().start();
    ASSERT_TRUE(clock_.runUntil(
        [&] { return faults().stalledCount(FileProviderOperation::enumerateMaterializedItems) == 1; }));
    notifications_.post(platform::Notification("quarnDomainWillBeRemoved", std::nullopt,
                                               {{"domainId", testing::kReleaseDomain.identifier}}));
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(model().state(), Model::State{Model::Failed{kDisconnected}});
    // Lets the first run's page go, so that the wait for one stalled page below sees the second
    // run's and not this one.
    EXPECT_EQ(faults().release(FileProviderOperation::enumerateMaterializedItems), 1U);

    model().start();
    ASSERT_TRUE(clock_.runUntil(
        [&] { return faults().stalledCount(FileProviderOperation::enumerateMaterializedItems) == 1; }));
    model().cancel();
    ASSERT_TRUE(runToEnd());
    EXPECT_EQ(model().state(), (Model::State{Model::Cancelled{0, 0}})) << model().statusText();
}

// However a run ends once it has the enumerator of materialized items, the enumerator is invalidated; one
// that the system invalidates while the scan goes on ends the scan with the page's error.
struct ScanEnd {
    std::string name;
    bool skipPinned;
    // Queues its faults before the test adds its own stall, which decides the page that will wait.
    std::function<void(ReleaseModelTest&)> arrange;
    // While the page that the test stalled waits; by default it is let go.
    std::function<void(ReleaseModelTest&, platform::FileProviderEnumerator&)> whileScanning;
    Model::State expected;
};

class ScanEndTest : public ReleaseModelTest, public ::testing::WithParamInterface<ScanEnd> {};

// Takes the enumerator just to fit whileScanning, so that a case can name this function directly.
void releasePage(ReleaseModelTest& t, platform::FileProviderEnumerator&) {
    t.faults().release(FileProviderOperation::enumerateMaterializedItems);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanEndTest,
    ::testing::Values(ScanEnd{"NoItems", false, {}, releasePage, Model::Completed{0, 0}},
                      ScanEnd{"Evicted", false, [](ReleaseModelTest& t) { t.plantMany(2); }, releasePage,
                              Model::Completed{2, 2}},
                      ScanEnd{"PageFailed", false, [](ReleaseModelTest& t) { t.plantMany(2); },
                              [](ReleaseModelTest& t, platform::FileProviderEnumerator&) {
                                  // Answers the waiting page with an error instead of its items.
                                  t.faults().release(FileProviderOperation::enumerateMaterializedItems,
                                                     kListBroke);
                              },
                              Model::Failed{"The list broke 100% {} %@."}},
                      ScanEnd{
                          "CancelledWhileScanning", false, [](ReleaseModelTest& t) { t.plantMany(2); },
                          [](ReleaseModelTest& t, platform::FileProviderEnumerator&) { t.model_->cancel(); },
                          Model::Cancelled{0, 0}},
                      ScanEnd{"CancelledWhileEvicting", false,
                              [](ReleaseModelTest& t) {
                                  // The evictions wait as well, so the cancel below finds the run
                                  // past its scan with nothing released yet.
                                  t.plantMany(3);
                                  t.faults().stallNext(FileProviderOperation::evictItem, 3);
                              },
                              [](ReleaseModelTest& t, platform::FileProviderEnumerator& enumerator) {
                                  // Ends the scan; the run then goes on to the evictions, which
                                  // the next lines wait for.
                                  releasePage(t, enumerator);
                                  ASSERT_TRUE(t.clock().runUntil([&] {
                                      return t.faults().stalledCount(FileProviderOperation::evictItem) == 3;
                                  }));
                                  EXPECT_FALSE(enumerator.isInvalidated()) << "not while the evictions run";
                                  t.model_->cancel();
                              },
                              Model::Cancelled{0, 3}},
                      ScanEnd{"PinsUnreadable", true,
                              [](ReleaseModelTest& t) {
                                  t.plantMany(2);
                                  t.damagePins();
                              },
                              releasePage, Model::Failed{kPinsUnreadable}},
                      ScanEnd{"InvalidatedBetweenPages", false,
                              [](ReleaseModelTest& t) {
                                  // Five items in pages of two need further pages after the first.
                                  // The first one is let through, so the stall that the test adds
                                  // afterwards holds the second.
                                  t.plantMany(5);
                                  t.fileProvider_.setEnumerationPageSize(2);
                                  t.faults().passNext(FileProviderOperation::enumerateMaterializedItems);
                              },
                              [](ReleaseModelTest& t, platform::FileProviderEnumerator& enumerator) {
                                  // The enumerator ends while the second page waits. When the page
                                  // is let go, the run gets the error for an expired page and
                                  // fails with its text.
                                  enumerator.invalidate();
                                  releasePage(t, enumerator);
                              },
                              Model::Failed{kPageExpired}}),
    [](const auto& info) { return info.param.name; });

TEST_P(ScanEndTest, InvalidatesTheEnumeratorHoweverTheRunEnds) {
    const auto& c = GetParam();
    if (c.arrange) {
        c.arrange(*this);
    }
    // Queued after the arrange step, so a passNext() there moves this stall to a later page.
    faults().stallNext(FileProviderOperation::enumerateMaterializedItems);
    model(c.skipPinned).start();
    ASSERT_TRUE(clock_.runUntil(
        [&] { return faults().stalledCount(FileProviderOperation::enumerateMaterializedItems) == 1; }));
    // The model hands out a weak pointer. Locking it keeps the enumerator alive after the run, so
    // that its state can still be asked then.
    const auto enumerator = model().materializedItemsEnumerator().lock();
    // Stops here if there is no enumerator, since the lines below dereference it.
    ASSERT_NE(enumerator, nullptr);
    EXPECT_FALSE(enumerator->isInvalidated()) << "not while it is scanned";
    c.whileScanning(*this, *enumerator);
    ASSERT_TRUE(runToEnd());

    EXPECT_EQ(model().state(), c.expected) << model().statusText();
    EXPECT_TRUE(enumerator->isInvalidated());
    if (std::holds_alternative<Model::Failed>(c.expected)) {
        EXPECT_TRUE(manager()->callsNamed("evictItem").empty()) << "a failed scan releases nothing";
    }
    // A run cancelled while evicting leaves three evictions waiting, which are let go here. In the
    // other cases none is outstanding.
    settleEvictions();
}

}  // namespace
}  // namespace quarn
