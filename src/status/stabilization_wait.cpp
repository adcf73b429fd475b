#include "status/stabilization_wait.hpp"

#include <atomic>
#include <exception>
#include <string>
#include <utility>

#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "platform/fileprovider/file_provider_manager.hpp"
#include "runtime/continuation.hpp"
#include "runtime/task.hpp"
#include "runtime/timer_binding.hpp"
#include "status/one_shot_resume.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::QuarnLog;

namespace {

// What the parties of one stabilisation wait share.
struct StabilizationWait {
    explicit StabilizationWait(runtime::TimerRef timerService) : timers(std::move(timerService)) {}

    void cancelTimeout() {
        if (const auto id = timeoutId.exchange(0); id != 0) {
            timers.cancel(id);
        }
    }

    OneShotResume resumer;
    const runtime::TimerRef timers;
    std::atomic<runtime::TimerService::TimerId> timeoutId{0};
    // Set once the answer is in and the system's wait is no longer wanted: its end then logs nothing.
    std::atomic<bool> abandoned{false};
    runtime::TaskHandle systemWait;
};

// The system's side: its answer resumes the wait, unless another party came first.
asio::awaitable<void> awaitSystemStabilization(std::shared_ptr<platform::FileProviderManager> manager,
                                               std::shared_ptr<StabilizationWait> wait) {
    bool stable = false;
    try {
        co_await manager->waitForStabilization();
        stable = true;
    } catch (const std::exception& error) {
        if (!wait->abandoned.load()) {
            QuarnLog::warn(LogTag::mainApp, LogText::join("waitForStabilization failed: ", error.what()));
        }
    }
    wait->cancelTimeout();
    wait->resumer.resume(stable);
}

}  // namespace

asio::awaitable<bool> waitForStabilization(std::shared_ptr<platform::FileProviderManager> manager,
                                           runtime::SteadyTime until) {
    const auto executor = co_await asio::this_coro::executor;
    auto wait = std::make_shared<StabilizationWait>(runtime::timerServiceOf(executor));
    const auto task = runtime::taskStateOf(executor);

    // The cancellation handler: it may run on the cancelling thread at any moment, also before the
    // continuation is installed; an answer given then is kept for the installation.
    std::optional<runtime::TaskState::HookId> hook;
    if (task) {
        hook = task->addHook([wait] {
            wait->cancelTimeout();
            wait->resumer.resume(false);
        });
        if (!hook) {
            wait->resumer.resume(false);
        }
    }

    const auto start = [wait, manager, executor, until](runtime::Continuation<bool> continuation) {
        wait->resumer.install(std::move(continuation));
        wait->systemWait = runtime::spawn(executor, awaitSystemStabilization(manager, wait));
        if (until <= wait->timers.now()) {
            wait->resumer.resume(false);
            return;
        }
        wait->timeoutId = wait->timers.schedule(until, [wait] { wait->resumer.resume(false); });
        if (wait->resumer.result()) {
            wait->cancelTimeout();
        }
    };
    bool stable = false;
    try {
        stable = co_await runtime::withContinuation<bool>(start);
    } catch (const runtime::ContinuationDroppedError&) {
        // The timer service went with the wait still pending (the program is ending).
        stable = false;
    }
    if (hook) {
        task->removeHook(*hook);
    }
    wait->cancelTimeout();
    if (!wait->systemWait.isFinished()) {
        wait->abandoned = true;
        wait->systemWait.cancel();
    }
    co_return stable;
}

std::vector<platform::FileProviderDomain> domainsOfConsole(
    const std::vector<platform::FileProviderDomain>& domains, std::string_view consoleId) {
    std::vector<platform::FileProviderDomain> found;
    for (const auto& domain : domains) {
        if (QuarnLog::consoleForDomain(domain.identifier) == consoleId) {
            found.push_back(domain);
        }
    }
    return found;
}

}  // namespace quarn
