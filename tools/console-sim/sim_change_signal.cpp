/*
 * Keeps callbacks in a map under one mutex and ties each entry to a movable handle. Moving a
 * handle empties its source, so an entry has one owner to remove it. Removal takes the lock that
 * notify() holds during its calls, so destroying a handle waits for a running round to end.
 */
#include "sim_change_signal.hpp"

#include <utility>

namespace quarn::tools {

SimChangeSignal::Subscription::~Subscription() {
    reset();
}

SimChangeSignal::Subscription::Subscription(Subscription&& other) noexcept
    : signal_(std::exchange(other.signal_, nullptr)), id_(other.id_) {}

SimChangeSignal::Subscription& SimChangeSignal::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        signal_ = std::exchange(other.signal_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

void SimChangeSignal::Subscription::reset() {
    if (signal_ != nullptr) {
        // Clearing the pointer first makes a second reset() do nothing.
        std::exchange(signal_, nullptr)->unsubscribe(id_);
    }
}

SimChangeSignal::Subscription SimChangeSignal::subscribe(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    const auto id = ++next_;
    waiters_.emplace(id, std::move(wake));
    return Subscription(*this, id);
}

void SimChangeSignal::notify() {
    std::lock_guard lock(mutex_);
    for (const auto& [id, wake] : waiters_) {
        wake();
    }
}

void SimChangeSignal::unsubscribe(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    waiters_.erase(id);
}

}  // namespace quarn::tools
