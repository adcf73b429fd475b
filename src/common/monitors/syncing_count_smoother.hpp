#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>

namespace quarn::common {

// Smooths the syncing count posted to the identity app over the last few polls, so that a count that dips
// for one poll between two transfers does not make the display flicker. A value type, used on one thread.
//
// record() keeps the last `windowSize` raw counts (the oldest goes first) and answers their maximum: a rise
// shows at once, a drop only once the higher counts have left the window (after `windowSize` polls of the
// lower count). reset() forgets every count, so the next record() answers its own count. A window size of 0
// counts as 1 (no smoothing).
class SyncingCountSmoother {
  public:
    explicit SyncingCountSmoother(std::size_t windowSize)
        : windowSize_(std::max<std::size_t>(windowSize, 1)) {}

    std::size_t windowSize() const { return windowSize_; }

    int record(int count) {
        samples_.push_back(count);
        while (samples_.size() > windowSize_) {
            samples_.pop_front();
        }
        return *std::max_element(samples_.begin(), samples_.end());
    }

    void reset() { samples_.clear(); }

  private:
    std::size_t windowSize_;
    std::deque<int> samples_;
};

}  // namespace quarn::common
