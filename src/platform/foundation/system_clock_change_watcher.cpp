/*
 * Turns the readings of a clock-change source into notifications posted from the main loop.
 * start() arms a single wait on the pool's context; when it completes, onReadable() reads the
 * source, queues a main-loop job if the clock changed, and arms the next wait, so the chain goes
 * on until an error or close() breaks it. The mutex keeps pool and main-loop threads apart, and
 * the handlers hold weak pointers, so pending work does not keep the state alive.
 */
#include "platform/foundation/system_clock_change_watcher.hpp"

#include <unistd.h>

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/foundation/notification_center.hpp"
#include "platform/foundation/timerfd_clock_change_source.hpp"
#include "runtime/asio.hpp"
#include "runtime/diagnostics.hpp"
#include "runtime/main_loop.hpp"
#include "runtime/pool.hpp"

namespace quarn::platform {

namespace {

void warnClockWatcher(const std::string& text) {
    runtime::diagnostic(runtime::DiagnosticLevel::warn, "System clock watcher: " + text);
}

}  // namespace

// Waits on the pool for the source's descriptor (a duplicate of it, so that the source and Asio each close
// their own), reads the source there and hands each change to the main loop.
struct SystemClockChangeWatcher::Impl : std::enable_shared_from_this<Impl> {
    Impl(runtime::MainLoop& loop, NotificationCenter& centre, asio::io_context& io,
         std::unique_ptr<ClockChangeSource> changes)
        : mainLoop(loop), notifications(centre), source(std::move(changes)), descriptor(io) {}

    bool start() {
        const int fd = ::dup(source->descriptor());
        if (fd < 0) {
            warnClockWatcher(std::string("cannot watch the clock-change timer: ") + std::strerror(errno));
            return false;
        }
        // Once the wait is armed a pool thread may enter onReadable() before start() has returned,
        // so the descriptor is already used under the lock here.
        std::lock_guard lock(mutex);
        descriptor.assign(fd);
        armLocked();
        return true;
    }

    // Main loop thread.
    void close() {
        stopped.store(true, std::memory_order_release);
        // Waits for an onReadable() that is reading the source; one that gets the lock later finds
        // `closed` set and neither reads nor arms again.
        std::lock_guard lock(mutex);
        closed = true;
        boost::system::error_code ignored;
        // Cancels the pending wait, whose handler then gets operation_aborted.
        descriptor.close(ignored);
    }

    // The caller holds `mutex`, since an Asio descriptor must not be used from two threads at
    // once. One call gives one completion, so each further report needs another call.
    void armLocked() {
        const std::weak_ptr<Impl> weak = weak_from_this();
        descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                              [weak](const boost::system::error_code& error) {
                                  if (const auto self = weak.lock()) {
                                      self->onReadable(error);
                                  }
                              });
    }

    // Pool thread.
    void onReadable(const boost::system::error_code& error) {
        if (error == asio::error::operation_aborted) {
            return;
        }
        std::lock_guard lock(mutex);
        // A wait that had completed before close() could cancel it arrives without
        // operation_aborted, so the flag has to be checked as well.
        if (closed) {
            return;
        }
        if (error) {
            warnClockWatcher("waiting for clock changes failed: " + error.message() +
                             "; clock changes are no longer reported");
            // Returning without armLocked() ends the chain: no handler is left that could run
            // again.
            return;
        }
        switch (source->consume()) {
            case ClockChangeSource::Reading::clockChanged:
                // The job may run after the watcher is destroyed. The weak pointer covers a state
                // that is gone, and `stopped` one that a pool handler still holds for a moment.
                mainLoop.post([weak = weak_from_this()] {
                    const auto self = weak.lock();
                    if (self && !self->stopped.load(std::memory_order_acquire)) {
                        self->notifications.post(
                            Notification(std::string(kSystemClockDidChangeNotification)));
                    }
                });
                break;
            case ClockChangeSource::Reading::nothing:
                break;
            case ClockChangeSource::Reading::failed:
                warnClockWatcher(
                    "reading the clock-change timer failed; clock changes are no longer reported");
                return;
        }
        armLocked();
    }

    runtime::MainLoop& mainLoop;
    NotificationCenter& notifications;
    const std::unique_ptr<ClockChangeSource> source;

    // Guards `descriptor`, `closed` and the reading of `source`.
    std::mutex mutex;
    asio::posix::stream_descriptor descriptor;
    bool closed = false;
    // Read by main-loop jobs that may run after close().
    std::atomic<bool> stopped{false};
};

namespace {

// Null on failure, which the constructor that takes a source accepts as nothing to watch.
std::unique_ptr<ClockChangeSource> makeTimerfdSource() {
    std::string error;
    auto source = TimerfdClockChangeSource::create(error);
    if (!source) {
        warnClockWatcher("cannot create the clock-change timer (" + error +
                         "); clock changes are not reported");
    }
    return source;
}

}  // namespace

SystemClockChangeWatcher::SystemClockChangeWatcher(runtime::MainLoop& mainLoop,
                                                   NotificationCenter& notifications, runtime::Pool& pool)
    : SystemClockChangeWatcher(mainLoop, notifications, pool, makeTimerfdSource()) {}

SystemClockChangeWatcher::SystemClockChangeWatcher(runtime::MainLoop& mainLoop,
                                                   NotificationCenter& notifications, runtime::Pool& pool,
                                                   std::unique_ptr<ClockChangeSource> source) {
    if (!source) {
        return;
    }
    // The wait is armed by start() and not by Impl's constructor, because weak_from_this() is
    // empty until a shared_ptr owns the object.
    auto impl = std::make_shared<Impl>(mainLoop, notifications, pool.context(), std::move(source));
    // When start() fails, `impl_` stays null, and the local pointer frees the state and its
    // source.
    if (impl->start()) {
        impl_ = std::move(impl);
    }
}

SystemClockChangeWatcher::~SystemClockChangeWatcher() {
    if (impl_) {
        // Letting go of `impl_` would not be enough, as a handler that has locked its weak pointer
        // may keep the state alive a little longer.
        impl_->close();
    }
}

}  // namespace quarn::platform
