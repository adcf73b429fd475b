#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/timer_service.hpp"

namespace quarn::platform {

// The warnings about messages dropped from other processes, limited per sender so that one sender that
// floods cannot push the real lines out of a rotating log.
//
// For each sender (a key the caller chooses, such as "pid 1234"), the first drop is written as given. The
// drops that follow are only counted; when `interval` has passed since that first line, one line reports
// them ("dropped 41 more messages from pid 1234 in the last 10 s") and a new interval begins. A sender that
// drops nothing for a whole interval is forgotten, and its next drop is written in full again. So a sender
// costs the log at most one line per interval however fast it sends.
//
// Time is the TimerService's (its monotonic clock and one timer per sender with drops being counted), never
// the wall clock. Lines go to `sink`, from the caller's thread for a first line and from the timer's
// callback for a summary, never while a lock of this object is held. Safe from any thread. Destroying the
// log cancels its timers and writes the summaries still owed at once; it must go before the TimerService.
class ThrottledDropLog {
  public:
    using Sink = std::function<void(const std::string& line)>;

    ThrottledDropLog(runtime::TimerService& timers, runtime::Duration interval, Sink sink);
    ~ThrottledDropLog();
    ThrottledDropLog(const ThrottledDropLog&) = delete;
    ThrottledDropLog& operator=(const ThrottledDropLog&) = delete;

    // One message from `sender` was dropped; `line` says which and why.
    void dropped(const std::string& sender, const std::string& line);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quarn::platform
