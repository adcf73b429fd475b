/*
 * Connects the controller to the application's windows and alerts at launch, and carries a
 * terminate request through to the end of the process. SIGTERM is turned into an ordinary
 * terminate request, so it takes the same path as the others. That path defers the reply, spawns
 * one exit task that pauses the domains on the main loop and shuts the libraries down on the pool,
 * and then replies. The last step flushes crash reports and calls the exit function. ExitState,
 * read and written under its lock, tells that step whether the log is already down.
 */
#include "app/quarn_app_delegate.hpp"

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <semaphore>

#include "app/with_deadline.hpp"
#include "common/log/crash_reporter.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "common/service/quarn_sdk_client.hpp"
#include "core/quarn_app_controller.hpp"
#include "platform/appkit/window.hpp"
#include "runtime/main_executor.hpp"
#include "runtime/run_on.hpp"
#include "runtime/task.hpp"

namespace quarn {

using common::LogTag;
using common::LogText;
using common::QuarnLog;

// Receives SIGTERM on the pool, armed again after each signal, and turns each one into a terminate request
// on the main loop. The signal keeps its default disposition until the set is armed: Linux drops a signal
// whose disposition is "ignore", so it is never set to that.
class TerminationSignalWatcher {
  public:
    TerminationSignalWatcher(runtime::Pool& pool, runtime::MainLoop& loop, platform::Application& application)
        : signals_(pool.context(), SIGTERM), loop_(loop), application_(application) {
        arm();
    }

    // A cancelled wait completes with an error, on which the handler returns without touching a
    // member or arming again. The error_code overload keeps cancel() from throwing out of a
    // destructor.
    ~TerminationSignalWatcher() {
        boost::system::error_code ignored;
        signals_.cancel(ignored);
    }

  private:
    void arm() {
        signals_.async_wait([this](const boost::system::error_code& error, int /*signal*/) {
            if (error) {
                return;
            }
            QuarnLog::info(LogTag::mainApp, "SIGTERM received — terminating");
            // The queued block binds the application, not this, so it does not depend on the
            // watcher still existing when the loop gets to it.
            auto& application = application_;
            loop_.perform([&application] { application.terminate(); }, runtime::RunLoopModes::common);
            loop_.wake();
            arm();
        });
    }

    asio::signal_set signals_;
    runtime::MainLoop& loop_;
    platform::Application& application_;
};

namespace {

// The console client library and the log go last. Both may block for a while, so they run on the pool:
// the main thread stays free to serve the wait for the terminate reply and its deadline.
asio::awaitable<void> shutDownLibraries(std::shared_ptr<QuarnAppController> controller,
                                        std::weak_ptr<QuarnAppDelegate> weakDelegate,
                                        std::shared_ptr<QuarnAppDelegate::ExitState> exitState) {
    controller->context().sdkClient.shutdownSDK();
    QuarnLog::shutdown();
    // The flag is for applicationWillTerminate(), so it is left alone once the delegate is gone.
    if (weakDelegate.lock()) {
        std::lock_guard lock(exitState->lock);
        exitState->loggerShutDown = true;
    }
    // With no co_await in the body, this statement is what makes the function a coroutine.
    co_return;
}

// The exit operation: it owns what it uses, since it may go on after the terminate reply. The controller's
// part runs wholly on the main thread, the rest on the pool.
asio::awaitable<void> exitOperation(std::shared_ptr<QuarnAppController> controller,
                                    std::weak_ptr<QuarnAppDelegate> weakDelegate,
                                    std::shared_ptr<QuarnAppDelegate::ExitState> exitState) {
    auto& environment = controller->context().environment;
    // Pausing comes first and is awaited to its end, because it still uses the console service and
    // writes to the log that the second step shuts down.
    co_await runtime::runOn(runtime::MainExecutor(environment.mainLoop),
                            controller->pauseDomainsBeforeExit());
    co_await runtime::runOn(environment.pool.executor(),
                            shutDownLibraries(controller, weakDelegate, exitState));
}

asio::awaitable<void> exitTask(std::shared_ptr<QuarnAppController> controller,
                               std::weak_ptr<QuarnAppDelegate> weakDelegate,
                               std::shared_ptr<QuarnAppDelegate::ExitState> exitState) {
    auto& environment = controller->context().environment;
    auto& application = controller->context().application;
    // Calls a plain coroutine function, whose by-value parameters are copied into its own frame. A
    // lambda that was itself a coroutine would read its captures from the lambda object, which may
    // be gone while the operation still runs.
    const std::function<asio::awaitable<void>()> operation = [controller, weakDelegate, exitState] {
        return exitOperation(controller, weakDelegate, exitState);
    };
    // Bounds the wait to 8 seconds, so a console that never answers its disconnect cannot hold up
    // the reply.
    co_await withDeadline(environment.pool, 8.0, operation);
    // A bare hop is enough: nothing suspends after it, the task ends with the reply.
    co_await runtime::hopTo(runtime::MainExecutor(environment.mainLoop));
    application.replyToApplicationShouldTerminate(true);
}

// The folder that holds the running program, or the current folder when it cannot be read.
std::filesystem::path programFolder() {
    // The error_code overloads report failure without throwing. If the current folder cannot be
    // read either, the result is an empty path.
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::current_path(error) : program.parent_path();
}

// Matches Command with a lone "q" in either case, so Shift or Caps Lock makes no difference.
// Further modifiers are not looked at: Command-Option-Q matches too.
bool isQuitShortcut(const platform::KeyEvent& event) {
    if (!platform::contains(event.modifierFlags, platform::ModifierFlags::command)) {
        return false;
    }
    std::string characters = event.charactersIgnoringModifiers;
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, which bytes of non-ASCII text can be where char is signed.
    std::transform(characters.begin(), characters.end(), characters.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return characters == "q";
}

}  // namespace

// The callbacks are not wired here: weak_from_this() stays empty until a shared_ptr owns the
// delegate, so that waits for applicationDidFinishLaunching().
QuarnAppDelegate::QuarnAppDelegate(const ControllerContext& context,
                                   common::CrashReporterSetup& crashReporter, ExitFunction exit)
    : controller(std::make_shared<QuarnAppController>(context)),
      exitState(std::make_shared<ExitState>()),
      bundleURL(programFolder()),
      application_(context.application),
      crashReporter_(crashReporter),
      exit_(std::move(exit)) {}

// Defined here because the header merely declares TerminationSignalWatcher, and destroying its
// unique_ptr needs the complete type.
QuarnAppDelegate::~QuarnAppDelegate() = default;

void QuarnAppDelegate::applicationDidFinishLaunching() {
    const std::weak_ptr<QuarnAppDelegate> weakSelf = weak_from_this();
    // Wraps an action so that it runs with the delegate if it still exists, and otherwise does
    // nothing. The delegate owns the controller that stores these callbacks, so a strong pointer
    // in them would form a cycle and neither would be freed.
    const auto withSelf = [weakSelf](auto action) {
        return [weakSelf, action](auto&&... args) {
            if (const auto self = weakSelf.lock()) {
                action(*self, std::forward<decltype(args)>(args)...);
            }
        };
    };
    controller->openShareLinkWindow =
        withSelf([](QuarnAppDelegate& self, const std::string& consoleId, const std::string& fileId) {
            self.showShareLinkWindow(consoleId, fileId);
        });
    controller->confirmFreeUpSpace = withSelf([](QuarnAppDelegate& self, const std::string& domainId) {
        self.showFreeUpSpaceConfirmation(domainId);
    });
    // Goes straight to the release window, while confirmFreeUpSpace asks first and opens the same
    // window on consent.
    controller->openFreeUpSpaceWindow = withSelf([](QuarnAppDelegate& self, const std::string& domainId) {
        self.showReleaseStorageWindow(domainId, true);
    });
    controller->openClockSkewAlert = withSelf([](QuarnAppDelegate& self) { self.showClockSkewAlert(); });
    controller->closeClockSkewAlert = withSelf([](QuarnAppDelegate& self) {
        if (self.clockSkewWindow && self.clockSkewWindow->isVisible()) {
            self.clockSkewWindow->orderOut();
        }
    });
    controller->openLowStorageAlert = withSelf([](QuarnAppDelegate& self) { self.showLowStorageAlert(); });
    controller->closeLowStorageAlert = withSelf([](QuarnAppDelegate& self) {
        const auto window = self.lowStorageAlertWindow.lock();
        // Aborts the modal run just when it belongs to this alert, so another alert on screen is
        // left alone. The null check is needed too: with no alert window and no modal window, the
        // two would compare equal.
        if (window && self.application_.modalWindow() == window) {
            self.application_.abortModal();
        }
    });
    controller->openLockedQuarnAlert =
        withSelf([](QuarnAppDelegate& self, const std::string& name) { self.showLockedQuarnAlert(name); });

    // Comes after the wiring, so whatever start() raises already finds its handler.
    controller->start();
    installTerminationSignalHandler();
    installQuitShortcutBlocker();
    application_.setAppearance(platform::Appearance::aqua);
}

// Repeated requests, such as a second SIGTERM during the exit, get the same answer but start no
// second exit task. Returning at once leaves the main loop free for the steps that the task runs
// there.
platform::TerminateReply QuarnAppDelegate::applicationShouldTerminate() {
    if (isTerminating) {
        return platform::TerminateReply::terminateLater;
    }
    isTerminating = true;
    auto& pool = controller->context().environment.pool;
    runtime::spawn(pool.executor(), exitTask(controller, weak_from_this(), exitState));
    return platform::TerminateReply::terminateLater;
}

void QuarnAppDelegate::applicationWillTerminate() {
    bool loggerShutDown = false;
    {
        std::lock_guard lock(exitState->lock);
        loggerShutDown = exitState->loggerShutDown;
    }
    // Shared with the posted job, since that job may still be running when the wait below gives
    // up.
    auto finished = std::make_shared<std::binary_semaphore>(0);
    auto& crashReporter = crashReporter_;
    asio::post(controller->context().environment.pool.executor(), [finished, loggerShutDown, &crashReporter] {
        crashReporter.flush(std::chrono::seconds(1));
        if (!loggerShutDown) {
            QuarnLog::shutdown();
        }
        finished->release();
    });
    // The result is ignored because the process ends either way; the wait is 2 seconds against the
    // 1 second given to the flush.
    finished->try_acquire_for(std::chrono::seconds(2));
    exit_(0);
}

void QuarnAppDelegate::installTerminationSignalHandler() {
    auto& environment = controller->context().environment;
    // Drops the old watcher before the new one is built. Otherwise both signal sets would be
    // registered for SIGTERM for a moment, and one signal would reach both.
    terminationSignal_.reset();
    terminationSignal_ =
        std::make_unique<TerminationSignalWatcher>(environment.pool, environment.mainLoop, application_);
}

void QuarnAppDelegate::installQuitShortcutBlocker() {
    quitShortcutMonitor_ = application_.addLocalMonitorForKeyDown(
        [](const platform::KeyEvent& event) -> std::optional<platform::KeyEvent> {
            // An empty result swallows the key press; other events are handed back unchanged.
            if (isQuitShortcut(event)) {
                return std::nullopt;
            }
            return event;
        });
}

}  // namespace quarn
