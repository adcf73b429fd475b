#include "app/with_deadline.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>

#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "runtime/after.hpp"
#include "runtime/continuation.hpp"
#include "runtime/task.hpp"

namespace quarn {
namespace {

// Who ends the wait: the operation or the deadline, whichever claims it first. Claiming comes before
// resuming, so the deadline's warning is written before the waiter goes on (and, at exit, before the log is
// shut down).
struct WaitEnd {
    std::atomic<bool> claimed{false};
    bool claim() { return !claimed.exchange(true); }
};

// The operation ends the wait however it ends: an error it throws is its own and is dropped here.
asio::awaitable<void> runThenResume(std::function<asio::awaitable<void>()> operation,
                                    std::shared_ptr<WaitEnd> end, runtime::Continuation<void> resume) {
    try {
        co_await operation();
    } catch (const std::exception&) {
    }
    if (end->claim()) {
        resume.resume();
    }
}

}  // namespace

asio::awaitable<void> withDeadline(runtime::Pool& pool, double seconds,
                                   std::function<asio::awaitable<void>()> operation) {
    const auto start = [&pool, seconds, &operation](runtime::Continuation<void> resume) {
        auto end = std::make_shared<WaitEnd>();
        // The deadline is armed before the operation starts, so that it counts from the same instant.
        const auto delay =
            std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds));
        runtime::after(pool.executor(), delay, [end, resume, seconds] {
            if (end->claim()) {
                common::QuarnLog::warn(common::LogTag::mainApp,
                                       common::LogText::join("Exit sequence exceeded ",
                                                             static_cast<long long>(std::trunc(seconds)),
                                                             "s deadline — replying to terminate anyway"));
                resume.resume();
            }
        });
        runtime::spawn(pool.executor(), runThenResume(std::move(operation), end, resume));
    };
    co_await runtime::withContinuation<void>(start);
}

}  // namespace quarn
