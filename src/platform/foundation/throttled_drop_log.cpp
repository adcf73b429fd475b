/*
 * Limits log lines per sender by keeping a map entry for as long as that sender's interval runs.
 * dropped() writes the line that creates an entry and only counts the ones after it;
 * intervalEnded() then writes a summary and starts another interval, or erases an entry that
 * counted nothing. The destructor takes over whatever is still counted.
 */
#include "platform/foundation/throttled_drop_log.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

namespace quarn::platform {

struct ThrottledDropLog::State : std::enable_shared_from_this<State> {
    State(runtime::TimerService& service, runtime::Duration every, Sink write)
        : timers(service), interval(every), sink(std::move(write)) {}

    struct Sender {
        std::size_t unreported = 0;
        runtime::TimerService::TimerId timer = 0;
    };

    // Under `mutex`.
    runtime::TimerService::TimerId scheduleLocked(const std::string& sender) {
        // A pending timer does not keep the state alive, and one that fires after its end does
        // nothing.
        std::weak_ptr<State> weak = weak_from_this();
        return timers.scheduleAfter(interval, [weak, sender] {
            if (const auto self = weak.lock()) {
                self->intervalEnded(sender);
            }
        });
    }

    void intervalEnded(const std::string& sender) {
        std::size_t count = 0;
        {
            std::lock_guard lock(mutex);
            const auto it = senders.find(sender);
            // A callback that was waiting for the mutex while the destructor emptied the map stops
            // here; the destructor writes the summary.
            if (closed || it == senders.end()) {
                return;
            }
            count = it->second.unreported;
            if (count == 0) {
                senders.erase(it);
                return;
            }
            // Reset under the same lock that read the count, so a drop arriving meanwhile goes
            // into the next summary and none is counted twice.
            it->second.unreported = 0;
            it->second.timer = scheduleLocked(sender);
        }
        sink(summary(sender, count));
    }

    std::string summary(const std::string& sender, std::size_t count) const {
        // Whole seconds, rounded down: 1500 ms reads as "1 s".
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
        return "dropped " + std::to_string(count) +
               (count == 1 ? " more message from " : " more messages from ") + sender + " in the last " +
               std::to_string(seconds) + " s";
    }

    runtime::TimerService& timers;
    const runtime::Duration interval;
    const Sink sink;

    std::mutex mutex;
    std::map<std::string, Sender> senders;
    bool closed = false;
};

ThrottledDropLog::ThrottledDropLog(runtime::TimerService& timers, runtime::Duration interval, Sink sink)
    : state_(std::make_shared<State>(timers, interval, std::move(sink))) {}

ThrottledDropLog::~ThrottledDropLog() {
    std::map<std::string, State::Sender> owed;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        owed.swap(state_->senders);
    }
    for (const auto& [sender, entry] : owed) {
        state_->timers.cancel(entry.timer);
        if (entry.unreported > 0) {
            state_->sink(state_->summary(sender, entry.unreported));
        }
    }
}

void ThrottledDropLog::dropped(const std::string& sender, const std::string& line) {
    {
        std::lock_guard lock(state_->mutex);
        const auto it = state_->senders.find(sender);
        if (it != state_->senders.end()) {
            ++it->second.unreported;
            return;
        }
        // Scheduled under the mutex, so a callback on another thread cannot look for the entry
        // before it is in the map. The count starts at 0 because this first drop is written
        // itself.
        state_->senders.emplace(sender, State::Sender{0, state_->scheduleLocked(sender)});
    }
    state_->sink(line);
}

}  // namespace quarn::platform
