#include "common/monitors/folder_enumeration_monitor.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

namespace quarn::common {

std::optional<FolderEnumerationMonitor::Page> FolderEnumerationMonitor::Page::fromResponseData(
    std::string_view responseData) {
    // The body comes from the console: parse without exceptions, anything else is simply no page.
    const auto body = nlohmann::json::parse(responseData, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) {
        return std::nullopt;
    }
    const auto items = body.find("items");
    if (items == body.end() || !items->is_array()) {
        return std::nullopt;
    }
    Page page;
    page.itemCount = items->size();
    const auto cursor = body.find("cursor");
    if (cursor != body.end() && !cursor->is_null()) {
        if (!cursor->is_string()) {
            return std::nullopt;
        }
        page.hasMore = !cursor->get_ref<const std::string&>().empty();
    }
    return page;
}

// The state behind the monitor, shared with its timers so that a timer firing after the monitor is gone
// finds nothing to do.
class FolderEnumerationMonitor::Core : public std::enable_shared_from_this<Core> {
  public:
    Core(runtime::Duration showAfter, runtime::Duration idleTimeout, runtime::TimerService& timers)
        : showAfter_(showAfter), idleTimeout_(idleTimeout), timers_(timers) {}

    void setCallback(LoadingCallback callback) {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }

    // A page (finished: the folder's last page) or a failure (finished false) of one folder listing.
    void listingStep(const std::string& consoleId, const std::string& fileId, bool finished) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return;
            }
            auto episode = episodes_.find(consoleId);
            if (finished) {
                if (episode == episodes_.end()) {
                    return;  // a listing that never was unfinished: nothing to watch
                }
                episode->second.unfinished.erase(fileId);
                if (episode->second.unfinished.empty()) {
                    endLocked(episode);
                } else {
                    restartIdleLocked(consoleId, episode->second);
                }
            } else {
                if (episode == episodes_.end()) {
                    episode = episodes_.emplace(consoleId, Episode{}).first;
                    episode->second.showTimer = scheduleLocked(consoleId, TimerKind::show, showAfter_);
                }
                episode->second.unfinished.insert(fileId);
                restartIdleLocked(consoleId, episode->second);
            }
        }
        deliverPending();
    }

    void connectionLost(const std::string& consoleId) {
        {
            std::lock_guard lock(mutex_);
            const auto episode = episodes_.find(consoleId);
            if (closed_ || episode == episodes_.end()) {
                return;
            }
            endLocked(episode);
        }
        deliverPending();
    }

    // The monitor is going: no timer fires any more and nothing new is reported.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (const auto& [consoleId, episode] : episodes_) {
            cancelTimersLocked(episode);
        }
        episodes_.clear();
        pending_.clear();
    }

  private:
    enum class TimerKind { show, idle };

    struct Episode {
        std::set<std::string> unfinished;  // folders whose listing has not had its last page
        bool reported = false;             // reported loading
        std::optional<runtime::TimerService::TimerId> showTimer;
        std::optional<runtime::TimerService::TimerId> idleTimer;
    };
    using Episodes = std::map<std::string, Episode>;

    runtime::TimerService::TimerId scheduleLocked(const std::string& consoleId, TimerKind kind,
                                                  runtime::Duration delay) {
        // The timer reports its own id, which a firing compares with the episode's: a timer replaced or
        // cancelled while it was already firing is thereby ignored. schedule() never runs the callback
        // itself, and the firing takes the lock held here, so it sees the id stored.
        auto id = std::make_shared<runtime::TimerService::TimerId>(0);
        const std::weak_ptr<Core> weakCore = weak_from_this();
        *id = timers_.scheduleAfter(delay, [weakCore, consoleId, kind, id] {
            if (const auto core = weakCore.lock()) {
                core->timerFired(consoleId, kind, id);
            }
        });
        return *id;
    }

    void restartIdleLocked(const std::string& consoleId, Episode& episode) {
        if (episode.idleTimer) {
            timers_.cancel(*episode.idleTimer);
        }
        episode.idleTimer = scheduleLocked(consoleId, TimerKind::idle, idleTimeout_);
    }

    void cancelTimersLocked(const Episode& episode) {
        if (episode.showTimer) {
            timers_.cancel(*episode.showTimer);
        }
        if (episode.idleTimer) {
            timers_.cancel(*episode.idleTimer);
        }
    }

    void endLocked(Episodes::iterator episode) {
        cancelTimersLocked(episode->second);
        if (episode->second.reported) {
            pending_.emplace_back(episode->first, false);
        }
        episodes_.erase(episode);
    }

    void timerFired(const std::string& consoleId, TimerKind kind,
                    const std::shared_ptr<runtime::TimerService::TimerId>& timerId) {
        {
            std::lock_guard lock(mutex_);
            const auto id = *timerId;  // written under this lock by scheduleLocked
            const auto episode = episodes_.find(consoleId);
            if (closed_ || episode == episodes_.end()) {
                return;
            }
            auto& state = episode->second;
            if (kind == TimerKind::show && state.showTimer == id) {
                state.showTimer.reset();
                state.reported = true;
                pending_.emplace_back(consoleId, true);
            } else if (kind == TimerKind::idle && state.idleTimer == id) {
                state.idleTimer.reset();
                endLocked(episode);
            } else {
                return;
            }
        }
        deliverPending();
    }

    // Delivers the reports decided so far, in order, one at a time and outside the lock. A thread that finds
    // another delivering leaves its reports to that one.
    void deliverPending() {
        std::unique_lock lock(mutex_);
        if (delivering_) {
            return;
        }
        delivering_ = true;
        struct DeliveringFlag {
            std::unique_lock<std::mutex>& lock;
            bool& flag;
            ~DeliveringFlag() {
                if (!lock.owns_lock()) {
                    lock.lock();
                }
                flag = false;
            }
        } const deliveringFlag{lock, delivering_};
        while (!pending_.empty()) {
            auto [consoleId, loading] = std::move(pending_.front());
            pending_.pop_front();
            const LoadingCallback callback = callback_;
            lock.unlock();
            if (callback) {
                callback(consoleId, loading);
            }
            lock.lock();
        }
    }

    const runtime::Duration showAfter_;
    const runtime::Duration idleTimeout_;
    runtime::TimerService& timers_;

    std::mutex mutex_;
    Episodes episodes_;
    std::deque<std::pair<std::string, bool>> pending_;
    bool delivering_ = false;
    bool closed_ = false;
    LoadingCallback callback_;
};

FolderEnumerationMonitor::FolderEnumerationMonitor(runtime::Duration showAfter, runtime::Duration idleTimeout,
                                                   runtime::TimerService& timers)
    : showAfter_(showAfter),
      idleTimeout_(idleTimeout),
      core_(std::make_shared<Core>(showAfter, idleTimeout, timers)) {}

FolderEnumerationMonitor::~FolderEnumerationMonitor() {
    core_->close();
}

void FolderEnumerationMonitor::setOnFolderLoadingChange(LoadingCallback callback) {
    core_->setCallback(std::move(callback));
}

void FolderEnumerationMonitor::pageReceived(const std::string& consoleId, const std::string& fileId,
                                            const Page& page) {
    core_->listingStep(consoleId, fileId, !page.hasMore);
}

void FolderEnumerationMonitor::pageFailed(const std::string& consoleId, const std::string& fileId) {
    core_->listingStep(consoleId, fileId, false);
}

void FolderEnumerationMonitor::connectionLost(const std::optional<std::string>& consoleId) {
    if (consoleId) {
        core_->connectionLost(*consoleId);
    }
}

}  // namespace quarn::common
