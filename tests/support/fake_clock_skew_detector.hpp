#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include "common/network/clock_skew_detector.hpp"

namespace quarn::testing {

// A clock-skew measurement that answers what the test says: the scripted answers in order, then the default
// (none: no time server reached). Counts the measurements. Thread-safe.
class FakeClockSkewDetector final : public common::ClockSkewDetector {
  public:
    void script(std::optional<double> skew) {
        std::lock_guard lock(mutex_);
        scripted_.push_back(skew);
    }
    void setDefault(std::optional<double> skew) {
        std::lock_guard lock(mutex_);
        default_ = skew;
    }
    int measurements() const { return measurements_.load(); }

    asio::awaitable<std::optional<double>> measureClockSkew() override {
        ++measurements_;
        std::optional<double> answer;
        {
            std::lock_guard lock(mutex_);
            if (scripted_.empty()) {
                answer = default_;
            } else {
                answer = scripted_.front();
                scripted_.pop_front();
            }
        }
        co_return answer;
    }

  private:
    std::mutex mutex_;
    std::deque<std::optional<double>> scripted_;
    std::optional<double> default_;
    std::atomic<int> measurements_{0};
};

}  // namespace quarn::testing
