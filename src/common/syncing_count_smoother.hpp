#pragma once

#include <cstddef>

namespace quarn::common {

// Smooths the syncing count posted to the identity app over the last few polls.
class SyncingCountSmoother {
  public:
    explicit SyncingCountSmoother(std::size_t windowSize) : windowSize_(windowSize) {}

    std::size_t windowSize() const { return windowSize_; }

  private:
    std::size_t windowSize_;
};

}  // namespace quarn::common
