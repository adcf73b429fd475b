/*
 * Passes the connection type and the reachability of consoles on to ovxSender, holding back the
 * loss of a console until its deadline. settleReachability feeds the latest results to
 * reachability and then matches the running tasks to the deadlines still pending. Each task is a
 * graceReport that sleeps, asks reachability what to say and has deliverReachabilityPosts send it.
 * reachabilityGraceGenerations holds the newest report number per console, by which a replaced
 * report knows it must not speak.
 */
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "core/quarn_app_controller.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"

namespace quarn {

using common::ConsoleReachabilityReporter;
using common::LogTag;
using common::LogText;
using common::QuarnLog;

namespace {

// The grace report of one console: at its deadline, unless cancelled or superseded by a newer report, the
// console is handed to the reporter as unreachable and what it answers is posted.
asio::awaitable<void> graceReport(std::weak_ptr<QuarnAppController> weak, std::string consoleId,
                                  runtime::WallTime deadline, std::int64_t generation) {
    runtime::Duration wait{};
    // The strong pointer is dropped before the sleep, so a waiting report does not keep the
    // controller alive. A deadline already past gives a negative wait, and the report goes ahead
    // without sleeping.
    if (const auto self = weak.lock()) {
        wait = std::chrono::duration_cast<runtime::Duration>(deadline -
                                                             self->context().environment.wallClock.now());
    }
    if (wait > runtime::Duration::zero()) {
        co_await runtime::sleepQuietly(wait);
    }
    const bool cancelled = co_await runtime::isCancelled();
    const auto self = weak.lock();
    if (cancelled || !self) {
        co_return;
    }
    // If report 1 wakes after report 2 was scheduled, it reads 2 here and leaves without touching
    // the task entry, which by then belongs to report 2.
    const auto latest = self->reachabilityGraceGenerations.find(consoleId);
    if (latest == self->reachabilityGraceGenerations.end() || latest->second != generation) {
        co_return;
    }
    // Removing the entry lets settleReachability schedule a new report if the console is lost
    // again.
    self->reachabilityGraceTasks.erase(consoleId);
    const auto posts =
        self->reachability.graceElapsed(consoleId, self->context().environment.wallClock.now());
    if (!posts.empty()) {
        QuarnLog::warn(LogTag::mainApp, LogText::join("Console ", LogText::consoleId(consoleId),
                                                      " unreachable past the grace period — reporting ",
                                                      common::describe(posts), " to OVX"));
    }
    self->deliverReachabilityPosts(posts);
}

}  // namespace

// Repeats the current state whether or not it changed. The connection type is none while
// everything is unreachable, whatever the SDK last reported.
void QuarnAppController::postConnectionStatus() {
    ovxSender.postConnectionType(reachability.allUnreachable() ? common::QuarnConnectionType::none
                                                               : sdkConnectionType);
    deliverReachabilityPosts(reachability.repeatPosts());
}

void QuarnAppController::deliverReachabilityPosts(
    const std::vector<ConsoleReachabilityReporter::Post>& posts) {
    for (const auto& post : posts) {
        // A true flag sends the connection type as it is at this moment, not as it was when the
        // post was made.
        if (post.kind == ConsoleReachabilityReporter::Post::Kind::connectionType) {
            ovxSender.postConnectionType(post.flag ? sdkConnectionType : common::QuarnConnectionType::none);
        } else {
            ovxSender.postConsoleReachability(post.consoleId, post.flag);
        }
    }
}

void QuarnAppController::scheduleReachabilityGraceReport(const std::string& consoleId,
                                                         runtime::WallTime deadline) {
    QuarnLog::info(LogTag::mainApp, LogText::join("Console ", LogText::consoleId(consoleId),
                                                  " lost — reporting it unreachable to OVX at ",
                                                  LogText::date(deadline), " unless it recovers"));
    // Raised before the old task is cancelled and the new one starts, so the old report is
    // outdated even if it is already past its sleep. A console without an entry starts at 0, so
    // its first report is number 1.
    const std::int64_t generation = ++reachabilityGraceGenerations[consoleId];
    if (const auto running = reachabilityGraceTasks.find(consoleId);
        running != reachabilityGraceTasks.end()) {
        running->second.cancel();
    }
    reachabilityGraceTasks[consoleId] =
        onMain(graceReport(weak_from_this(), consoleId, deadline, generation));
}

// The results have to be settled first, because the pending deadlines are read from them. A task
// whose console has none left is cancelled, one still pending keeps its original timer, and a
// deadline without a task gets one. Repeated calls thus do not push a report back.
void QuarnAppController::settleReachability(const std::set<std::string>& dialled,
                                            const std::map<std::string, runtime::WallTime>& verifiedAt,
                                            const std::set<std::string>& failed) {
    reachability.settle(dialled, verifiedAt, failed, context_.environment.wallClock.now());
    const auto pending = reachability.pendingDeadlines();
    for (auto it = reachabilityGraceTasks.begin(); it != reachabilityGraceTasks.end();) {
        if (pending.contains(it->first)) {
            ++it;
        } else {
            it->second.cancel();
            it = reachabilityGraceTasks.erase(it);
        }
    }
    for (const auto& [consoleId, deadline] : pending) {
        if (!reachabilityGraceTasks.contains(consoleId)) {
            scheduleReachabilityGraceReport(consoleId, deadline);
        }
    }
}

}  // namespace quarn
