/*
 * Keeps the key-down monitors in order and passes each event along them, every monitor receiving
 * what the one before returned.
 */
#include "platform/appkit/key_event.hpp"

#include <algorithm>
#include <utility>

namespace quarn::platform {

MonitorToken KeyDownMonitors::add(Monitor monitor) {
    auto entry = std::make_shared<Entry>();
    // Counting starts at 1, so no monitor gets the id 0 of an empty token.
    entry->id = ++lastId_;
    entry->monitor = std::move(monitor);
    entries_.push_back(entry);
    return MonitorToken{entry->id};
}

void KeyDownMonitors::remove(MonitorToken token) {
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const auto& entry) { return entry->id == token.id; });
    if (found == entries_.end()) {
        return;
    }
    // A dispatch under way may still hold the entry: mark it so that it is skipped there.
    (*found)->removed = true;
    entries_.erase(found);
}

std::optional<KeyEvent> KeyDownMonitors::dispatch(const KeyEvent& event) {
    // The copied pointers keep entries alive and the loop's iterators valid while a monitor adds
    // or removes monitors, itself included.
    const auto snapshot = entries_;
    std::optional<KeyEvent> current = event;
    for (const auto& entry : snapshot) {
        if (entry->removed) {
            continue;
        }
        current = entry->monitor(*current);
        // Stopping here also guarantees that the next monitor has an event to receive.
        if (!current) {
            break;
        }
    }
    return current;
}

}  // namespace quarn::platform
