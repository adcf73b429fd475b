/*
 * Takes events from calling threads to one worker thread through a queue. One mutex guards the
 * queue, the handler list and the stop flag; run() releases it while handlers run, so a handler
 * may itself call addHandler(), removeHandler() or deliver(). As a single thread does all the
 * calling, a slow handler delays every later event.
 */
#include "common/console_client/console_event_dispatcher.hpp"

#include <algorithm>
#include <exception>

#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"

namespace quarn::common {

ConsoleEventDispatcher::ConsoleEventDispatcher() : thread_([this] { run(); }) {}

// Waits for the event being delivered to reach its remaining handlers. Must not run inside a
// handler, since a thread cannot join itself.
ConsoleEventDispatcher::~ConsoleEventDispatcher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void ConsoleEventDispatcher::addHandler(std::string clientId, Handler handler) {
    std::lock_guard lock(mutex_);
    const auto existing = std::find_if(handlers_.begin(), handlers_.end(),
                                       [&](const auto& entry) { return entry.first == clientId; });
    if (existing != handlers_.end()) {
        existing->second = std::move(handler);
    } else {
        handlers_.emplace_back(std::move(clientId), std::move(handler));
    }
}

// A handler already copied by run() may still be called after this returns, so what it captures
// must outlive the removal.
void ConsoleEventDispatcher::removeHandler(const std::string& clientId) {
    std::lock_guard lock(mutex_);
    std::erase_if(handlers_, [&](const auto& entry) { return entry.first == clientId; });
}

void ConsoleEventDispatcher::deliver(ConsoleEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        queue_.push_back(std::move(event));
    }
    wake_.notify_one();
}

void ConsoleEventDispatcher::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        // The condition is checked under the lock before sleeping, so an event queued before the
        // thread got here is not missed.
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            return;
        }
        const ConsoleEvent event = std::move(queue_.front());
        queue_.pop_front();
        // The copy lets handlers_ change during delivery without disturbing the loop below.
        std::vector<Handler> handlers;
        handlers.reserve(handlers_.size());
        for (const auto& entry : handlers_) {
            handlers.push_back(entry.second);
        }
        lock.unlock();
        for (const auto& handler : handlers) {
            if (!handler) {
                continue;
            }
            try {
                handler(event.consoleId, event.messageType, event.eventType, event.payload);
            } catch (const std::exception& error) {
                QuarnLog::error(LogTag::mainApp,
                                LogText::join("Console event handler failed: ", error.what()),
                                event.consoleId);
            } catch (...) {
                QuarnLog::error(LogTag::mainApp, "Console event handler failed", event.consoleId);
            }
        }
        lock.lock();
    }
}

}  // namespace quarn::common
