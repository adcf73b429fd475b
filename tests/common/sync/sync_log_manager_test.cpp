/*
 * Tests the sync log, an SQLite database in the extension group's folder that records transfers,
 * their outcomes and clock warnings. The tests set the wall clock by hand, begin and finish rows
 * at chosen moments, and then query them, so window limits and ages are exact. A second manager on
 * the same file plays the other program, and a newly opened one gives the answer of a connection
 * that has kept nothing from earlier reads. The last group spoils the database file or its folder
 * before use and checks the answers, the copies kept aside and the number of error lines.
 */
#include "common/sync/sync_log_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/log/quarn_log.hpp"
#include "platform/foundation/file_set_aside.hpp"
#include "runtime/task.hpp"
#include "support/environment_fixture.hpp"
#include "support/test_files.hpp"

namespace quarn::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::vector<std::string> kInProgress{"inProgress"};

class SyncLogManagerTest : public testing::EnvironmentTest {
  protected:
    // Sets the wall clock to `offset` after the test's start.
    void at(runtime::WallTime::duration offset) { clock_.wallClock().set(start_ + offset); }

    // The row takes its start time from the wall clock, so a test calls at() first. If no row can
    // be made, the failure is recorded and an empty id returned, which lets the test run on.
    std::string begin(SyncLogManager& log, const std::string& domainId,
                      std::optional<std::string> item = std::nullopt,
                      const std::string& name = "Report.pdf") {
        const auto id = log.beginEntry({.domainId = domainId,
                                        .consoleId = "console-1",
                                        .operation = SyncOperation::upload,
                                        .itemIdentifier = std::move(item),
                                        .name = name});
        EXPECT_TRUE(id.has_value());
        return id.value_or("");
    }
    std::string begin(const std::string& domainId, std::optional<std::string> item = std::nullopt,
                      const std::string& name = "Report.pdf") {
        return begin(log_, domainId, std::move(item), name);
    }
    // Begins and fails the row without moving the clock, so both happen at the same moment. The
    // message contains the name, which lets a test tell which row an answer came from.
    std::string failed(const std::string& domainId, std::optional<std::string> item, const std::string& name,
                       SyncFailureKind kind = SyncFailureKind::upload,
                       std::optional<std::string> errorCode = "insufficientQuota") {
        const auto id = begin(domainId, std::move(item), name);
        EXPECT_TRUE(log_.failEntry(id, kind, errorCode, "failed: " + name));
        return id;
    }

    int inProgress(const std::optional<std::string>& domainId = std::nullopt) {
        return log_.count(kInProgress, domainId, std::nullopt);
    }

    // The paths of the current failures of the default query: every test domain, the last day, no limit.
    std::vector<std::string> currentPaths(const std::set<std::string>& unreachable = {}) {
        std::vector<std::string> paths;
        // The window starts a day before the test's start, but it ends at the clock's present
        // time, so its length changes when a test moves the clock.
        for (const auto& failure : log_.currentFailures(start_ - 24h, {"d1", "d2"}, unreachable, std::nullopt,
                                                        clock_.wallClock().now())) {
            paths.push_back(failure.path);
        }
        return paths;
    }

    // Runs a call of the manager on the main loop to its end, and checks that it came back there.
    template <class T>
    auto await(asio::awaitable<T> call) {
        // The call starts on the main loop and may continue on another thread; the wrapper notes
        // the thread it resumes on.
        auto task =
            runtime::spawn(clock_.mainExecutor(), backOnMain(std::move(call), clock_.loop(), resumedOnMain_));
        // This thread drives the loop itself; without that the spawned task would never advance.
        EXPECT_TRUE(clock_.runUntil([&] { return task.isFinished(); }));
        EXPECT_TRUE(resumedOnMain_);
        return task.takeValue();
    }
    // A call without a result needs its own overload, since the template below stores the awaited
    // value and nothing can be stored from void. The bool gives the task a value to take.
    static asio::awaitable<bool> backOnMain(asio::awaitable<void> call, runtime::MainLoop& loop,
                                            bool& onMain) {
        co_await std::move(call);
        // Read after the await, because what matters is the thread the caller continues on, not
        // the one the call started from.
        onMain = loop.isMainThread();
        co_return true;
    }
    template <class T>
    static asio::awaitable<T> backOnMain(asio::awaitable<T> call, runtime::MainLoop& loop, bool& onMain) {
        auto value = co_await std::move(call);
        onMain = loop.isMainThread();
        co_return value;
    }

    // The origin of the times in these tests: at(-1h) means one hour before this moment, however
    // far the clock has been moved since.
    const runtime::WallTime start_ = clock_.wallClock().now();
    bool resumedOnMain_ = false;
    // Declared last, so it is built after start_ and destroyed before the other members of this
    // fixture.
    SyncLogManager log_{environment_};
};

TEST_F(SyncLogManagerTest, TimeMismatchWarningsAreASetSharedThroughTheFile) {
    log_.addTimeMismatchWarning("d1");
    // Adding the same domain twice keeps one entry, so the single removal below is enough to clear
    // it.
    log_.addTimeMismatchWarning("d1");
    log_.addTimeMismatchWarning("d2");
    EXPECT_EQ(log_.timeMismatchWarnings(), (std::set<std::string>{"d1", "d2"}));
    EXPECT_TRUE(log_.hasTimeMismatchWarning("d1"));

    log_.removeTimeMismatchWarning("d1");
    log_.removeTimeMismatchWarning("d1");
    // Removing a domain that is not in the set changes nothing.
    log_.removeTimeMismatchWarning("never-added");
    EXPECT_FALSE(log_.hasTimeMismatchWarning("d1"));
    // A new manager on the same file sees d2 alone, which proves that both the additions and the
    // removals were stored and not just remembered by log_.
    EXPECT_EQ(SyncLogManager(environment_).timeMismatchWarnings(), (std::set<std::string>{"d2"}));
}

TEST_F(SyncLogManagerTest, OrphanedRowsAreTheDomainsRowsInProgressStartedBeforeTheGivenTime) {
    // Old enough to be cancelled, but completed before the call; the count of completed rows at
    // the end shows that it kept its status.
    at(-20s);
    const auto done = begin("d1");
    log_.completeEntry(done);
    at(-10s);
    begin("d1");
    begin("d1");
    begin("d2");
    at(0s);
    begin("d1");  // started exactly at the limit: not before it

    // The two d1 rows started at -10 s are cancelled. The one started at 0 s is not before the
    // limit, and the d2 row belongs to another domain.
    EXPECT_EQ(log_.cancelOrphanedInProgress("d1", start_), 2);
    EXPECT_EQ(log_.cancelOrphanedInProgress("d1", start_), 0) << "a cancelled row is not cancelled again";
    EXPECT_EQ(inProgress("d1"), 1);
    EXPECT_EQ(inProgress("d2"), 1);
    EXPECT_EQ(log_.count({"cancelled"}, "d1", std::nullopt), 2);
    EXPECT_EQ(log_.count({"completed"}, "d1", std::nullopt), 1);
}

TEST_F(SyncLogManagerTest, StaleRowsAreRowsInProgressStartedMoreThanTheAgeBeforeNow) {
    at(0s);
    begin("d1");
    const auto failedLongAgo = begin("d2");
    // As old as the first row but already failed, so age alone must not turn it into a cancelled
    // one.
    log_.failEntry(failedLongAgo, SyncFailureKind::download, std::nullopt, "gone");
    at(1s);
    begin("d2");  // exactly one day old below
    at(500ms + 1s);
    begin("d1");
    at(24h + 1s);

    // An infinite age has no matching point in time: subtracting it from now must not overflow
    // into a limit that cancels rows. No row can be that old, so the result is 0.
    EXPECT_EQ(log_.cancelStaleInProgress(std::chrono::duration<double>(HUGE_VAL)), 0);
    // Now is 24 h + 1 s. The unfinished rows are 86401 s, 86400 s and 86399.5 s old, and a row
    // must be older than the age given, so the first one goes alone.
    EXPECT_EQ(log_.cancelStaleInProgress(std::chrono::duration<double>(86400.0)), 1);
    EXPECT_EQ(inProgress(), 2);
    // A fractional age counts too.
    EXPECT_EQ(log_.cancelStaleInProgress(std::chrono::duration<double>(86399.75)), 1);
    // With 86399.75 s the row of 86400 s went and the one of 86399.5 s stayed. An age cut to 86399
    // s would have taken both, one rounded up to 86400 s neither.
    EXPECT_EQ(inProgress(), 1);
    EXPECT_EQ(log_.count({"failed"}, std::nullopt, std::nullopt), 1);
}

TEST_F(SyncLogManagerTest, ARowFinishesOnceButACancelledOneMayStillFinish) {
    const auto id = begin("d1");
    EXPECT_TRUE(log_.completeEntry(id));
    // The first outcome stands: a late failure does not overwrite a completed row, and the false
    // result tells the caller so.
    EXPECT_FALSE(log_.failEntry(id, SyncFailureKind::upload, std::nullopt, "late"));
    EXPECT_FALSE(log_.completeEntry(id));
    // An id without a row is answered with false, just like a row that has already finished.
    EXPECT_FALSE(log_.completeEntry("00000000-0000-4000-8000-000000000000"));

    const auto orphan = begin("d1");
    // The clock has to move on, because cancelling takes rows started strictly before the given
    // time, and this one started at the present moment.
    at(1s);
    ASSERT_EQ(log_.cancelOrphanedInProgress("d1", clock_.wallClock().now()), 1);
    // Cancelling an orphan does not close the row for good: if its operation turns out to be
    // alive, its real outcome replaces the cancelled status.
    EXPECT_TRUE(log_.failEntry(orphan, SyncFailureKind::upload, "serverUnreachable", "lost"));
    EXPECT_EQ(log_.count({"failed"}, "d1", std::nullopt), 1);
}

TEST_F(SyncLogManagerTest, CountsByStatusDomainAndCompletionTime) {
    // Five rows start together, so the time filter below can tell them apart by their completion
    // alone: one finishes at 5 s, two at 15 s, and two never do.
    at(0s);
    begin("d1");
    begin("d2");
    const auto early = begin("d1");
    const auto late = begin("d2");
    const auto broken = begin("d1");
    at(5s);
    log_.completeEntry(early);
    at(15s);
    log_.completeEntry(late);
    log_.failEntry(broken, SyncFailureKind::upload, std::nullopt, "no");

    EXPECT_EQ(inProgress(), 2);
    EXPECT_EQ(inProgress("d1"), 1);
    // A domain without rows gives zero, not an error.
    EXPECT_EQ(inProgress("elsewhere"), 0);
    EXPECT_EQ(log_.count({"completed", "failed"}, std::nullopt, std::nullopt), 3);
    EXPECT_EQ(log_.count({}, std::nullopt, std::nullopt), 5) << "no status filter counts every row";
    // early finished at 5 s and late at 15 s, so only late counts after 10 s. The failed row also
    // ended at 15 s but has another status.
    EXPECT_EQ(log_.count({"completed"}, std::nullopt, start_ + 10s), 1);
    EXPECT_EQ(log_.count({"completed"}, std::nullopt, start_ + 15s), 0) << "finished after, not at";

    // Off the main thread and back.
    EXPECT_EQ(await(log_.countAsync(kInProgress, "d2", std::nullopt)), 1);
}

TEST_F(SyncLogManagerTest, CurrentFailuresAreTheLastOutcomeOfEachItemNewestFirst) {
    at(-3h);
    failed("d1", "item-a", "a.txt");            // superseded by the later success below
    failed("d1", "item-b", "b-old.txt");        // superseded by the later failure below
    failed("d1", std::nullopt, "no-item.txt");  // no item: stays
    at(-2h);
    // A success is an outcome as well: it becomes the latest one of item-a and thereby takes the
    // failure of an hour earlier off the list.
    log_.completeEntry(begin("d1", "item-a"));
    // Items are told apart by domain and id together; otherwise the later failure of item-b in d1
    // would hide this one.
    failed("d2", "item-b", "other-domain.txt");  // another domain's item of the same id
    at(-1h);
    failed("d1", "item-b", "b-new.txt", SyncFailureKind::conflictCopy, std::nullopt);
    // Although this is the newest row of item-b, it has no outcome yet and so replaces nothing.
    begin("d1", "item-b");  // a retry in progress leaves the failure current

    // Newest first, at -1 h, -2 h and -3 h. Missing are a.txt, followed by a success, and
    // b-old.txt, followed by a newer failure.
    EXPECT_THAT(currentPaths(), ElementsAre("b-new.txt", "other-domain.txt", "no-item.txt"));
    const auto failures = log_.currentFailures(start_ - 24h, {"d1"}, {}, std::nullopt, start_);
    // Asking for d1 alone leaves b-new.txt and then no-item.txt, whose kind is checked last.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].domainId, "d1");
    EXPECT_EQ(failures[0].consoleId, "console-1");
    EXPECT_EQ(failures[0].message, "failed: b-new.txt");
    EXPECT_EQ(failures[0].kind, SyncFailureKind::conflictCopy);
    EXPECT_EQ(failures[1].kind, SyncFailureKind::upload);
}

TEST_F(SyncLogManagerTest, CurrentFailuresAreFilteredByDomainStartTimeAndLimit) {
    at(-24h);
    // Starts exactly where the window begins and is left out, while the row one second later is
    // listed: the old end is exclusive.
    failed("d1", "on-the-limit", "on-the-limit.txt");
    at(-24h + 1s);
    failed("d1", "oldest", "oldest.txt");
    at(-1s);
    failed("d3", "elsewhere", "elsewhere.txt");
    failed("d2", "middle", "middle.txt");
    at(0s);
    // Starts exactly at the time given as now and is listed, so the new end of the window is
    // inclusive.
    failed("d1", "newest", "newest.txt");
    at(1s);
    failed("d1", "after-now", "after-now.txt");

    const auto paths = [&](const std::set<std::string>& domains, std::optional<int> limit) {
        std::vector<std::string> out;
        // The end of the window is passed as start_ although the clock already stands one second
        // later. The argument decides, and after-now.txt stays out.
        for (const auto& failure : log_.currentFailures(start_ - 24h, domains, {}, limit, start_)) {
            out.push_back(failure.path);
        }
        return out;
    };
    EXPECT_THAT(paths({"d1", "d2"}, std::nullopt), ElementsAre("newest.txt", "middle.txt", "oldest.txt"));
    EXPECT_THAT(paths({"d1", "d2"}, 2), ElementsAre("newest.txt", "middle.txt"));
    EXPECT_THAT(paths({"d2", "d3"}, std::nullopt), ElementsAre("middle.txt", "elsewhere.txt"))
        << "started together: the later row first";
    // An empty set of domains selects nothing, unlike an empty status filter in count(), which
    // selects all rows.
    EXPECT_THAT(paths({}, std::nullopt), IsEmpty());
    // A limit of zero means no failures; an absent limit is what means all of them.
    EXPECT_THAT(paths({"d1"}, 0), IsEmpty());
}

TEST_F(SyncLogManagerTest, UnreachableConsolesAndClockWarningsListAsNotices) {
    at(-2h);
    // The three d1 rows differ in their error code, which decides what becomes of them once d1 is
    // unreachable: a server that could not be reached, a full quota, and no code at all.
    failed("d1", "net", "net.txt", SyncFailureKind::upload, "serverUnreachable");
    failed("d1", "quota", "quota.txt", SyncFailureKind::upload, "insufficientQuota");
    failed("d1", "plain", "plain.txt", SyncFailureKind::download, std::nullopt);
    failed("d2", "net2", "net2.txt", SyncFailureKind::upload, "serverUnreachable");
    at(0s);
    // Added two hours after the rows, so the notice for d2 comes first in the list.
    log_.addTimeMismatchWarning("d2");
    log_.addTimeMismatchWarning("d9");  // not a listed domain

    // Only d1 is passed as unreachable. Its rows with serverUnreachable or without a code change
    // to waitingForConsole, while the quota failure keeps its kind. The d2 row has
    // serverUnreachable too, but its domain is reachable, so it remains an upload failure.
    const auto failures = log_.currentFailures(start_ - 24h, {"d1", "d2"}, {"d1"}, std::nullopt, start_);
    std::vector<std::pair<std::string, SyncFailureKind>> listed;
    for (const auto& failure : failures) {
        listed.emplace_back(failure.domainId + ":" + failure.path, failure.kind);
    }
    // The notice has an empty path, hence "d2:". The four rows started together and therefore come
    // in reverse order of their creation.
    EXPECT_THAT(listed,
                ElementsAre(std::pair{std::string("d2:"), SyncFailureKind::timeMismatch},
                            std::pair{std::string("d2:net2.txt"), SyncFailureKind::upload},
                            std::pair{std::string("d1:plain.txt"), SyncFailureKind::waitingForConsole},
                            std::pair{std::string("d1:quota.txt"), SyncFailureKind::upload},
                            std::pair{std::string("d1:net.txt"), SyncFailureKind::waitingForConsole}));
    EXPECT_FALSE(failures.front().message.empty());
    EXPECT_TRUE(isNotice(SyncFailureKind::timeMismatch) && isNotice(SyncFailureKind::waitingForConsole));
    EXPECT_FALSE(isNotice(SyncFailureKind::upload) || isNotice(SyncFailureKind::other));
}

TEST_F(SyncLogManagerTest, RevealTargetsAndDismissalsByIdInAnyCase) {
    at(-1h);
    const auto rowId = failed("d1", "item-q", "q.txt", SyncFailureKind::upload, "insufficientQuota");
    const auto noItem = failed("d1", std::nullopt, "loose.txt", SyncFailureKind::other, std::nullopt);
    log_.addTimeMismatchWarning("d2");
    const auto failures = log_.currentFailures(start_ - 24h, {"d1", "d2"}, {}, std::nullopt, start_);
    ASSERT_EQ(failures.size(), 3u);
    // The warning shares its time with the two failures and was added last; it heads the list. Its
    // id is known only from this answer, as adding a warning returns none.
    const auto warningId = failures.front().id;

    std::string upper = rowId;
    for (auto& c : upper) {
        // The conversion to unsigned char is required because toupper is undefined for negative
        // values, which a plain char may hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Found although the id is stored in the other case, so ids must be compared without regard to
    // case.
    EXPECT_EQ(await(log_.revealTargetAsync(upper)), (SyncRevealTarget{"d1", "item-q", "insufficientQuota"}));
    EXPECT_EQ(log_.revealTarget(noItem), (SyncRevealTarget{"d1", std::nullopt, std::nullopt}));
    // A warning concerns a whole domain, so its target names neither an item nor an error code.
    EXPECT_EQ(log_.revealTarget(warningId), (SyncRevealTarget{"d2", std::nullopt, std::nullopt}));
    EXPECT_EQ(log_.revealTarget("00000000-0000-4000-8000-000000000000"), std::nullopt);

    // This call reports no result; that the upper-case id matched shows in the list below, where
    // q.txt is gone.
    await(log_.dismissFailure(upper));
    EXPECT_TRUE(log_.dismiss(warningId));
    // The result says whether this call changed something, so a repeated dismissal gives false, as
    // does an unknown id.
    EXPECT_FALSE(log_.dismiss(warningId)) << "already dismissed";
    EXPECT_FALSE(log_.dismiss("00000000-0000-4000-8000-000000000000"));
    EXPECT_THAT(currentPaths(), ElementsAre("loose.txt"));
    EXPECT_TRUE(log_.hasTimeMismatchWarning("d2")) << "a dismissed notice leaves the warning in the set";
    EXPECT_TRUE(log_.revealTarget(rowId).has_value()) << "a dismissed row can still be revealed";
}

TEST_F(SyncLogManagerTest, TheExtensionAndTheApplicationShareOneDatabaseInWalMode) {
    // A second connection to the same file, standing for the other program.
    SyncLogManager extension(environment_);
    at(-1h);
    begin(extension, "d1", "item-1");
    const auto broken = begin(extension, "d1", "item-2", "broken.txt");
    extension.failEntry(broken, SyncFailureKind::upload, "insufficientQuota", "full");
    extension.addTimeMismatchWarning("d2");

    EXPECT_EQ(inProgress("d1"), 1);
    // The empty path belongs to the warning for d2. Both it and broken.txt were written through
    // the other connection.
    EXPECT_THAT(currentPaths(), ElementsAre("", "broken.txt"));
    at(0s);
    // The row begun by the extension is cancelled from the application's side; broken.txt is
    // already finished and is not counted.
    EXPECT_EQ(log_.cancelOrphanedInProgress("d1", start_), 1);
    log_.removeTimeMismatchWarning("d2");
    // The row had failed, and that outcome holds for the connection that wrote it too.
    EXPECT_FALSE(extension.completeEntry(broken));
    EXPECT_EQ(extension.count({"cancelled"}, "d1", std::nullopt), 1);
    EXPECT_THAT(extension.timeMismatchWarnings(), IsEmpty());

    const auto file = SyncLogManager::databasePath(environment_);
    EXPECT_EQ(file.filename(), "synclog.sqlite");
    EXPECT_EQ(file.parent_path(), environment_.folders.groupDir(environment_.settings.extensionAppGroup));
    // Requires a connection to be open at this point, since SQLite removes the log when the last
    // one closes cleanly.
    EXPECT_TRUE(fs::exists(file.string() + "-wal")) << "write-ahead log in use";
}

// The reading members answer from what they read before while nothing changed; each change below, made
// after a first read, shows in the next answer, which equals what a connection that never read answers.
TEST_F(SyncLogManagerTest, AnAnswerIsReadAgainOnceEitherConnectionWrites) {
    // Stays open through all the cases, so log_ has to notice writes that it did not make itself.
    SyncLogManager extension(environment_);
    at(-2h);
    failed("d1", "item-1", "first.txt", SyncFailureKind::upload, "serverUnreachable");
    // Started two hours before start_, so the last case can cancel it. Rows begun later in the
    // test start exactly at start_ and are not orphans by that limit.
    begin("d1", "item-running");
    at(0s);

    // The expected paths and count describe the state after the change, including what earlier
    // cases left behind.
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> paths;
        int inProgressD1;
    };
    // Filled by the first case and used by the one that dismisses a failure, so it must outlive
    // both and the cases must keep their order.
    std::string second;
    const std::vector<Case> cases = {
        {"another connection fails a row",
         [&] {
             second = begin(extension, "d2", "item-2", "second.txt");
             extension.failEntry(second, SyncFailureKind::download, std::nullopt, "no");
         },
         {"second.txt", "first.txt"},
         1},
        {"another connection begins a row",
         [&] { begin(extension, "d1", "item-3"); },
         {"second.txt", "first.txt"},
         2},
        {"this connection completes the failed item",
         [&] { log_.completeEntry(begin("d1", "item-1")); },
         {"second.txt"},
         2},
        {"this connection fails a row",
         [&] {
             log_.failEntry(begin("d1", "item-4", "fourth.txt"), SyncFailureKind::upload, std::nullopt, "x");
         },
         {"fourth.txt", "second.txt"},
         2},
        {"another connection dismisses a failure", [&] { extension.dismiss(second); }, {"fourth.txt"}, 2},
        {"another connection adds a time-mismatch warning",
         [&] { extension.addTimeMismatchWarning("d2"); },
         {"", "fourth.txt"},
         2},
        {"this connection dismisses the warning's notice",
         [&] {
             // The only failure of d2 was dismissed two cases earlier, so the first entry of this
             // answer is the warning's notice.
             const auto notices = log_.currentFailures(start_ - 24h, {"d2"}, {}, std::nullopt, start_);
             ASSERT_FALSE(notices.empty());
             log_.dismiss(notices.front().id);
         },
         {"fourth.txt"},
         2},
        {"this connection cancels the orphaned rows",
         [&] { log_.cancelOrphanedInProgress("d1", start_); },
         {"fourth.txt"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read first, so that the change lands on answers already kept.
        currentPaths();
        inProgress("d1");
        // Running d1 rows go from 1 to 2 when item-3 begins. The rows of the next two d1 cases
        // finish at once and leave it at 2, and cancelling the older row brings it back to 1.
        c.change();
        EXPECT_EQ(currentPaths(), c.paths);
        EXPECT_EQ(inProgress("d1"), c.inProgressD1);
        // Opened anew in each round, after the change, so it cannot hold an answer from before it.
        const SyncLogManager fresh(environment_);
        // Here d1 is passed as unreachable, unlike in currentPaths(), so the comparison covers the
        // changed kinds as well as the paths.
        EXPECT_EQ(log_.currentFailures(start_ - 24h, {"d1", "d2"}, {"d1"}, std::nullopt, start_),
                  fresh.currentFailures(start_ - 24h, {"d1", "d2"}, {"d1"}, std::nullopt, start_));
        EXPECT_EQ(log_.count({}, std::nullopt, std::nullopt), fresh.count({}, std::nullopt, std::nullopt));
    }

    // Nothing written: the failure of an unreachable domain that waits for its console changes its kind.
    const auto kinds = [&](const std::set<std::string>& unreachable) {
        // The one current failure of d1 is fourth.txt, which has no error code and therefore waits
        // for its console when d1 is unreachable.
        std::vector<SyncFailureKind> listed;
        for (const auto& failure :
             log_.currentFailures(start_ - 24h, {"d1"}, unreachable, std::nullopt, start_)) {
            listed.push_back(failure.kind);
        }
        return listed;
    };
    EXPECT_THAT(kinds({}), ElementsAre(SyncFailureKind::upload));
    EXPECT_THAT(kinds({"d1"}), ElementsAre(SyncFailureKind::waitingForConsole));
    // Going back to reachable restores the upload kind. The kind must follow the argument of the
    // call and not stick to an answer kept from the previous one.
    EXPECT_THAT(kinds({}), ElementsAre(SyncFailureKind::upload));
}

// The window of the last day moves with the clock while nothing is written: rows leave it at its old end,
// a row that started ahead of the clock enters it, and a clock set back (or a window that reaches further
// back or ends earlier) brings other rows. Each answer equals what a connection that never read answers.
TEST_F(SyncLogManagerTest, AnAnswerFollowsTheWindowAsTheClockMoves) {
    at(-30h);
    failed("d1", "old", "old.txt");
    at(-2h);
    failed("d1", "early", "early.txt");
    at(-1h);
    failed("d1", "late", "late.txt");
    // All rows are written before the first query, so later answers can differ only through the
    // window and the limit, never through a change in the file.
    at(23h + 30min);
    failed("d2", "ahead", "ahead.txt");  // the extension's clock was ahead of this one

    // The window comes last and has a default, so most steps can leave it out.
    struct Step {
        const char* name;
        runtime::WallTime::duration clock;
        std::optional<int> limit;
        std::vector<std::string> paths;
        runtime::WallTime::duration window = 24h;  // the window ends at the clock
    };
    // The steps run in this order on one manager, so each meets what the one before left. At 22 h
    // the window starts at -2 h and the early row, on that edge, drops out; a microsecond sooner
    // it is still in. At -7 h the window starts at -31 h and takes in the old row of -30 h, while
    // early and late lie in the future. The step ending earlier begins at -24 h, as at 0 s, and
    // differs only at its end.
    const std::vector<Step> steps = {
        {"now", 0s, std::nullopt, {"late.txt", "early.txt"}},
        {"a second on", 1s, std::nullopt, {"late.txt", "early.txt"}},
        {"just before the early row is a day old", 22h - 1us, std::nullopt, {"late.txt", "early.txt"}},
        {"the early row is a day old", 22h, std::nullopt, {"late.txt"}},
        {"both rows are older than a day", 23h, std::nullopt, {}},
        {"just before the row ahead starts", 23h + 30min - 1us, std::nullopt, {}},
        {"the row ahead starts", 23h + 30min, std::nullopt, {"ahead.txt"}},
        {"set back by a day", 1h, std::nullopt, {"late.txt", "early.txt"}},
        {"set back to the old row's window", -7h, std::nullopt, {"old.txt"}},
        {"now, once more", 0s, std::nullopt, {"late.txt", "early.txt"}},
        {"a window reaching back two days", 0s, std::nullopt, {"late.txt", "early.txt", "old.txt"}, 48h},
        {"a window ending earlier", -90min, std::nullopt, {"early.txt"}, 22h + 30min},
        {"one at most", 0s, 1, {"late.txt"}},
        {"one at most, the row cut off left", 22h + 1s, 1, {"late.txt"}},
        {"one at most, both left", 23h, 1, {}},
        {"two at most", 0s, 2, {"late.txt", "early.txt"}},
        {"two at most, one left", 22h, 2, {"late.txt"}},
        {"two at most, the row ahead entered", 23h + 30min, 2, {"ahead.txt"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        at(step.clock);
        const auto now = clock_.wallClock().now();
        // With a limit of one, the answer at 0 s holds late.txt while early.txt is cut off. A kept
        // answer of that kind is incomplete, and the steps with a limit check that it is not
        // mistaken for the whole window.
        const auto answer = log_.currentFailures(now - step.window, {"d1", "d2"}, {}, step.limit, now);
        std::vector<std::string> paths;
        for (const auto& failure : answer) {
            paths.push_back(failure.path);
        }
        EXPECT_EQ(paths, step.paths);
        // The new connection gets the same arguments and reads from the file, which catches a
        // wrongly reused answer even if the expected list were mistaken.
        EXPECT_EQ(answer, SyncLogManager(environment_)
                              .currentFailures(now - step.window, {"d1", "d2"}, {}, step.limit, now));
    }
}

// The sync log names the user's files: its database and side files are 0600 whatever the umask, and a
// database found wider is narrowed.
TEST_F(SyncLogManagerTest, TheDatabaseAndItsSideFilesAreReadableByTheirUserAlone) {
    const auto modeOf = [](const fs::path& file) {
        // Keeps the permission and special bits and drops the file type, so the result can be
        // compared with 0600 directly.
        struct stat info {};
        EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
        return info.st_mode & 07777;
    };
    const auto file = SyncLogManager::databasePath(environment_);
    const auto files = [&] {
        return std::vector<fs::path>{file, file.string() + "-wal", file.string() + "-shm"};
    };
    // Under this mask a new file would commonly come out as 0644, readable by others, so 0600
    // cannot be the mask's doing. The old value is put back because the mask belongs to the whole
    // process.
    const mode_t previousUmask = ::umask(022);
    {
        SyncLogManager created(environment_);
        begin(created, "d1");
        // Checked while the connection is open, because SQLite removes the side files when the
        // last connection closes.
        for (const auto& path : files()) {
            EXPECT_EQ(modeOf(path), 0600u) << "made: " << path;
        }
    }
    // Widened after the first connection has closed, so the next one finds an existing database
    // with the wrong mode.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    SyncLogManager reopened(environment_);
    // Reading the row begun before shows that narrowing keeps the contents instead of starting a
    // new database.
    EXPECT_EQ(reopened.count(kInProgress, "d1", std::nullopt), 1);
    ::umask(previousUmask);
    for (const auto& path : files()) {
        EXPECT_EQ(modeOf(path), 0600u) << "found wider: " << path;
    }
}

// A database that cannot be used: each member answers empty, zero, false or none, and the problem is
// logged once.
class UnusableSyncLogTest : public SyncLogManagerTest {
  protected:
    // These tests count error lines in the log file, so logging has to run before a database is
    // opened.
    void SetUp() override { QuarnLog::initialize(QuarnProcessType::mainApp, QuarnLog::Level::debug, false); }
    void TearDown() override { QuarnLog::shutdown(); }

    std::vector<std::string> syncLogErrors() const {
        QuarnLog::flush();
        std::ifstream in(environment_.folders.stateDir() / "orvex-quarn.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            // Both marks are needed: errors from elsewhere, and sync log lines of a lower level,
            // must not disturb the counts.
            if (line.find("[error]") != std::string::npos && line.find("Sync log: ") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    int syncLogErrorLines() const { return static_cast<int>(syncLogErrors().size()); }

    // Goes through writing, reading and asynchronous calls on one manager. Its caller expects one
    // more error line after all of them, so a failure that is met again must stay silent.
    void expectEverythingEmpty(SyncLogManager& log) {
        log.addTimeMismatchWarning("d1");
        log.removeTimeMismatchWarning("d1");
        EXPECT_FALSE(log.hasTimeMismatchWarning("d1"));
        EXPECT_THAT(log.timeMismatchWarnings(), IsEmpty());
        EXPECT_EQ(log.cancelOrphanedInProgress("d1", start_), 0);
        EXPECT_EQ(log.cancelStaleInProgress(1s), 0);
        // Without a database there is no row to finish later, so no id is handed out.
        EXPECT_EQ(log.beginEntry(NewSyncLogEntry{}), std::nullopt);
        EXPECT_FALSE(log.completeEntry("00000000-0000-4000-8000-000000000000"));
        EXPECT_EQ(log.count({}, std::nullopt, std::nullopt), 0);
        // Goes through await(), so it also checks that the call returns to the main thread when
        // there is nothing to read.
        EXPECT_THAT(await(log.currentFailuresAsync(start_ - 24h, {"d1"}, {}, std::nullopt, start_)),
                    IsEmpty());
        EXPECT_EQ(await(log.revealTargetAsync("00000000-0000-4000-8000-000000000000")), std::nullopt);
        await(log.dismissFailure("00000000-0000-4000-8000-000000000000"));
    }
};

TEST_F(UnusableSyncLogTest, ADamagedOrUnopenableDatabaseAnswersEmptyAndLogsOnce) {
    const auto file = SyncLogManager::databasePath(environment_);
    const auto groupDir = file.parent_path();
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases = {
        {"a folder where the file should be",
         [&] {
             fs::remove_all(groupDir);
             // Creates a folder with the database's own name, which SQLite cannot open as a file.
             fs::create_directories(file);
         }},
        {"a file where the group folder should be",
         [&] {
             fs::remove_all(groupDir);
             // With a plain file in the group folder's place, neither the folder nor anything in
             // it can be created.
             std::ofstream(groupDir) << "not a folder";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case clears the group folder first and so does not depend on what the previous one
        // left.
        c.spoil();
        // The log file carries over from case to case, so the difference is what counts.
        const int linesBefore = syncLogErrorLines();
        // A new manager for each case, because one that has already reported its problem would not
        // log a second line.
        SyncLogManager log(environment_);
        expectEverythingEmpty(log);
        EXPECT_EQ(syncLogErrorLines(), linesBefore + 1);
    }
}

// A file that holds no database: kept aside, and a new one serves at once.
TEST_F(UnusableSyncLogTest, GarbageIsKeptAsideAndAnEmptyLogStarts) {
    const auto file = SyncLogManager::databasePath(environment_);
    const auto named = [&](const std::string& suffix) { return fs::path(file.string() + suffix); };
    // The files are written before a manager has been used, and a stream would fail silently if
    // the folder were missing.
    platform::Folders::ensurePrivateDirectory(file.parent_path());
    const auto spoil = [&](const std::string& garbage) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << garbage;
        // The write-ahead log is spoiled too, so the new database must not start with this
        // leftover beside it.
        std::ofstream(named("-wal"), std::ios::binary | std::ios::trunc) << garbage;
    };

    spoil("not a database, first");
    {
        SyncLogManager application(environment_);
        // The very call that finds the garbage already answers from the new database; no second
        // attempt or new manager is needed.
        EXPECT_EQ(application.count({}, std::nullopt, std::nullopt), 0);
        begin(application, "d1");
        EXPECT_EQ(SyncLogManager(environment_).count(kInProgress, "d1", std::nullopt), 1)
            << "another connection reads the new database";
    }
    // Must hold before the first line is accessed below. It also shows that the second connection
    // found a proper database and logged nothing.
    ASSERT_EQ(syncLogErrorLines(), 1);
    EXPECT_THAT(syncLogErrors()[0],
                ::testing::HasSubstr("'" + file.string() + "' is not a database; kept aside as '" +
                                     named(".corrupt").string() + "', starting an empty one"));
    EXPECT_EQ(testing::readText(named(".corrupt")), "not a database, first");

    // Damaged again: the first copy stays, the second gets the next name.
    spoil("not a database, second");
    SyncLogManager again(environment_);
    EXPECT_EQ(again.count({}, std::nullopt, std::nullopt), 0);
    // The earlier copy keeps its name and contents; the new one takes the next free number, which
    // starts at 2 because the first has none.
    EXPECT_EQ(testing::readText(named(".corrupt")), "not a database, first");
    EXPECT_EQ(testing::readText(named(".corrupt.2")), "not a database, second");
    // One line for each time the file was found damaged.
    EXPECT_EQ(syncLogErrorLines(), 2);
}

// Once the copies reach their bound, the oldest gives way with its side files, which must not linger beside
// a name that no copy holds.
TEST_F(UnusableSyncLogTest, TheOldestCopyGivesWayWithItsSideFiles) {
    const auto file = SyncLogManager::databasePath(environment_);
    const auto copy = [&](std::size_t n, const std::string& suffix = {}) {
        // Copy 1 is ".corrupt" and copy 2 ".corrupt.2". The suffix of a side file follows the
        // number, as in ".corrupt.2-wal".
        return fs::path(file.string() + (n == 1 ? std::string(".corrupt") : ".corrupt." + std::to_string(n)) +
                        suffix);
    };
    platform::Folders::ensurePrivateDirectory(file.parent_path());
    // Takes all the places, so that the next copy forces one out.
    for (std::size_t n = 1; n <= platform::kMaxSetAsideCopies; ++n) {
        std::ofstream(copy(n)) << "copy " << n;
    }
    for (const auto suffix : {"-wal", "-shm"}) {
        std::ofstream(copy(1, suffix)) << "side file of copy 1";
        // Copy 2 gets side files as well, to show that only those of the copy that gives way are
        // removed.
        std::ofstream(copy(2, suffix)) << "side file of copy 2";
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a database";

    SyncLogManager application(environment_);
    EXPECT_EQ(application.count({}, std::nullopt, std::nullopt), 0) << "an empty log started";
    // Numbers go on upwards and freed names are not used again: if the bound were 3, copies 1 to 3
    // would become 2 to 4.
    const auto newest = copy(platform::kMaxSetAsideCopies + 1);
    EXPECT_EQ(testing::readText(newest), "not a database");
    // The empty suffix checks the copy itself, the other two its side files.
    for (const auto suffix : {"", "-wal", "-shm"}) {
        EXPECT_FALSE(fs::exists(copy(1, suffix))) << suffix;
    }
    for (const auto suffix : {"-wal", "-shm"}) {
        EXPECT_EQ(testing::readText(copy(2, suffix)), "side file of copy 2") << suffix;
    }
    EXPECT_EQ(testing::readText(copy(2)), "copy 2");
    ASSERT_EQ(syncLogErrorLines(), 1);
    // The error line also names the deleted copy, since that data is gone for good.
    EXPECT_THAT(syncLogErrors()[0],
                ::testing::HasSubstr("kept aside as '" + newest.string() + "' (the oldest copy, '" +
                                     copy(1).string() + "', gave way), starting an empty one"));
}

// A program that ended without closing its connection leaves the write-ahead log beside the database, and
// SQLite takes the first page from there: garbage in the file under it must still be found, and kept aside
// with the log, instead of being served from the log and written back into later.
TEST_F(UnusableSyncLogTest, GarbageIsKeptAsideWhenAWriteAheadLogIsLeftBesideIt) {
    const auto file = SyncLogManager::databasePath(environment_);
    const auto named = [&](const std::string& suffix) { return fs::path(file.string() + suffix); };
    const std::string sideFiles[] = {"-wal", "-shm"};
    {
        SyncLogManager ended(environment_);
        begin(ended, "d1");
        for (const auto& suffix : sideFiles) {
            ASSERT_TRUE(fs::exists(named(suffix)));
            // Copied while the connection is open, as closing it would delete the originals. The
            // ".left" ending keeps SQLite from touching the copies.
            fs::copy_file(named(suffix), named(suffix + ".left"));
        }
    }  // a connection that closes removes its side files: put back those of one that did not
    for (const auto& suffix : sideFiles) {
        fs::rename(named(suffix + ".left"), named(suffix));
    }
    // Only the main file is overwritten; the log beside it still holds the pages with the d1 row.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a database";

    SyncLogManager application(environment_);
    // Zero means that the d1 row was not served from the log left behind.
    EXPECT_EQ(application.count({}, std::nullopt, std::nullopt), 0) << "an empty log started";
    begin(application, "d2");
    // Counts across all domains, so the 1 is the new d2 row and nothing has come back from the old
    // log.
    EXPECT_EQ(SyncLogManager(environment_).count(kInProgress, std::nullopt, std::nullopt), 1);
    ASSERT_EQ(syncLogErrorLines(), 1);
    EXPECT_THAT(syncLogErrors()[0],
                ::testing::HasSubstr("'" + file.string() + "' is not a database; kept aside as '" +
                                     named(".corrupt").string() + "', starting an empty one"));
    EXPECT_EQ(testing::readText(named(".corrupt")), "not a database");
    for (const auto& suffix : sideFiles) {
        // Side files keep their suffix behind the copy's name, as ".corrupt-wal", so they still
        // match the copy they belong to.
        EXPECT_TRUE(fs::exists(named(".corrupt" + suffix))) << suffix;
    }
}

// The extension has the database open when the application finds it damaged (overwritten in place): its
// write-ahead log goes aside with it (left under the live name, it would be read into the new database),
// and the rows the extension writes afterwards reach the new database, where the application reads them.
TEST_F(UnusableSyncLogTest, TheOtherProgramWritesIntoTheNewDatabaseOnceTheDamagedOneIsKeptAside) {
    const auto file = SyncLogManager::databasePath(environment_);
    {
        SyncLogManager earlier(environment_);
        begin(earlier, "d1");
    }  // its row is in the main file now, and its write-ahead log is gone
    SyncLogManager extension(environment_);
    // Reading the row makes sure that this connection is really open on the file before it is
    // damaged.
    ASSERT_EQ(extension.count(kInProgress, "d1", std::nullopt), 1);
    {
        // Opening for both reading and writing keeps the existing file and does not cut it, so the
        // extension's connection still refers to this same file. The 4096 bytes replace its
        // beginning, including the header that marks it as a database.
        std::fstream overwrite(file, std::ios::binary | std::ios::in | std::ios::out);
        overwrite << std::string(4096, 'z');
    }

    SyncLogManager application(environment_);
    EXPECT_EQ(application.count({}, std::nullopt, std::nullopt), 0) << "an empty database started";
    begin(application, "d1");
    // This connection was opened on the file that has since been moved aside. Writing on through
    // it would put the rows into the copy, so the manager must turn to the file now under the live
    // name.
    begin(extension, "d2");
    begin(extension, "d2");

    EXPECT_EQ(application.count(kInProgress, "d1", std::nullopt), 1);
    EXPECT_EQ(application.count(kInProgress, "d2", std::nullopt), 2) << "the extension's rows were lost";
    // One row from the application and two from the extension. A fourth would mean that the d1 row
    // of the damaged database had been carried over.
    EXPECT_EQ(extension.count(kInProgress, std::nullopt, std::nullopt), 3);
    EXPECT_TRUE(fs::exists(file.string() + "-wal"))
        << "the new database's log is not the old one's to remove";
    EXPECT_EQ(SyncLogManager(environment_).count(kInProgress, std::nullopt, std::nullopt), 3)
        << "a connection opened now reads every row";
    EXPECT_EQ(syncLogErrorLines(), 1) << "one line, from the program that kept it aside";
    EXPECT_TRUE(fs::exists(file.string() + ".corrupt"));
    // The log belongs to the damaged file and has to carry that copy's name.
    EXPECT_TRUE(fs::exists(file.string() + ".corrupt-wal"));
    // The damaged file was set aside once; the extension did not move the new database away in its
    // turn.
    EXPECT_FALSE(fs::exists(file.string() + ".corrupt.2"));
}

}  // namespace
}  // namespace quarn::common
