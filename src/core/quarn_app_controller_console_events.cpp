/*
 * Turns console event messages into work on the main thread. handleConsoleEvent looks the message
 * up in a table and starts the flow for its group: report the console lost or back, pause or
 * resume change polling, show clock skew, or schedule a storage check. The flows carry a weak
 * pointer and lock it again after waiting, so a controller that has gone ends them quietly. Grace
 * tasks and pending storage checks are kept per console id, which lets a later event cancel an
 * earlier one.
 */
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "common/identity_app/orvex_console_credential.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/sync/sync_log_manager.hpp"
#include "core/quarn_app_controller.hpp"
#include "fileprovider/change_poll_monitor.hpp"
#include "fileprovider/domain_lookups.hpp"
#include "runtime/sleep.hpp"
#include "runtime/task.hpp"
#include "status/pending_items_monitor.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::QuarnLog;
using namespace std::chrono_literals;

namespace {

// Groups name the reaction, not the message. online and reachableAgain share backFlow but stay
// apart because that flow does extra work for online.
enum class EventGroup { lost, online, reachableAgain, storage, clockSkew };

struct EventKind {
    std::string_view messageType;
    EventGroup group;
};

// Messages are compared exactly and in full. The array size is written out: one more row without a
// larger size does not compile, and a size that is too large leaves value-initialised entries
// whose group is lost.
constexpr std::array<EventKind, 10> kEvents{{
    {"CONSOLE_OFFLINE", EventGroup::lost},
    {"CONSOLE_ONLINE", EventGroup::online},
    {"BE_UNREACHABLE", EventGroup::lost},
    {"BE_RECOVERED", EventGroup::reachableAgain},
    {"STORAGE_POOL_STATUS_UPDATED", EventGroup::storage},
    {"STORAGE_POOL_UPDATED", EventGroup::storage},
    {"STORAGE_POOL_REMOVED", EventGroup::storage},
    {"STORAGE_RAID_GROUP_REMOVED", EventGroup::storage},
    {"STORAGE_DISK_HOT_SPARE_REMOVED", EventGroup::storage},
    {"CLOCK_SKEW", EventGroup::clockSkew},
}};

// Each storage event restarts this wait for its console: events at 0 s and 1.5 s give one check at
// about 3.5 s.
constexpr auto kStorageCheckDelay = 2s;

// The flows. Each holds the controller only while it runs a step.
asio::awaitable<void> lostFlow(std::weak_ptr<QuarnAppController> weak, std::string consoleId) {
    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    self->reportConsoleLost(consoleId);
    // The monitor is copied out before the controller is released, so waiting for the pause does
    // not keep the controller alive.
    const auto monitor = self->changePollMonitor;
    self.reset();
    if (monitor) {
        co_await monitor->pause(consoleId);
    }
    if (weak.lock()) {
        QuarnLog::info(LogTag::mainApp, "All domains marked offline — errors on interaction");
    }
}

// CONSOLE_ONLINE (online) and BE_RECOVERED: the console is back; only an online console also clears what
// clock skew left behind.
asio::awaitable<void> backFlow(std::weak_ptr<QuarnAppController> weak, std::string consoleId, bool online) {
    // The order matters to the result: recovery is reported, polling is resumed, and only then are
    // the domains signalled. As in lostFlow, the controller is released while the monitor is
    // awaited.
    auto first = weak.lock();
    if (!first) {
        co_return;
    }
    first->reportConsoleRecovered(consoleId);
    const auto monitor = first->changePollMonitor;
    first.reset();
    if (monitor) {
        co_await monitor->resume(consoleId);
    }
    // The strong pointer lives through the await, so pendingMonitor can still be used after it;
    // leaving the block lets the controller go before the next step.
    if (const auto self = weak.lock()) {
        co_await self->signalAllDomains();
        self->pendingMonitor->refresh();
    }
    if (const auto self = weak.lock(); self && online) {
        // A console without a known domain has no warning to remove, but the event is still
        // cleared and the alert still closed.
        if (const auto domainId = self->domainIdForConsole(consoleId)) {
            self->syncLog->removeTimeMismatchWarning(*domainId);
        }
        self->ovxSender.postEventClear(common::OVXEventId::connectionClockSkew, std::nullopt);
        self->ovxSender.postAvailableToConnect();
        if (self->closeClockSkewAlert) {
            self->closeClockSkewAlert();
        }
    }
    // Runs for both events and comes last: if the admin turned desktop sync off in the meantime,
    // this step unmounts the domain that was just signalled.
    if (const auto self = weak.lock()) {
        co_await self->recheckOnDemandSyncAfterReconnect(consoleId);
    }
}

asio::awaitable<void> clockSkewFlow(std::weak_ptr<QuarnAppController> weak, std::string consoleId) {
    if (const auto self = weak.lock()) {
        self->handleClockSkewEvent(consoleId);
    }
    co_return;
}

asio::awaitable<void> storageFlow(std::weak_ptr<QuarnAppController> weak, std::string consoleId,
                                  std::string name) {
    if (const auto self = weak.lock()) {
        self->scheduleStorageCheck(consoleId, name);
    }
    co_return;
}

// The debounced storage check: 2 s after it was scheduled, unless a newer event replaced it.
asio::awaitable<void> delayedStorageCheck(std::weak_ptr<QuarnAppController> weak, std::string consoleId,
                                          std::string name) {
    const bool slept = co_await runtime::sleepQuietly(kStorageCheckDelay);
    // Asked in addition to the sleep's own result, so a check cancelled just as its wait ended
    // does not go on to checkStorage.
    const bool cancelled = co_await runtime::isCancelled();
    if (!slept || cancelled) {
        co_return;
    }
    if (const auto self = weak.lock()) {
        co_await self->checkStorage(consoleId, name);
    }
}

// Removes the check's entry once it has ended, unless a newer check took its place.
asio::awaitable<void> forgetStorageCheck(std::weak_ptr<QuarnAppController> weak, std::string consoleId,
                                         runtime::TaskHandle check) {
    // Waits for the check to end, however it ends, then compares task ids. If check A was replaced
    // by B, A's clean-up finds B's id and leaves the entry; B's own clean-up removes it.
    co_await check.finished();
    const auto self = weak.lock();
    if (!self) {
        co_return;
    }
    const auto entry = self->pendingStorageChecks.find(consoleId);
    if (entry != self->pendingStorageChecks.end() && entry->second.id() == check.id()) {
        self->pendingStorageChecks.erase(entry);
    }
}

}  // namespace

// Console events arrive on the console client's thread: this only compares, logs and starts a main-thread
// task for the event's flow.
void QuarnAppController::handleConsoleEvent(const std::string& consoleId, const std::string& event) {
    // A message type that is not in the table is dropped without a log line.
    const auto kind = std::find_if(kEvents.begin(), kEvents.end(), [&](const EventKind& candidate) {
        return candidate.messageType == event;
    });
    if (kind == kEvents.end()) {
        return;
    }
    // The flows take the weak pointer and the strings by value, so they do not depend on the
    // caller's references after this method returns.
    const std::weak_ptr<QuarnAppController> weak = weak_from_this();
    switch (kind->group) {
        case EventGroup::lost:
            QuarnLog::warn(LogTag::mainApp,
                           LogText::join("EVENT ", event, " → disconnecting all domains (temporary)"));
            onMain(lostFlow(weak, consoleId));
            break;
        case EventGroup::online:
        case EventGroup::reachableAgain:
            QuarnLog::info(LogTag::mainApp,
                           LogText::join("EVENT ", event, " → reconnecting all domains + signaling"));
            onMain(backFlow(weak, consoleId, kind->group == EventGroup::online));
            break;
        case EventGroup::storage:
            QuarnLog::info(LogTag::mainApp,
                           LogText::join("EVENT ", event, " → checking storage availability"));
            onMain(storageFlow(weak, consoleId, event));
            break;
        case EventGroup::clockSkew:
            QuarnLog::warn(LogTag::mainApp, "EVENT CLOCK_SKEW → showing clock skew alert");
            onMain(clockSkewFlow(weak, consoleId));
            break;
    }
}

// A deadline comes back only when a grace period has to be watched; without one nothing is
// scheduled here.
void QuarnAppController::reportConsoleLost(const std::string& consoleId) {
    if (const auto deadline = reachability.lost(consoleId, context_.environment.wallClock.now())) {
        scheduleReachabilityGraceReport(consoleId, *deadline);
    }
}

void QuarnAppController::reportConsoleRecovered(const std::string& consoleId) {
    // The grace task is cancelled and forgotten before the recovery is recorded, so its delayed
    // report does not follow the good news.
    if (const auto task = reachabilityGraceTasks.find(consoleId); task != reachabilityGraceTasks.end()) {
        task->second.cancel();
        reachabilityGraceTasks.erase(task);
    }
    const auto posts = reachability.recovered(consoleId);
    // Only the log line depends on there being posts; the delivery below is called with an empty
    // result too.
    if (!posts.empty()) {
        QuarnLog::info(LogTag::mainApp,
                       LogText::join("Console ", LogText::consoleId(consoleId),
                                     " reachable again — reporting ", common::describe(posts), " to OVX"));
    }
    deliverReachabilityPosts(posts);
}

// Keeps one current check per console: the older one is cancelled, and its entry is overwritten by
// the new handle.
void QuarnAppController::scheduleStorageCheck(const std::string& consoleId, const std::string& name) {
    if (const auto pending = pendingStorageChecks.find(consoleId); pending != pendingStorageChecks.end()) {
        pending->second.cancel();
    }
    const std::weak_ptr<QuarnAppController> weak = weak_from_this();
    const auto check = onMain(delayedStorageCheck(weak, consoleId, name));
    // Stored before the clean-up task is started, so forgetStorageCheck compares against this
    // handle and not the cancelled one.
    pendingStorageChecks[consoleId] = check;
    onMain(forgetStorageCheck(weak, consoleId, check));
}

// The recorded mapping wins. Without one, the active domains are searched for the ending derived
// from the console id, and no match gives an empty result.
std::optional<std::string> QuarnAppController::domainIdForConsole(const std::string& consoleId) const {
    if (const auto mapped = consoleToDomainMap.find(consoleId); mapped != consoleToDomainMap.end()) {
        return mapped->second;
    }
    if (const auto domain = domainForConsole(activeDomains, common::consoleIdAsDomainEnding(consoleId))) {
        return domain->identifier;
    }
    return std::nullopt;
}

}  // namespace quarn
