#include "platform/appkit/application.hpp"

#include <unistd.h>

#include <atomic>
#include <cassert>
#include <stdexcept>
#include <string>

#include "platform/foundation/notification_center.hpp"
#include "runtime/main_loop.hpp"

namespace quarn::platform {

namespace {

std::atomic<Application*> liveApplication{nullptr};

}  // namespace

Application::Application(runtime::MainLoop& loop, NotificationCenter& notifications, ExitFunction exit)
    : loop_(loop), notifications_(notifications), exit_(std::move(exit)) {
    if (!exit_) {
        exit_ = [](int status) { ::_exit(status); };
    }
    Application* expected = nullptr;
    if (!liveApplication.compare_exchange_strong(expected, this)) {
        throw std::logic_error("an application object already exists in this program");
    }
}

Application::~Application() {
    liveApplication.store(nullptr);
}

Application* Application::current() {
    return liveApplication.load();
}

std::shared_ptr<ApplicationDelegate> Application::delegate() const {
    if (auto delegate = delegate_.lock()) {
        return delegate;
    }
    // Stands in for a missing delegate, with the default answers.
    static const auto fallback = std::make_shared<ApplicationDelegate>();
    return fallback;
}

void Application::run() {
    assert(loop_.isMainThread());
    // The launch job holds `this`: queue it only when the loop will run it while the application is alive.
    if (started_ || exited_ || loop_.isStopped()) {
        return;
    }
    started_ = true;
    loop_.post([this] { launch(); });
    loop_.run();
}

void Application::launch() {
    delegate()->applicationDidFinishLaunching();
    // A terminate request during the launch may have ended the process already.
    if (exited_) {
        return;
    }
    activate();
}

void Application::activate() {
    notifications_.post(Notification{std::string(applicationDidBecomeActiveNotification), std::nullopt, {}});
}

void Application::terminate() {
    assert(loop_.isMainThread());
    if (exited_ || willTerminate_) {
        return;
    }
    switch (delegate()->applicationShouldTerminate()) {
        case TerminateReply::terminateCancel:
            return;
        case TerminateReply::terminateNow:
            finishTermination();
            return;
        case TerminateReply::terminateLater:
            terminating_ = true;
            // A request made while the reply is awaited is served by that wait.
            if (!awaitingReply_) {
                waitForTerminateReply();
            }
            return;
    }
}

void Application::waitForTerminateReply() {
    awaitingReply_ = true;
    reply_.reset();
    const bool replied = loop_.runNested(runtime::RunLoopMode::modal, [this] { return reply_.has_value(); });
    awaitingReply_ = false;
    // The wait also ends when the process ended meanwhile (a "now" answer to a later request) or when the
    // loop was stopped: then there is nothing left to do.
    if (!replied || willTerminate_ || exited_) {
        return;
    }
    if (*reply_) {
        finishTermination();
    } else {
        terminating_ = false;
    }
}

void Application::replyToApplicationShouldTerminate(bool shouldTerminate) {
    assert(loop_.isMainThread());
    if (!awaitingReply_ || reply_) {
        return;
    }
    reply_ = shouldTerminate;
}

void Application::lastWindowDidClose() {
    if (delegate()->applicationShouldTerminateAfterLastWindowClosed()) {
        terminate();
    }
}

void Application::finishTermination() {
    terminating_ = true;
    willTerminate_ = true;
    delegate()->applicationWillTerminate();
    exit_(0);
    // Only an injected exit function comes back here.
    exited_ = true;
    loop_.stop();
}

}  // namespace quarn::platform
