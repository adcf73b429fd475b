#pragma once

#include <cstddef>
#include <deque>

namespace quarn::common {

// Smooths the syncing count posted to the identity app over the last few polls.
class SyncingCountSmoother {
  public:
    explicit SyncingCountSmoother(std::size_t windowSize) : windowSize_(windowSize) {}

    std::size_t windowSize() const { return windowSize_; }
    // Forgets the counts recorded so far.
    void reset() { samples_.clear(); }

  private:
    std::size_t windowSize_;
    std::deque<int> samples_;
};

}  // namespace quarn::common
