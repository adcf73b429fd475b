/*
 * Holds what can change about one console behind a single mutex, except the time of the last
 * download bytes, which sits in two atomics. Getters return copies, so a request keeps working
 * from its snapshot while another thread replaces the route. Token, LAN URL and connection state
 * are all derived from the current route, so replacing it changes them together. Requests in
 * flight enter through track, leave through untrack, and stay listed after a cancellation until
 * then.
 */
#include "common/console_client/console_session.hpp"

#include <vector>

#include "common/service/quarn_service.hpp"

namespace quarn::common {

ConsoleSession::ConsoleSession(std::string consoleId, ConsoleRoute route)
    : consoleId_(std::move(consoleId)), route_(std::move(route)) {}

std::shared_ptr<ConsoleEventChannel> ConsoleSession::channel() const {
    std::lock_guard lock(mutex_);
    return channel_;
}

void ConsoleSession::setChannel(std::shared_ptr<ConsoleEventChannel> channel) {
    std::lock_guard lock(mutex_);
    channel_ = std::move(channel);
}

ConsoleRoute ConsoleSession::route() const {
    std::lock_guard lock(mutex_);
    return route_;
}

void ConsoleSession::setRoute(ConsoleRoute route) {
    std::lock_guard lock(mutex_);
    route_ = std::move(route);
}

std::uint64_t ConsoleSession::takeLanTicket() {
    std::lock_guard lock(mutex_);
    return ++lastLanTicket_;
}

// Suppose calls hold tickets 1 and 2 and the second finishes first: the applied ticket becomes 2,
// and the late call finds 1 < 2 and leaves the route alone. An equal ticket passes, so one call
// may apply a route more than once. setRoute neither checks nor advances tickets.
bool ConsoleSession::applyLanRoute(std::uint64_t ticket, ConsoleRoute route) {
    std::lock_guard lock(mutex_);
    if (ticket < appliedLanTicket_) {
        return false;
    }
    appliedLanTicket_ = ticket;
    route_ = std::move(route);
    return true;
}

std::string ConsoleSession::token() const {
    std::lock_guard lock(mutex_);
    return route_.token;
}

std::optional<std::string> ConsoleSession::lanDialURL() const {
    std::lock_guard lock(mutex_);
    return route_.isLan() ? std::optional<std::string>(route_.base.text()) : std::nullopt;
}

int ConsoleSession::state() const {
    std::lock_guard lock(mutex_);
    // Offline outranks the route, which is kept meanwhile and decides the state again once the
    // flag is cleared.
    if (offline_) {
        return ConsoleConnectionState::offline;
    }
    return route_.isLan() ? ConsoleConnectionState::lan : ConsoleConnectionState::remote;
}

void ConsoleSession::setOffline(bool offline) {
    std::lock_guard lock(mutex_);
    offline_ = offline;
}

void ConsoleSession::track(const std::string& taskId, const runtime::TaskHandle& task) {
    std::lock_guard lock(mutex_);
    inFlight_.emplace(taskId, task);
}

// Several requests may share a task id, so the handle picks out the one entry to drop. The loop
// must end at the erase, which invalidates the iterator; an unknown pair changes nothing.
void ConsoleSession::untrack(const std::string& taskId, const runtime::TaskHandle& task) {
    std::lock_guard lock(mutex_);
    const auto [first, last] = inFlight_.equal_range(taskId);
    for (auto entry = first; entry != last; ++entry) {
        if (entry->second == task) {
            inFlight_.erase(entry);
            return;
        }
    }
}

// Handles are copied under the lock and cancelled after its release, because the mutex is not
// recursive: a cancellation that ran untrack on this thread would otherwise deadlock. The result
// is false when no task had the id.
bool ConsoleSession::cancel(const std::string& taskId) {
    std::vector<runtime::TaskHandle> tasks;
    {
        std::lock_guard lock(mutex_);
        const auto [first, last] = inFlight_.equal_range(taskId);
        for (auto entry = first; entry != last; ++entry) {
            tasks.push_back(entry->second);
        }
    }
    for (const auto& task : tasks) {
        task.cancel();
    }
    return !tasks.empty();
}

void ConsoleSession::cancelAll() {
    std::vector<runtime::TaskHandle> tasks;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : inFlight_) {
            tasks.push_back(entry.second);
        }
    }
    for (const auto& task : tasks) {
        task.cancel();
    }
}

void ConsoleSession::noteDownloadBytes(runtime::SteadyTime now) {
    lastDownloadBytes_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    // The release store comes after the time, pairing with the acquire load in lastDownloadBytes:
    // a reader that sees the flag also sees a time, not the initial 0.
    hadDownloadBytes_.store(true, std::memory_order_release);
}

std::optional<runtime::SteadyTime> ConsoleSession::lastDownloadBytes() const {
    if (!hadDownloadBytes_.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    return runtime::SteadyTime(runtime::Duration(lastDownloadBytes_.load(std::memory_order_relaxed)));
}

}  // namespace quarn::common
