/*
 * Runs one polling loop per console id, which asks the service for changes after an anchor and
 * signals the File Provider working set when there are some. The public calls hop onto the strand,
 * where the maps of loops, domains, pauses and generations are used without a lock. A loop
 * acquires an anchor, queries with it and takes the next one from the page; ordinary failures are
 * retried after a growing delay, while a cancellation or a disabled service ends the loop. Each
 * started loop has its own generation number, so one that ends late leaves its successor's entries
 * alone.
 */
#include "fileprovider/change_poll_monitor.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_change_responses.hpp"
#include "common/service/quarn_service.hpp"
#include "common/service/quarn_service_settings.hpp"
#include "common/service/quarn_types.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "runtime/run_on.hpp"
#include "runtime/sleep.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using ConsoleLogger = common::QuarnLog::ConsoleLogger;

namespace {

// The delays are in seconds and grow through doubled(), the error backoff and the signal delay
// independently of each other.
constexpr std::int64_t kFirstErrorBackoff = 2;
constexpr std::int64_t kFirstSignalDelay = 5;
constexpr std::int64_t kLongestDelay = 60;
// A paused loop looks again at this interval, so a resume takes effect after about a second at
// most.
constexpr auto kPausedRecheck = std::chrono::seconds(1);

// Anchors in the feed's lines: "..." and their last 12 characters.
std::string shortAnchor(const std::string& anchor) {
    return LogText::deleteAnchor(anchor);
}

// Caps the growth at kLongestDelay: errors wait 2, 4, 8, 16, 32, 60, 60 seconds and failed signals
// 5, 10, 20, 40, 60, 60.
std::int64_t doubled(std::int64_t seconds) {
    return std::min(seconds * 2, kLongestDelay);
}

// What an awaited call of a cancelled task ends with: the runtime's cancellation, or the console client's
// own when it cancelled the request.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const runtime::CancellationError&) {
        return true;
    } catch (const common::SDKError& sdkError) {
        return sdkError.code() == common::SDKErrorCode::cancelled;
    } catch (...) {
        return false;
    }
}

// Only a PollFailure of that kind counts; whatever else the service call or the decoding throws is
// treated as an ordinary failure and retried.
bool isServiceDisabled(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const PollFailure& failure) {
        return failure.kind() == PollFailure::Kind::serviceDisabled;
    } catch (...) {
        return false;
    }
}

// The failure for an answer that is not 2xx.
std::exception_ptr refusal(const common::SDKHTTPResponse& response) {
    // Asked first because the two failures part ways in handleFailure: this one ends the loop, a
    // plain HTTP status is retried.
    if (response.isServiceDisabled()) {
        return std::make_exception_ptr(PollFailure::serviceDisabled());
    }
    return std::make_exception_ptr(PollFailure::http(response.errorCode));
}

}  // namespace

PollFailure::PollFailure(Kind kind, int status, const std::string& description)
    : std::runtime_error(description), kind_(kind), status_(status) {}

PollFailure PollFailure::http(int status) {
    return PollFailure(Kind::http, status, "HTTP " + std::to_string(status));
}

PollFailure PollFailure::serviceDisabled() {
    return PollFailure(Kind::serviceDisabled, common::kServiceDisabledStatus, "service disabled");
}

// The values one loop keeps for its whole life.
struct ChangePollMonitor::LoopState {
    // The state of the task that runs this loop, through which it notices a stop between its
    // awaits; while null, the loop counts as not cancelled.
    std::shared_ptr<runtime::TaskState> task;
    // Empty until acquireAnchor succeeds, and again once the service has refused the anchor;
    // runCycle then acquires one before it queries.
    std::optional<std::string> anchor;
    std::int64_t errorBackoff = kFirstErrorBackoff;
    std::int64_t signalDelay = kFirstSignalDelay;
    // The system is still owed a signal: set by a page with changes or by a refused anchor,
    // cleared only after a signal that succeeded. While it is set, queries ask for no wait.
    bool signalPending = false;

    bool cancelled() const { return task && task->isCancelled(); }
};

ChangePollMonitor::ChangePollMonitor(std::shared_ptr<common::QuarnService> service,
                                     platform::FileProviderSystem& fileProvider, runtime::Strand strand)
    : service_(std::move(service)),
      fileProvider_(&fileProvider),
      strand_(std::move(strand)),
      onStrand_(runtime::SequenceChecker::onStrand(strand_)) {}

// Without a File Provider system the loops poll as usual, but signalWorkingSet finds no manager,
// so a signal that falls due fails and stays pending.
ChangePollMonitor::ChangePollMonitor(std::shared_ptr<common::QuarnService> service, runtime::Strand strand)
    : service_(std::move(service)),
      fileProvider_(nullptr),
      strand_(std::move(strand)),
      onStrand_(runtime::SequenceChecker::onStrand(strand_)) {}

std::string ChangePollMonitor::failureDescription(const std::exception_ptr& error) {
    // A PollFailure's what() is its text: "HTTP <status>" or "service disabled".
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

asio::awaitable<void> ChangePollMonitor::start(std::string consoleId, platform::FileProviderDomain domain) {
    co_await runtime::runOn(strand_, startOnStrand(std::move(consoleId), std::move(domain)));
}

asio::awaitable<void> ChangePollMonitor::stop(std::string consoleId) {
    co_await runtime::runOn(strand_, stopOnStrand(std::move(consoleId)));
}

asio::awaitable<void> ChangePollMonitor::stopAll() {
    co_await runtime::runOn(strand_, stopAllOnStrand());
}

asio::awaitable<void> ChangePollMonitor::pause(std::string consoleId) {
    co_await runtime::runOn(strand_, pauseOnStrand(std::move(consoleId)));
}

asio::awaitable<void> ChangePollMonitor::resume(std::string consoleId) {
    co_await runtime::runOn(strand_, resumeOnStrand(std::move(consoleId)));
}

// Starting the same domain identifier again while its loop is registered changes nothing, not even
// a pause. Another identifier for the same console replaces the loop.
asio::awaitable<void> ChangePollMonitor::startOnStrand(std::string consoleId,
                                                       platform::FileProviderDomain domain) {
    onStrand_.check();
    const auto current = domains_.find(consoleId);
    if (current != domains_.end() && current->second.identifier == domain.identifier &&
        loops_.contains(consoleId)) {
        co_return;
    }
    // The old loop may still be suspended in an await and end after its successor has started; the
    // new generation below keeps its finishLoop away from the new entries.
    if (const auto running = loops_.find(consoleId); running != loops_.end()) {
        running->second.cancel();
    }
    domains_[consoleId] = domain;
    paused_.erase(consoleId);
    // Numbers are not reused within a monitor. If loop 1 is replaced by loop 2, loop 1 compares
    // its 1 with the stored 2 when it ends and removes nothing.
    const std::uint64_t generation = ++nextGeneration_;
    generations_[consoleId] = generation;
    // The task gets a weak pointer, so a loop that has not begun yet does not keep the monitor
    // alive.
    loops_[consoleId] = runtime::spawn(strand_, runWhileAlive(weak_from_this(), consoleId, generation));
    ConsoleLogger(consoleId).info(LogTag::mainApp,
                                  LogText::join("ChangePoll: started for ", domain.displayName,
                                                " (waitSeconds=", kWaitSeconds, ", limit=", kLimit, ")"));
}

asio::awaitable<void> ChangePollMonitor::stopOnStrand(std::string consoleId) {
    onStrand_.check();
    stopLoop(consoleId);
    co_return;
}

asio::awaitable<void> ChangePollMonitor::stopAllOnStrand() {
    onStrand_.check();
    // The ids are collected first because stopLoop erases from loops_, which would invalidate the
    // iterator of a loop running over the map itself.
    std::vector<std::string> consoleIds;
    for (const auto& [consoleId, loop] : loops_) {
        consoleIds.push_back(consoleId);
    }
    for (const auto& consoleId : consoleIds) {
        stopLoop(consoleId);
    }
    co_return;
}

asio::awaitable<void> ChangePollMonitor::pauseOnStrand(std::string consoleId) {
    onStrand_.check();
    // A pause for a console without a loop is ignored rather than remembered, and a repeated pause
    // is not logged again. A query already under way is not interrupted.
    if (loops_.contains(consoleId) && paused_.insert(consoleId).second) {
        ConsoleLogger(consoleId).info(LogTag::mainApp, "ChangePoll: paused");
    }
    co_return;
}

asio::awaitable<void> ChangePollMonitor::resumeOnStrand(std::string consoleId) {
    onStrand_.check();
    if (paused_.erase(consoleId) > 0) {
        ConsoleLogger(consoleId).info(LogTag::mainApp, "ChangePoll: resumed");
    }
    co_return;
}

// Does nothing for an unknown console. It requests the cancellation without waiting for the loop
// to finish; since the generation goes too, the loop's own finishLoop later finds nothing to
// remove.
void ChangePollMonitor::stopLoop(const std::string& consoleId) {
    const auto loop = loops_.find(consoleId);
    if (loop == loops_.end()) {
        return;
    }
    // Copied out so that the task can still be cancelled after its map entry is erased.
    const runtime::Task<void> task = loop->second;
    loops_.erase(loop);
    task.cancel();
    domains_.erase(consoleId);
    paused_.erase(consoleId);
    generations_.erase(consoleId);
    ConsoleLogger(consoleId).info(LogTag::mainApp, "ChangePoll: stopped");
}

// Clears the entries of a loop that ends by itself, provided they still belong to it. A second
// call with the same generation is harmless: handleFailure calls it for a disabled service, and
// runLoop calls it again on the way out.
void ChangePollMonitor::finishLoop(const std::string& consoleId, std::uint64_t generation) {
    const auto current = generations_.find(consoleId);
    if (current == generations_.end() || current->second != generation) {
        return;
    }
    generations_.erase(current);
    loops_.erase(consoleId);  // not cancelled: the caller is that loop
    domains_.erase(consoleId);
    paused_.erase(consoleId);
}

asio::awaitable<void> ChangePollMonitor::runWhileAlive(std::weak_ptr<ChangePollMonitor> weak,
                                                       std::string consoleId, std::uint64_t generation) {
    // From here the running loop owns a share of the monitor until runLoop returns, so releasing
    // the other pointers does not end it; stop or stopAll does.
    const auto self = weak.lock();
    if (!self) {
        co_return;
    }
    co_await self->runLoop(std::move(consoleId), generation);
}

asio::awaitable<void> ChangePollMonitor::runLoop(std::string consoleId, std::uint64_t generation) {
    LoopState loop;
    loop.task = runtime::taskStateOf(co_await asio::this_coro::executor);
    // Kept until the entries are cleared and the exit is logged, then rethrown, so the task still
    // ends with the error.
    std::exception_ptr unexpected;
    try {
        for (;;) {
            const Step step = co_await runCycle(consoleId, generation, loop);
            if (step == Step::exit) {
                break;
            }
        }
    } catch (...) {
        unexpected = std::current_exception();
    }
    // A loop that ends on a cancellation it did not ask for (the console client cancelled its request) would
    // otherwise leave its entries behind, and a later start for the same domain would keep a loop that no
    // longer runs. Stops and restarts have already moved the generation on, so this removes nothing of
    // theirs.
    finishLoop(consoleId, generation);
    ConsoleLogger(consoleId).debug(LogTag::mainApp, "ChangePoll: loop exited");
    if (unexpected) {
        std::rethrow_exception(unexpected);
    }
}

asio::awaitable<ChangePollMonitor::Step> ChangePollMonitor::runCycle(const std::string& consoleId,
                                                                     std::uint64_t generation,
                                                                     LoopState& loop) {
    if (loop.cancelled()) {
        co_return Step::exit;
    }
    const bool mayPoll = co_await waitWhilePaused(consoleId, loop);
    if (!mayPoll) {
        co_return Step::exit;
    }
    // A freshly acquired anchor is used in the same cycle; after a failure the step goes back to
    // runLoop, and the next cycle tries to acquire again.
    if (!loop.anchor) {
        const Step acquired = co_await acquireAnchor(consoleId, generation, loop);
        if (acquired != Step::proceed) {
            co_return acquired;
        }
    }
    co_return co_await queryChanges(consoleId, generation, loop);
}

asio::awaitable<bool> ChangePollMonitor::waitWhilePaused(const std::string& consoleId,
                                                         const LoopState& loop) {
    while (paused_.contains(consoleId)) {
        if (loop.cancelled()) {
            co_return false;
        }
        co_await runtime::sleepQuietly(kPausedRecheck);
    }
    // Checked again because a stop also erases the pause: the while condition then turns false
    // before the check inside can see the cancellation.
    co_return !loop.cancelled();
}

asio::awaitable<ChangePollMonitor::Step> ChangePollMonitor::acquireAnchor(const std::string& consoleId,
                                                                          std::uint64_t generation,
                                                                          LoopState& loop) {
    // The error is carried out of the catch block because C++ does not allow co_await in a
    // handler, and handleFailure has to be awaited.
    std::exception_ptr error;
    std::optional<common::SDKHTTPResponse> response;
    try {
        response = co_await service_->getSyncRank(consoleId);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error && !response->success) {
        error = refusal(*response);
    }
    std::string anchor;
    if (!error) {
        try {
            anchor = common::QuarnRankResponse::decode(response->data).anchor;
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) {
        co_return co_await handleFailure(consoleId, generation, error, loop);
    }
    ConsoleLogger(consoleId).info(LogTag::mainApp,
                                  LogText::join("ChangePoll: anchor acquired ", shortAnchor(anchor)));
    loop.anchor = std::move(anchor);
    co_return Step::proceed;
}

asio::awaitable<ChangePollMonitor::Step> ChangePollMonitor::queryChanges(const std::string& consoleId,
                                                                         std::uint64_t generation,
                                                                         LoopState& loop) {
    const std::string anchor = *loop.anchor;
    // With a signal owed, a waiting query would delay it until a change arrives or the wait runs
    // out, so the service is asked to answer at once.
    const std::int32_t waitSeconds = loop.signalPending ? 0 : kWaitSeconds;
    std::exception_ptr error;
    std::optional<common::SDKHTTPResponse> response;
    try {
        response = co_await service_->enumerateChanges(consoleId, anchor, kLimit, waitSeconds);
    } catch (...) {
        error = std::current_exception();
    }
    // These two statuses are taken as a refusal of the anchor itself, so repeating the query with
    // it would not help. Changes between the old anchor and the new one may go unseen, hence the
    // pending signal: even an empty page then leads to one.
    if (!error && !response->success && (response->errorCode == 400 || response->errorCode == 410)) {
        ConsoleLogger(consoleId).warn(LogTag::mainApp,
                                      LogText::join("ChangePoll: HTTP ", response->errorCode, " for anchor ",
                                                    shortAnchor(anchor), " — re-acquiring from /sync/rank"));
        loop.anchor.reset();
        loop.signalPending = true;
        co_return Step::nextCycle;
    }
    if (!error && !response->success) {
        error = refusal(*response);
    }
    common::QuarnChangesResponse page;
    if (!error) {
        try {
            page = common::QuarnChangesResponse::decode(response->data);
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) {
        co_return co_await handleFailure(consoleId, generation, error, loop);
    }
    co_return co_await usePage(consoleId, anchor, page, loop);
}

asio::awaitable<ChangePollMonitor::Step> ChangePollMonitor::usePage(const std::string& consoleId,
                                                                    const std::string& oldAnchor,
                                                                    const common::QuarnChangesResponse& page,
                                                                    LoopState& loop) {
    const ConsoleLogger log(consoleId);
    // A reload request counts as a change even when changeCount is 0.
    if (page.changeCount > 0 || page.reloadQuarns) {
        log.info(LogTag::mainApp, LogText::join("ChangePoll: ", page.changeCount, " change(s), reloadQuarns=",
                                                page.reloadQuarns, ", hasMore=", page.hasMore));
        loop.signalPending = true;
    } else if (page.anchor == oldAnchor) {
        log.debug(LogTag::mainApp, "ChangePoll: idle");
    } else {
        log.debug(LogTag::mainApp, LogText::join("ChangePoll: idle, anchor moved ", shortAnchor(oldAnchor),
                                                 " → ", shortAnchor(page.anchor)));
    }
    // While more pages follow, the signal is held back, so a batch causes one signal at its end.
    // If page one has 5 changes and hasMore, and page two has none and no hasMore, the signal goes
    // out after page two because signalPending survived.
    if (page.hasMore || !loop.signalPending) {
        loop.anchor = page.anchor;
        loop.errorBackoff = kFirstErrorBackoff;
        co_return Step::nextCycle;
    }
    const bool signalled = co_await signalWorkingSet(consoleId, loop.signalDelay);
    if (signalled) {
        loop.anchor = page.anchor;
        loop.signalDelay = kFirstSignalDelay;
        loop.errorBackoff = kFirstErrorBackoff;
        loop.signalPending = false;
        co_return Step::nextCycle;
    }
    // After a failed signal the loop waits here and moves the anchor on anyway: the debt is kept
    // in signalPending, not in the anchor. The next query asks for no wait, and its last page
    // tries the signal again.
    co_await runtime::sleepQuietly(std::chrono::seconds(loop.signalDelay));
    loop.anchor = page.anchor;
    loop.errorBackoff = kFirstErrorBackoff;
    // Doubled after the sleep, so that the wait matches the delay signalWorkingSet has just
    // logged.
    loop.signalDelay = doubled(loop.signalDelay);
    co_return Step::nextCycle;
}

// The order of the checks matters: a cancellation ends the loop quietly, a disabled service ends
// it and tells the handler, and anything else is logged and retried unless the loop has been
// stopped meanwhile.
asio::awaitable<ChangePollMonitor::Step> ChangePollMonitor::handleFailure(const std::string& consoleId,
                                                                          std::uint64_t generation,
                                                                          std::exception_ptr error,
                                                                          LoopState& loop) {
    if (isCancellation(error)) {
        co_return Step::exit;
    }
    const ConsoleLogger log(consoleId);
    if (isServiceDisabled(error)) {
        log.warn(LogTag::mainApp,
                 LogText::join("ChangePoll: HTTP ", common::kServiceDisabledStatus, " ",
                               common::QuarnServiceDisabledError::code,
                               " — desktop on-demand sync disabled by admin, stopping loop and notifying "
                               "controller"));
        // The entries go before the handler is spawned, so that a start it makes for the same
        // console is not mistaken for a loop already running.
        finishLoop(consoleId, generation);
        if (const ServiceDisabledHandler handler = onServiceDisabled) {
            // Spawned as a task of its own, so the loop can end without waiting for the handler.
            runtime::spawn(strand_, handler(consoleId));
        }
        co_return Step::exit;
    }
    if (loop.cancelled()) {
        co_return Step::exit;
    }
    log.warn(LogTag::mainApp, LogText::join("ChangePoll: ", failureDescription(error), " — retrying in ",
                                            loop.errorBackoff, "s"));
    co_await runtime::sleepQuietly(std::chrono::seconds(loop.errorBackoff));
    loop.errorBackoff = doubled(loop.errorBackoff);
    co_return Step::nextCycle;
}

// Returns whether the system accepted the signal. retryIn only feeds the log text; the waiting is
// left to usePage.
asio::awaitable<bool> ChangePollMonitor::signalWorkingSet(std::string consoleId, std::int64_t retryIn) {
    const auto entry = domains_.find(consoleId);
    // A stop during the query has already removed the domain, so there is nothing left to signal.
    if (entry == domains_.end()) {
        co_return false;
    }
    // A copy, because a stop or a restart can erase or replace the map entry while the signal is
    // awaited.
    const platform::FileProviderDomain domain = entry->second;
    const ConsoleLogger log(consoleId);
    const auto manager = fileProvider_ ? fileProvider_->managerForDomain(domain) : nullptr;
    if (!manager) {
        log.warn(LogTag::mainApp,
                 LogText::join("ChangePoll: no NSFileProviderManager for ", domain.displayName,
                               " — cannot signal, will retry in ", retryIn, "s"));
        co_return false;
    }
    std::optional<std::string> failure;
    try {
        // The system answers the signal whatever happens to the loop meanwhile: a stop waits for it.
        co_await runtime::shielded(manager->signalEnumerator(platform::FileProviderContainer::workingSet));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        log.warn(LogTag::mainApp,
                 LogText::join("ChangePoll: signalEnumerator failed for ", domain.displayName, ": ", *failure,
                               " — will retry in ", retryIn, "s"));
        co_return false;
    }
    log.info(LogTag::mainApp, LogText::join("ChangePoll: signalled workingSet for ", domain.displayName));
    co_return true;
}

}  // namespace quarn
