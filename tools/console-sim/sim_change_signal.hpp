#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace quarn::tools {

// Wakes whoever waits for something to change. notify() calls every subscribed callback on the notifying
// thread, under the signal's lock, so that a callback never runs once its subscription is gone: a callback
// must be quick (post work elsewhere) and must neither subscribe nor notify. Thread-safe.
class SimChangeSignal {
  public:
    // Unsubscribes when destroyed; the signal must outlive it.
    class Subscription {
      public:
        Subscription() = default;
        Subscription(SimChangeSignal& signal, std::uint64_t id) : signal_(&signal), id_(id) {}
        ~Subscription();
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

      private:
        void reset();

        SimChangeSignal* signal_ = nullptr;
        std::uint64_t id_ = 0;
    };

    [[nodiscard]] Subscription subscribe(std::function<void()> wake);
    void notify();

  private:
    void unsubscribe(std::uint64_t id);

    std::mutex mutex_;
    std::map<std::uint64_t, std::function<void()>> waiters_;
    std::uint64_t next_ = 0;
};

}  // namespace quarn::tools
