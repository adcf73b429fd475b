/*
 * Holds registered handlers in one table behind a mutex and passes a posted notification to those
 * that match. Both addObserver() overloads end in add(), which appends, so table order is delivery
 * order. post() copies shared pointers to the matching entries under the lock and calls them after
 * releasing it: the copies keep a handler alive through its call even when removeObserver() drops
 * it meanwhile, and the `removed` flag tells a running post about that removal.
 */
#include "platform/foundation/notification_center.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace quarn::platform {

// add() completes an entry before putting it in the table; afterwards only `removed` changes, so
// post() can call the handler without the lock.
struct NotificationCenter::Registration {
    std::uint64_t id = 0;
    std::string name;
    std::optional<std::string> object;
    Handler handler;
    // Set under the centre's lock, read by delivering threads without it.
    std::atomic<bool> removed{false};

    bool matches(const Notification& notification) const {
        // An entry with an object does not match a notification without one, since a string never
        // equals an empty optional.
        return name == notification.name && (!object || object == notification.object);
    }
};

NotificationCenter::~NotificationCenter() {
    std::vector<std::shared_ptr<Registration>> remaining;
    {
        std::lock_guard lock(mutex_);
        remaining.swap(registrations_);
    }
    // The handlers end here, with the table already empty for any removeObserver() they make.
    remaining.clear();
}

ObserverToken NotificationCenter::addObserver(std::string name, Handler handler) {
    return add(std::move(name), std::nullopt, std::move(handler));
}

ObserverToken NotificationCenter::addObserver(std::string name, std::string object, Handler handler) {
    return add(std::move(name), std::move(object), std::move(handler));
}

ObserverToken NotificationCenter::add(std::string name, std::optional<std::string> object, Handler handler) {
    auto registration = std::make_shared<Registration>();
    registration->name = std::move(name);
    registration->object = std::move(object);
    registration->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    // Incremented before use: the first id is 1, and 0 stays free for the empty token.
    registration->id = ++lastId_;
    registrations_.push_back(registration);
    return ObserverToken{registration->id};
}

void NotificationCenter::removeObserver(ObserverToken token) {
    std::shared_ptr<Registration> removed;
    {
        std::lock_guard lock(mutex_);
        const auto found =
            std::find_if(registrations_.begin(), registrations_.end(),
                         [&](const auto& registration) { return registration->id == token.id; });
        if (found == registrations_.end()) {
            return;
        }
        removed = std::move(*found);
        registrations_.erase(found);
        removed->removed.store(true, std::memory_order_release);
    }
    // `removed` may hold the last reference to the handler: it is destroyed here, outside the lock.
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<Registration>> receivers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& registration : registrations_) {
            if (registration->matches(notification)) {
                receivers.push_back(registration);
            }
        }
    }
    for (const auto& receiver : receivers) {
        // Checked just before the call: if the first receiver removes the second, the second is
        // already in `receivers` and is skipped here.
        if (!receiver->removed.load(std::memory_order_acquire)) {
            receiver->handler(notification);
        }
    }
}

}  // namespace quarn::platform
