#include "status/pending_items_monitor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/log/quarn_log.hpp"
#include "platform/fileprovider/file_provider_enumerator.hpp"
#include "platform/fileprovider/file_provider_faults.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "platform/fileprovider/item_table.hpp"
#include "runtime/task.hpp"
#include "support/environment_fixture.hpp"
#include "support/test_files.hpp"

namespace quarn {
namespace {

using platform::FileProviderOperation;
using ::testing::ElementsAre;

const platform::FileProviderDomain kPhotos{"quarn_photos", "Photos"};
const platform::FileProviderDomain kWork{"quarn_work", "Work"};
const platform::FileProviderDomain kHome{"quarn_home", "Home"};

// Writes each snapshot as name and item count, such as "Photos:3", so one comparison covers the
// order, the names and the sizes.
std::vector<std::string> namesOf(const std::vector<PendingItemsMonitor::PendingSnapshot>& snapshots) {
    std::vector<std::string> names;
    for (const auto& snapshot : snapshots) {
        names.push_back(snapshot.domainName + ":" + std::to_string(snapshot.items.size()));
    }
    return names;
}

class PendingItemsMonitorTest : public quarn::testing::EnvironmentTest {
  protected:
    PendingItemsMonitorTest() {
        common::QuarnLog::initialize(common::QuarnProcessType::mainApp, common::QuarnLog::Level::info, false);
    }
    // The order matters: the monitor goes while the loop and the provider it refers to still
    // exist, then the pool's threads stop, and the log closes last so that no work on those
    // threads can write to a closed log.
    ~PendingItemsMonitorTest() override {
        monitor_.reset();
        clock_.pool().shutdown();
        common::QuarnLog::shutdown();
    }

    // Adding a domain is a coroutine, so the domain is there only after the loop has run.
    void addDomain(const platform::FileProviderDomain& domain) {
        runtime::spawn(clock_.mainExecutor(), fileProvider_.addDomain(domain));
        clock_.runUntilIdle();
    }

    // The numbering starts at 0 on every call, so a second call for the same domain reuses
    // identifiers: after a count of 1, a count of 2 records number 0 again and adds number 1.
    void addPending(const platform::FileProviderDomain& domain, int count) {
        std::vector<platform::FileProviderItem> items;
        for (int i = 0; i < count; ++i) {
            platform::FileProviderItem item;
            item.itemIdentifier = domain.identifier + "-" + std::to_string(i);
            item.parentItemIdentifier = std::string(platform::kRootContainerItemIdentifier);
            item.filename = "file-" + std::to_string(i);
            item.pending = true;
            items.push_back(item);
        }
        fileProvider_.itemTable(domain.identifier)->record(items);
    }

    // Runs one refresh to its end: its task begins on the next turn and waits for pages from the pool.
    bool refreshToEnd() {
        monitor_->refresh();
        // The enumerating flag goes up when the task begins, not in refresh(). Without this turn
        // of the loop, the wait below could find the flag still down and return before the refresh
        // had started.
        clock_.runUntilIdle();
        return clock_.runUntil([this] { return !monitor_->isEnumerating(); });
    }

    std::string logText() {
        // Flushing first makes sure that lines still held in memory are in the file when it is
        // read.
        common::QuarnLog::flush();
        return quarn::testing::readText(xdg_.stateHome() / "orvex-quarn" / "orvex-quarn.log");
    }

    // Has to be declared before the monitor, whose initializer uses it; members are built in the
    // order of declaration.
    platform::FileProviderSystem fileProvider_{environment_};
    std::shared_ptr<PendingItemsMonitor> monitor_ =
        std::make_shared<PendingItemsMonitor>(clock_.loop(), fileProvider_);
};

TEST_F(PendingItemsMonitorTest, CountsTheFirstPageOfEveryDomainWithAManager) {
    for (const auto& domain : {kPhotos, kWork, kHome}) {
        addDomain(domain);
    }
    addPending(kPhotos, 5);
    addPending(kHome, 1);
    // Home has a pending item but no manager, so it is left out altogether, unlike Work, which has
    // a manager and gives an empty snapshot. Photos has 5 items and pages of 3, so 3 are counted
    // and the other two are not fetched.
    fileProvider_.faults().withholdManager(kHome.identifier);
    fileProvider_.setEnumerationPageSize(3);

    ASSERT_TRUE(refreshToEnd());
    EXPECT_THAT(namesOf(monitor_->snapshots()), ElementsAre("Photos:3", "Work:0"))
        << "only the first page counts; a domain without pending items has an empty snapshot";
    EXPECT_EQ(monitor_->totalPendingCount(), 3U);
    const auto log = logText();
    EXPECT_THAT(log, ::testing::HasSubstr("Pending items for Photos: 3\n"));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Pending items for Work")));
    EXPECT_THAT(log, ::testing::HasSubstr("Total pending items: 3\n"));
}

TEST_F(PendingItemsMonitorTest, NoDomainOrNothingPendingLogsNothing) {
    ASSERT_TRUE(refreshToEnd());
    EXPECT_TRUE(monitor_->snapshots().empty());
    addDomain(kWork);
    ASSERT_TRUE(refreshToEnd());
    EXPECT_THAT(namesOf(monitor_->snapshots()), ElementsAre("Work:0"));
    const auto log = logText();
    // Leaving off the first letter lets one pattern match both "Pending items" and "Total pending
    // items".
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("ending items")));
}

TEST_F(PendingItemsMonitorTest, AnErrorOnTheSecondDomainKeepsThePreviousSnapshots) {
    for (const auto& domain : {kPhotos, kWork, kHome}) {
        addDomain(domain);
        addPending(domain, 1);
    }
    ASSERT_TRUE(refreshToEnd());
    EXPECT_THAT(namesOf(monitor_->snapshots()), ElementsAre("Photos:1", "Work:1", "Home:1"));
    // Photos now has more to report and is read before the failing domain. If results were stored
    // one domain at a time, it would show a new count; still seeing Photos:1 proves that a failed
    // pass changes nothing.
    addPending(kPhotos, 2);

    // Fails one call, for Work alone. The %@ in the message has to appear in the log as it stands,
    // not be treated as a placeholder.
    fileProvider_.faults().failNext(
        FileProviderOperation::enumeratePendingItems,
        platform::makeFileProviderError(platform::FileProviderErrorCode::serverUnreachable, "no route %@"), 1,
        kWork.identifier);
    ASSERT_TRUE(refreshToEnd());
    EXPECT_THAT(namesOf(monitor_->snapshots()), ElementsAre("Photos:1", "Work:1", "Home:1"));
    EXPECT_FALSE(monitor_->isEnumerating());
    const auto log = logText();
    EXPECT_THAT(log, ::testing::HasSubstr("Failed to enumerate pending items: no route %@\n"));

    // Here the list of domains itself fails, before any page is read. The outcome must be the
    // same: a log line, and the total of 3 from the last good pass.
    fileProvider_.faults().failNext(
        FileProviderOperation::getDomains,
        platform::makeFileProviderError(platform::FileProviderErrorCode::serverUnreachable, "no list"));
    ASSERT_TRUE(refreshToEnd());
    EXPECT_THAT(logText(), ::testing::HasSubstr("Failed to enumerate pending items: no list\n"));
    EXPECT_EQ(monitor_->totalPendingCount(), 3U);
}

TEST_F(PendingItemsMonitorTest, ARefreshWhileOneRunsDoesNothingButTwoBeforeTheFirstBeganBothRun) {
    addDomain(kWork);
    // Keeps the first refresh in the middle of its page, so the second one arrives while the flag
    // is up. The single getDomains call shows that it did nothing.
    fileProvider_.faults().stallNext(FileProviderOperation::enumeratePendingItems);
    monitor_->refresh();
    ASSERT_TRUE(clock_.runUntil([&] {
        return fileProvider_.faults().stalledCount(FileProviderOperation::enumeratePendingItems) == 1;
    }));
    EXPECT_TRUE(monitor_->isEnumerating());
    monitor_->refresh();
    clock_.runUntilIdle();
    EXPECT_EQ(fileProvider_.callsNamed("getDomains").size(), 1U);
    fileProvider_.faults().release(FileProviderOperation::enumeratePendingItems);
    ASSERT_TRUE(clock_.runUntil([&] { return !monitor_->isEnumerating(); }));

    fileProvider_.clearCalls();
    // Neither task has begun when the second call is made, so both calls find the flag down and
    // both passes list the domains.
    monitor_->refresh();
    monitor_->refresh();
    ASSERT_TRUE(clock_.runUntil([&] { return fileProvider_.callsNamed("getDomains").size() == 2; }));
    ASSERT_TRUE(clock_.runUntil([&] { return !monitor_->isEnumerating(); }));
}

// An enumerator that answers its page with a scripted sequence of calls, on the test's thread.
class ScriptedEnumerator : public platform::FileProviderEnumerator {
  public:
    explicit ScriptedEnumerator(std::function<void(platform::FileProviderEnumerationObserver&)> script)
        : script_(std::move(script)) {}
    // Keeps the observer without answering, so the test decides when the signals arrive.
    void enumerateItems(std::shared_ptr<platform::FileProviderEnumerationObserver> observer,
                        platform::FileProviderPage /*page*/) override {
        observer_ = std::move(observer);
    }
    // Needs an observer, so the code under test must have called enumerateItems first.
    void answer() { script_(*observer_); }

  private:
    std::function<void(platform::FileProviderEnumerationObserver&)> script_;
    std::shared_ptr<platform::FileProviderEnumerationObserver> observer_;
};

TEST_F(PendingItemsMonitorTest, TheFirstFinishOrErrorCompletesTheCall) {
    platform::FileProviderItem item;
    item.itemIdentifier = "one";
    const auto failure = std::make_exception_ptr(std::runtime_error("broken"));
    struct Case {
        std::string name;
        std::function<void(platform::FileProviderEnumerationObserver&)> script;
        std::size_t items;
        bool fails;
    };
    // The first signal that ends the page settles the result. In the first case batches of 2 and 1
    // add up to 3 items, the offered next page is not followed, and the late error is ignored. In
    // the second the error discards the item already delivered, and the finish after it does not
    // turn the failure into a success.
    const std::vector<Case> cases{
        {"batches then finish, then a late error",
         [&](auto& o) {
             o.didEnumerateItems({item, item});
             o.didEnumerateItems({item});
             o.finishEnumeratingUpToPage(std::string("next"));
             o.finishEnumeratingWithError(failure);
         },
         3, false},
        {"error, then a finish",
         [&](auto& o) {
             o.didEnumerateItems({item});
             o.finishEnumeratingWithError(failure);
             o.finishEnumeratingUpToPage(std::nullopt);
         },
         0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto enumerator = std::make_shared<ScriptedEnumerator>(c.script);
        auto task = runtime::spawn(clock_.mainExecutor(), PendingItemsMonitor::enumerateItems(enumerator));
        // Lets the task run up to its wait, which hands its observer to the enumerator before
        // answer() uses it.
        clock_.runUntilIdle();
        enumerator->answer();
        clock_.runUntilIdle();
        ASSERT_TRUE(task.isFinished());
        EXPECT_EQ(task.error() != nullptr, c.fails);
        if (!c.fails) {
            EXPECT_EQ(task.takeValue().size(), c.items);
        }
    }
}

}  // namespace
}  // namespace quarn
