#pragma once

#include <mutex>
#include <set>
#include <string>

namespace quarn::common {

// Remembers, per console, whether its storage was last seen missing.
class StorageStateMonitor {
  public:
    void forget(const std::string& consoleId) {
        std::lock_guard lock(mutex_);
        missing_.erase(consoleId);
    }

  private:
    std::mutex mutex_;
    std::set<std::string> missing_;
};

}  // namespace quarn::common
