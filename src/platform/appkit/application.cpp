#include "platform/appkit/application.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/appkit/alert_presenter.hpp"
#include "platform/appkit/running_application.hpp"
#include "platform/appkit/window.hpp"
#include "platform/foundation/distributed_notification_center.hpp"
#include "platform/foundation/notification_center.hpp"
#include "runtime/diagnostics.hpp"
#include "runtime/main_loop.hpp"

namespace quarn::platform {

namespace {

std::atomic<Application*> liveApplication{nullptr};

}  // namespace

Application::Application(runtime::MainLoop& loop, NotificationCenter& notifications, ExitFunction exit)
    : loop_(loop),
      notifications_(notifications),
      exit_(std::move(exit)),
      alertPresenter_(std::make_shared<LoggingAlertPresenter>()) {
    if (!exit_) {
        exit_ = [](int status) { ::_exit(status); };
    }
    Application* expected = nullptr;
    if (!liveApplication.compare_exchange_strong(expected, this)) {
        throw std::logic_error("an application object already exists in this program");
    }
}

Application::~Application() {
    // The windows' contents go while the application is whole.
    visibleWindows_.clear();
    hiddenWindows_->clear();
    if (activationBus_ != nullptr) {
        activationBus_->removeObserver(activationObserver_);
    }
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

void Application::activate(bool ignoringOtherApps) {
    active_ = true;
    lastActivationIgnoredOtherApps_ = ignoringOtherApps;
    notifications_.post(Notification{std::string(applicationDidBecomeActiveNotification), std::nullopt, {}});
}

void Application::acceptActivationRequests(DistributedNotificationCenter& bus) {
    if (activationBus_ != nullptr) {
        activationBus_->removeObserver(activationObserver_);
    }
    activationBus_ = &bus;
    // Observers of the bus run on the main loop; the application removes this one before it goes.
    activationObserver_ = bus.addObserver(
        std::string(activateApplicationNotification), [this](const DistributedNotification& request) {
            const auto pid = request.userInfo.find("processIdentifier");
            if (pid == request.userInfo.end() || !pid->is_number_integer() ||
                pid->get<long long>() != static_cast<long long>(::getpid())) {
                return;
            }
            const auto options = request.userInfo.find("options");
            const bool ignoringOtherApps =
                options != request.userInfo.end() && options->is_number_unsigned() &&
                (options->get<std::uint32_t>() &
                 static_cast<std::uint32_t>(ActivationOptions::activateIgnoringOtherApps)) != 0;
            runtime::diagnostic(runtime::DiagnosticLevel::info,
                                "Activated at the request of process " + std::to_string(request.senderPid));
            activate(ignoringOtherApps);
        });
}

void Application::addWindow(const std::shared_ptr<Window>& window) {
    std::erase_if(windows_, [](const std::weak_ptr<Window>& entry) { return entry.expired(); });
    windows_.push_back(window);
}

void Application::windowDidOrderIn(const std::shared_ptr<Window>& window) {
    if (std::find(visibleWindows_.begin(), visibleWindows_.end(), window) == visibleWindows_.end()) {
        visibleWindows_.push_back(window);
    }
}

void Application::windowDidOrderOut(const Window& window) {
    const auto held = std::find_if(visibleWindows_.begin(), visibleWindows_.end(),
                                   [&window](const auto& entry) { return entry.get() == &window; });
    if (held == visibleWindows_.end()) {
        return;
    }
    // Not let go here: the caller may be the window's own view, in the middle of a click.
    hiddenWindows_->push_back(std::move(*held));
    visibleWindows_.erase(held);
    loop_.post([hidden = std::weak_ptr(hiddenWindows_)] {
        if (const auto windows = hidden.lock()) {
            // Taken out first: a window's content that goes with it may hide another window.
            const auto released = std::exchange(*windows, {});
        }
    });
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
    std::vector<std::shared_ptr<Window>> live;
    for (const auto& entry : windows_) {
        if (auto window = entry.lock()) {
            live.push_back(std::move(window));
        }
    }
    return live;
}

std::vector<std::shared_ptr<Window>> Application::orderedWindows() const {
    auto visible = windows();
    std::erase_if(visible, [](const std::shared_ptr<Window>& window) { return !window->isVisible(); });
    std::stable_sort(visible.begin(), visible.end(), [](const auto& a, const auto& b) {
        if (a->level() != b->level()) {
            return static_cast<int>(a->level()) > static_cast<int>(b->level());
        }
        return a->orderStamp() > b->orderStamp();
    });
    return visible;
}

void Application::windowDidClose() {
    if (orderedWindows().empty()) {
        lastWindowDidClose();
    }
}

ModalResponse Application::runModalForWindow(const std::shared_ptr<Window>& window,
                                             const std::function<void(const ModalReply&)>& began) {
    assert(loop_.isMainThread());
    const auto session = std::make_shared<ModalSession>(window);
    modalSessions_.push_back(session);
    if (window) {
        window->makeKeyAndOrderFront();
    }
    if (began) {
        began(ModalReply(session));
    }
    loop_.runNested(runtime::RunLoopMode::modal, [&session] { return !session->isRunning(); });
    std::erase(modalSessions_, session);
    if (window) {
        window->orderOut();
    }
    // Still running: the main loop was stopped.
    session->end(ModalResponseCode::abort);
    return *session->response();
}

void Application::stopModal(ModalResponse response) {
    if (!modalSessions_.empty()) {
        modalSessions_.back()->end(response);
    }
}

void Application::abortModal() {
    stopModal(ModalResponseCode::abort);
}

std::shared_ptr<Window> Application::modalWindow() const {
    return modalSessions_.empty() ? nullptr : modalSessions_.back()->window();
}

void Application::setAlertPresenter(std::shared_ptr<AlertPresenter> presenter) {
    alertPresenter_ = presenter ? std::move(presenter) : std::make_shared<LoggingAlertPresenter>();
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
    exitProcess(0);
}

void Application::addExitCleanup(std::function<void()> cleanup) {
    exitCleanups_.push_back(std::move(cleanup));
}

void Application::exitProcess(int status) {
    assert(loop_.isMainThread());
    // An injected exit function came back from an earlier call: the application has exited already.
    if (exited_) {
        return;
    }
    // Taken first: a cleanup that ends up here again finds nothing left to run.
    const auto cleanups = std::exchange(exitCleanups_, {});
    for (const auto& cleanup : cleanups) {
        cleanup();
    }
    exit_(status);
    // Only an injected exit function comes back here.
    exited_ = true;
    loop_.stop();
}

}  // namespace quarn::platform
