#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace quarn::platform::ui {

// Keeps one observation alive: destroying it (or cancel()) removes the observer, after which it is never
// called again. Move-only; a default-constructed subscription observes nothing. Safe to outlive what it
// observes.
class Subscription {
  public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ~Subscription() { cancel(); }
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void cancel() {
        if (auto cancel = std::exchange(cancel_, nullptr)) {
            cancel();
        }
    }
    explicit operator bool() const { return static_cast<bool>(cancel_); }

  private:
    std::function<void()> cancel_;
};

// The observers of one value or event, called in the order they were added. Observers may add and remove
// observers while a notification runs: a removed observer that has not run yet does not run, one added
// meanwhile does not see that notification. Main thread only.
template <class... Args>
class ObserverList {
  public:
    using Observer = std::function<void(const Args&...)>;

    ObserverList() = default;
    ObserverList(const ObserverList&) = delete;
    ObserverList& operator=(const ObserverList&) = delete;

    [[nodiscard]] Subscription add(Observer observer) {
        auto entry = std::make_shared<Entry>(Entry{std::move(observer), false});
        state_->entries.push_back(entry);
        const std::weak_ptr<State> weakState = state_;
        const std::weak_ptr<Entry> weakEntry = entry;
        return Subscription([weakState, weakEntry] {
            const auto entry = weakEntry.lock();
            if (!entry) {
                return;
            }
            entry->removed = true;
            if (const auto state = weakState.lock()) {
                std::erase(state->entries, entry);
            }
        });
    }

    void notify(const Args&... args) const {
        const auto entries = state_->entries;
        for (const auto& entry : entries) {
            if (!entry->removed) {
                entry->observer(args...);
            }
        }
    }

    bool empty() const { return state_->entries.empty(); }

  private:
    struct Entry {
        Observer observer;
        bool removed = false;
    };
    struct State {
        std::vector<std::shared_ptr<Entry>> entries;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quarn::platform::ui
