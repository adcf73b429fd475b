/*
 * Detects that the real-time clock was set by reading a timerfd which the kernel cancels at that
 * moment. create() makes and arms the timer, and consume() turns the result of each read into a
 * Reading, arming again after an expiry or a cancellation.
 */
#include "platform/foundation/timerfd_clock_change_source.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/foundation/errno_text.hpp"
#include "runtime/diagnostics.hpp"

namespace quarn::platform {

namespace {

// About 2,000 years after 1970: an expiry that never comes.
constexpr time_t kFarFuture = time_t{1} << 36;

}  // namespace

std::unique_ptr<TimerfdClockChangeSource> TimerfdClockChangeSource::create(std::string& error) {
    const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        error = "timerfd_create failed: " + errnoText(errno);
        return nullptr;
    }
    // The object owns `fd` from here on, so its destructor closes it when arming fails.
    auto source = std::make_unique<TimerfdClockChangeSource>(Token(), fd);
    error = source->arm();
    if (!error.empty()) {
        return nullptr;
    }
    return source;
}

TimerfdClockChangeSource::~TimerfdClockChangeSource() {
    ::close(fd_);
}

std::string TimerfdClockChangeSource::arm() {
    itimerspec expiry{};
    expiry.it_value.tv_sec = kFarFuture;
    // TFD_TIMER_CANCEL_ON_SET works only together with an absolute time on a real-time clock.
    if (::timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &expiry, nullptr) != 0) {
        return "timerfd_settime failed: " + errnoText(errno);
    }
    return {};
}

ClockChangeSource::Reading TimerfdClockChangeSource::consume() {
    std::uint64_t expirations = 0;
    const auto size = ::read(fd_, &expirations, sizeof(expirations));
    if (size == sizeof(expirations)) {
        // Expired after all (the clock was set beyond the far future): arm again, nothing to report.
        const auto error = arm();
        return error.empty() ? Reading::nothing : Reading::failed;
    }
    // The descriptor does not block: with nothing to read the timer is still armed and is left as
    // it is.
    if (size < 0 && errno == EAGAIN) {
        return Reading::nothing;
    }
    if (size < 0 && errno == ECANCELED) {
        if (const auto error = arm(); !error.empty()) {
            runtime::diagnostic(runtime::DiagnosticLevel::warn,
                                "System clock watcher: cannot re-arm after a clock change: " + error);
        }
        // The change has happened, so it is reported even when arming again failed.
        return Reading::clockChanged;
    }
    return Reading::failed;
}

}  // namespace quarn::platform
