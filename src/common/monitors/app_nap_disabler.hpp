#pragma once

#include <atomic>

namespace quarn::common {

// Keeps the system from throttling the application while it runs in the background. Linux does not nap
// background applications (no timer coalescing or throttling of a process that has no window in front), so
// there is nothing to disable here: start() only says so once, at debug level. It exists so that the
// launch sequence reads the same on every system.
class AppNapDisabler {
  public:
    static AppNapDisabler& shared();

    // Idempotent; safe from any thread.
    void start();

  private:
    AppNapDisabler() = default;

    std::atomic<bool> started_{false};
};

}  // namespace quarn::common
