#pragma once

#include <memory>
#include <string>

#include "platform/foundation/clock_change_source.hpp"

namespace quarn::platform {

// A timerfd on CLOCK_REALTIME armed for an absolute time far in the future with TFD_TIMER_CANCEL_ON_SET:
// the kernel never lets it expire, but cancels it, and makes it readable, each time the clock is set. A read
// then fails with ECANCELED; consume() reports that as a change and arms the timer again.
class TimerfdClockChangeSource final : public ClockChangeSource {
    struct Token {
        explicit Token() = default;
    };

  public:
    // None, with the reason in `error`, when the timer cannot be made or armed.
    static std::unique_ptr<TimerfdClockChangeSource> create(std::string& error);

    // Takes `fd`, an unarmed timerfd; made by create().
    TimerfdClockChangeSource(Token, int fd) : fd_(fd) {}
    ~TimerfdClockChangeSource() override;
    TimerfdClockChangeSource(const TimerfdClockChangeSource&) = delete;
    TimerfdClockChangeSource& operator=(const TimerfdClockChangeSource&) = delete;

    int descriptor() const override { return fd_; }
    Reading consume() override;

  private:
    // Empty on success, else the reason.
    std::string arm();

    int fd_;
};

}  // namespace quarn::platform
