/*
 * Counts the sync operations in progress and the failures of the last day, and posts both through
 * ovxSender as totals and per console. A loop calls pollSyncingCount, which first gathers its
 * figures with suspending queries, then compares them with the lastPosted members and sends the
 * differences. Stopping has to withdraw what those members say is on display before it empties
 * them. syncPollGeneration links the two: a newer poll or a stop raises it, and a poll that finds
 * it changed after its queries posts nothing.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/log/quarn_log.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "core/quarn_app_controller.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"

namespace quarn {

using common::LogTag;
using common::QuarnLog;
using common::SyncFailure;
using namespace std::chrono_literals;

namespace {

constexpr auto kSyncingCountPollInterval = 1s;
constexpr std::chrono::duration<double> kStaleInProgress{86400.0};
constexpr auto kFailureWindow = 24h;
// Cap on a posted list, applied separately to the overall list and to the list of each console.
// The failed counts are taken from the uncapped lists: with 250 failures that are no notices, the
// count says 250 while the list carries 200.
constexpr std::size_t kListedFailures = 200;
constexpr std::size_t kSyncingCountWindow = 3;

// Cancels the stale in-progress rows, then polls at once and 1 s after each poll has finished, until
// cancelled. Cancellation ends only the sleep: a poll that has begun runs to its end. The controller is
// held while a step runs, not across the sleep, so a controller that goes ends the loop.
asio::awaitable<void> syncingCountPollLoop(std::weak_ptr<QuarnAppController> weak) {
    if (const auto self = weak.lock()) {
        const auto syncLog = self->syncLog;
        co_await syncLog->cancelStaleInProgressAsync(kStaleInProgress);
    }
    for (;;) {
        // Checked ahead of each poll, so a cancel that cuts the sleep short is seen here before
        // another poll can begin.
        const bool cancelled = co_await runtime::isCancelled();
        if (cancelled) {
            co_return;
        }
        if (const auto self = weak.lock()) {
            co_await runtime::shielded(self->pollSyncingCount());
        } else {
            co_return;
        }
        co_await runtime::sleepQuietly(kSyncingCountPollInterval);
    }
}

// The shared pointer is a coroutine parameter, so it lives in the frame and keeps the controller
// until this single poll is done. The loop above takes a weak pointer instead because it has no
// end of its own.
asio::awaitable<void> extraSyncingCountPoll(std::shared_ptr<QuarnAppController> self) {
    co_await self->pollSyncingCount();
}

// Notices appear in the posted lists but do not raise the failed count.
int failedCountOf(const std::vector<SyncFailure>& failures) {
    return static_cast<int>(std::count_if(failures.begin(), failures.end(), [](const SyncFailure& failure) {
        return !isNotice(failure.kind);
    }));
}

// Keeps the order of the input. The smaller of the two sizes keeps the end iterator in range: 3
// failures are copied whole, 250 are cut after the 200th.
std::vector<SyncFailure> firstListed(const std::vector<SyncFailure>& failures) {
    return {failures.begin(),
            failures.begin() + static_cast<std::ptrdiff_t>(std::min(failures.size(), kListedFailures))};
}

}  // namespace

// Cancelling the earlier loop first keeps a second start from leaving two loops running. A
// shielded poll of the old loop may still be under way; the generation check in pollSyncingCount
// decides whether it may post.
void QuarnAppController::startSyncingCountPolling() {
    mainThread_.check();
    syncingCountPollingTask.cancel();
    syncingCountSmoother.reset();
    syncingCountPollingTask = onMain(syncingCountPollLoop(weak_from_this()));
    QuarnLog::info(LogTag::mainApp, "Syncing count polling started (every 1s)");
}

void QuarnAppController::stopSyncingCountPolling() {
    mainThread_.check();
    syncingCountPollingTask.cancel();
    // Emptied as well as cancelled, because setAuthorizedDomainIds tests this task to decide
    // whether an extra poll is due.
    syncingCountPollingTask = {};
    syncingCountSmoother.reset();
    // A shielded poll may be suspended in a query right now. The new number makes it leave before
    // its posts; otherwise it would put counts back on display after the zeros sent below.
    ++syncPollGeneration;
    // Zeros are sent only over something non-zero: last posted counts of 0 and 2 lead to a post of
    // 0 and 0, while 0 and 0 or no post at all lead to none.
    if ((lastPostedSyncingCount && *lastPostedSyncingCount != 0) ||
        (lastPostedSyncFailedCount && *lastPostedSyncFailedCount != 0)) {
        ovxSender.postSyncingCount(0, 0);
    }
    if (lastPostedSyncFailures && !lastPostedSyncFailures->empty()) {
        ovxSender.postSyncFailures({});
    }
    // Emptied, not set to zero: an empty value differs from every count, so the first poll after a
    // restart posts its figures even when they are 0.
    lastPostedSyncingCount.reset();
    lastPostedSyncFailedCount.reset();
    lastPostedSyncFailures.reset();
    // The ids are copied out first because withdrawConsoleSyncPosts erases from both maps, which
    // would invalidate the iterator of a loop over them.
    std::set<std::string> consoles;
    for (const auto& [consoleId, counts] : lastPostedConsoleSyncCounts) {
        consoles.insert(consoleId);
    }
    for (const auto& [consoleId, failures] : lastPostedConsoleSyncFailures) {
        consoles.insert(consoleId);
    }
    for (const auto& consoleId : consoles) {
        withdrawConsoleSyncPosts(consoleId);
    }
    consoleSyncingCountSmoothers.clear();
    QuarnLog::info(LogTag::mainApp, "Syncing count polling stopped");
}

// Takes back what one console has on display and forgets its smoother. Do not pass a reference to
// a key of these maps: the id is still read after the entry that would own it has been erased.
void QuarnAppController::withdrawConsoleSyncPosts(const std::string& consoleId) {
    if (const auto counts = lastPostedConsoleSyncCounts.find(consoleId);
        counts != lastPostedConsoleSyncCounts.end()) {
        // Worked out before the erase, since the iterator is invalid afterwards.
        const bool nonZero = counts->second.first != 0 || counts->second.second != 0;
        lastPostedConsoleSyncCounts.erase(counts);
        if (nonZero) {
            ovxSender.postSyncingCount(0, 0, consoleId);
        }
    }
    if (const auto failures = lastPostedConsoleSyncFailures.find(consoleId);
        failures != lastPostedConsoleSyncFailures.end()) {
        const bool nonEmpty = !failures->second.empty();
        lastPostedConsoleSyncFailures.erase(failures);
        if (nonEmpty) {
            ovxSender.postSyncFailures({}, consoleId);
        }
    }
    consoleSyncingCountSmoothers.erase(consoleId);
}

// A changed set is polled for at once instead of at the next turn of the loop, provided polling
// runs. If a poll is already waiting on its queries, the extra one takes a higher generation and
// replaces it.
void QuarnAppController::setAuthorizedDomainIds(std::set<std::string> domainIds) {
    const bool changed = domainIds != authorizedDomainIds;
    authorizedDomainIds = std::move(domainIds);
    if (changed && syncingCountPollingTask) {
        onMain(extraSyncingCountPoll(shared_from_this()));
    }
}

// Consoles without a known domain are skipped. Two consoles of one domain give the same id twice;
// pollSyncingCount puts the result into a set.
std::vector<std::string> QuarnAppController::domainIds(const std::set<std::string>& consoleIds) const {
    std::vector<std::string> ids;
    for (const auto& consoleId : consoleIds) {
        if (const auto domain = consoleToDomainMap.find(consoleId); domain != consoleToDomainMap.end()) {
            ids.push_back(domain->second);
        }
    }
    return ids;
}

// Returns a copy, so the poll can walk it across suspensions while consoleToDomainMap or the
// authorized set changes.
std::map<std::string, std::string> QuarnAppController::authorizedConsoleDomains() const {
    std::map<std::string, std::string> consoles;
    for (const auto& [consoleId, domainId] : consoleToDomainMap) {
        if (authorizedDomainIds.contains(domainId)) {
            consoles.emplace(consoleId, domainId);
        }
    }
    return consoles;
}

std::vector<SyncFailure> QuarnAppController::syncFailures(const std::vector<SyncFailure>& failures,
                                                          const std::string& domainId) {
    std::vector<SyncFailure> found;
    std::copy_if(failures.begin(), failures.end(), std::back_inserter(found),
                 [&](const SyncFailure& failure) { return failure.domainId == domainId; });
    return found;
}

asio::awaitable<void> QuarnAppController::pollSyncingCount() {
    mainThread_.check();
    // The sync log is held by the poll itself: it must outlive the queries that run on the pool.
    const auto log = syncLog;
    const std::vector<std::string> inProgress{std::string(common::SyncLogStatus::inProgress)};
    const auto now = context_.environment.wallClock.now();
    // If this poll holds 7 and another starts during its queries, the member becomes 8 and the
    // check below makes this one leave the posting to the newer poll.
    const std::int64_t generation = ++syncPollGeneration;

    const int rawTotal = co_await log->countAsync(inProgress, std::nullopt, std::nullopt);
    const int total = syncingCountSmoother.record(rawTotal);

    std::set<std::string> unreachableDomainIds;
    // When not everything is unreachable, consoles still inside their grace period count as
    // unreachable too, through their pending deadlines. The failure query thus learns of a lost
    // console before its loss is reported.
    if (reachability.allUnreachable()) {
        unreachableDomainIds = authorizedDomainIds;
    } else {
        std::set<std::string> unreachable = reachability.unreachableConsoles();
        for (const auto& [consoleId, deadline] : reachability.pendingDeadlines()) {
            unreachable.insert(consoleId);
        }
        const auto ids = domainIds(unreachable);
        unreachableDomainIds.insert(ids.begin(), ids.end());
    }
    // The time taken at the start serves both as the end of the window and as its base, so the
    // wait for the count query does not shift the 24 hours.
    const auto failures = co_await log->currentFailuresAsync(now - kFailureWindow, authorizedDomainIds,
                                                             unreachableDomainIds, std::nullopt, now);

    const auto consoles = authorizedConsoleDomains();
    std::map<std::string, int> perConsoleCounts;
    for (const auto& [consoleId, domainId] : consoles) {
        const int count = co_await log->countAsync(inProgress, domainId, std::nullopt);
        perConsoleCounts[consoleId] = count;
    }

    // From here to the last post nothing suspends: the posts of one poll are never mixed with another's.
    if (syncPollGeneration != generation) {
        co_return;
    }
    const int failedCount = failedCountOf(failures);
    const auto listed = firstListed(failures);
    // The list is remembered only if postSyncFailures returns true; otherwise the next poll finds
    // the same difference and sends it again.
    if (!lastPostedSyncFailures || *lastPostedSyncFailures != listed) {
        if (ovxSender.postSyncFailures(listed)) {
            lastPostedSyncFailures = listed;
        }
    }
    // An empty optional compares unequal to any number, so a first poll posts even 0 and 0. The
    // two counts travel together: a change in either sends both.
    if (lastPostedSyncingCount != total || lastPostedSyncFailedCount != failedCount) {
        lastPostedSyncingCount = total;
        lastPostedSyncFailedCount = failedCount;
        ovxSender.postSyncingCount(total, failedCount);
    }

    // Consoles with something on display that have since lost their authorization or their domain
    // mapping. They are collected first because the withdrawal erases from the maps being walked.
    std::set<std::string> gone;
    for (const auto& [consoleId, counts] : lastPostedConsoleSyncCounts) {
        if (!consoles.contains(consoleId)) {
            gone.insert(consoleId);
        }
    }
    for (const auto& [consoleId, list] : lastPostedConsoleSyncFailures) {
        if (!consoles.contains(consoleId)) {
            gone.insert(consoleId);
        }
    }
    for (const auto& consoleId : gone) {
        withdrawConsoleSyncPosts(consoleId);
    }

    for (const auto& [consoleId, domainId] : consoles) {
        // One smoother per console, made at first sight and kept between polls, since it needs
        // earlier samples to smooth anything.
        auto smoother = consoleSyncingCountSmoothers.find(consoleId);
        if (smoother == consoleSyncingCountSmoothers.end()) {
            smoother = consoleSyncingCountSmoothers
                           .emplace(consoleId, common::SyncingCountSmoother(kSyncingCountWindow))
                           .first;
        }
        const auto raw = perConsoleCounts.find(consoleId);
        const int count = smoother->second.record(raw == perConsoleCounts.end() ? 0 : raw->second);
        const auto consoleFailures = syncFailures(failures, domainId);
        const int consoleFailed = failedCountOf(consoleFailures);
        const auto consoleListed = firstListed(consoleFailures);
        const auto posted = lastPostedConsoleSyncFailures.find(consoleId);
        if (posted == lastPostedConsoleSyncFailures.end() || posted->second != consoleListed) {
            if (ovxSender.postSyncFailures(consoleListed, consoleId)) {
                lastPostedConsoleSyncFailures[consoleId] = consoleListed;
            }
        }
        const std::pair<int, int> counts{count, consoleFailed};
        const auto postedCounts = lastPostedConsoleSyncCounts.find(consoleId);
        // Counts of 2 running and 1 failed that were already posted are not sent again. Skipping
        // the rest is fine here because the failure list was dealt with above.
        if (postedCounts != lastPostedConsoleSyncCounts.end() && postedCounts->second == counts) {
            continue;
        }
        lastPostedConsoleSyncCounts[consoleId] = counts;
        ovxSender.postSyncingCount(count, consoleFailed, consoleId);
    }
}

}  // namespace quarn
