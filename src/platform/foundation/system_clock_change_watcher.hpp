#pragma once

#include <memory>
#include <string_view>

#include "platform/foundation/clock_change_source.hpp"

namespace quarn::runtime {
class MainLoop;
class Pool;
}  // namespace quarn::runtime

namespace quarn::platform {

class NotificationCenter;

inline constexpr std::string_view kSystemClockDidChangeNotification = "NSSystemClockDidChangeNotification";

// While it exists, posts kSystemClockDidChangeNotification (no object, empty userInfo) on `notifications`
// from the main loop each time the system's real-time clock is set. A timerfd armed with
// TFD_TIMER_CANCEL_ON_SET reports the change (TimerfdClockChangeSource); it is waited for on the pool and
// re-armed after each report. Changes that come close together may be reported once. Failure to create the
// timerfd is logged once (runtime::diagnostic) and the watcher then does nothing; so does a source that
// fails later.
//
// Create and destroy it on the main loop's thread; once it is destroyed nothing is posted any more. The
// main loop, the notification centre and the pool must outlive it.
class SystemClockChangeWatcher {
  public:
    SystemClockChangeWatcher(runtime::MainLoop& mainLoop, NotificationCenter& notifications,
                             runtime::Pool& pool);
    // Watches `source` instead of a timerfd (tests); a null source watches nothing.
    SystemClockChangeWatcher(runtime::MainLoop& mainLoop, NotificationCenter& notifications,
                             runtime::Pool& pool, std::unique_ptr<ClockChangeSource> source);
    ~SystemClockChangeWatcher();
    SystemClockChangeWatcher(const SystemClockChangeWatcher&) = delete;
    SystemClockChangeWatcher& operator=(const SystemClockChangeWatcher&) = delete;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace quarn::platform
