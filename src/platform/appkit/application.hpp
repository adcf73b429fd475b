#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/appkit/key_event.hpp"
#include "platform/appkit/modal_session.hpp"
#include "platform/ui/image.hpp"

namespace quarn::runtime {
class MainLoop;
}

namespace quarn::platform {

class AlertPresenter;
class DistributedNotificationCenter;
class NotificationCenter;
class Window;

// Posted on the local notification centre each time the application becomes active, launch included.
inline constexpr std::string_view applicationDidBecomeActiveNotification = "applicationDidBecomeActive";

// The delegate's answer to a terminate request.
enum class TerminateReply : std::uint8_t {
    terminateCancel,  // the application goes on
    terminateNow,     // will-terminate, then the process ends
    terminateLater,   // the delegate answers later with Application::replyToApplicationShouldTerminate
};

// How the application's windows look. Nothing is drawn here; the choice is only recorded.
enum class Appearance : std::uint8_t { aqua, darkAqua };

// Whether the application shows in the dock and may take the front.
enum class ActivationPolicy : std::int8_t { regular = 0, accessory = 1, prohibited = 2 };

// What the application asks its delegate. Every call is made on the main thread.
class ApplicationDelegate {
  public:
    virtual ~ApplicationDelegate() = default;

    virtual void applicationDidFinishLaunching() {}
    virtual TerminateReply applicationShouldTerminate() { return TerminateReply::terminateNow; }
    // The last call before the process ends.
    virtual void applicationWillTerminate() {}
    virtual bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
    virtual bool applicationSupportsSecureRestorableState() { return false; }
};

// The application object: launches the program on the main loop, runs the terminate sequence with the
// delegate, holds the local key-down monitors and the appearance, keeps track of its windows (which one is
// key, which are in front) and runs modal sessions. One per program; every member is for the main thread
// (the loop's thread), from inside or outside a job.
//
// Terminate sequence: terminate() asks the delegate. "Now" calls applicationWillTerminate() and then
// exitProcess(0): the exit cleanups and the exit function. "Later" runs the main loop nested, in the modal
// mode, until replyToApplicationShouldTerminate() is called: true ends the process as "now" does, false lets
// the application go on. A terminate request made while the reply is awaited asks the delegate again but
// starts no second wait. The real exit function never returns; an injected one that returns leaves the
// application exited: the main loop is stopped, so run() returns, and every later terminate request does
// nothing.
//
// Modal sessions: runModalForWindow() runs the main loop nested, in the modal mode, until the session is
// answered (stopModal, abortModal or the session's ModalReply). Sessions nest; the innermost one is the
// current modal session and its window the modal window. A session still running when the main loop is
// stopped ends as aborted.
class Application {
  public:
    using ExitFunction = std::function<void(int status)>;

    // `exit` ends the process; empty means `_exit`. The loop and the centre must outlive the application.
    Application(runtime::MainLoop& loop, NotificationCenter& notifications, ExitFunction exit = {});
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The application alive in this program, if any.
    static Application* current();

    // The application keeps the delegate weakly: calls to a delegate that is gone use the defaults of
    // ApplicationDelegate (so a terminate request then ends the process at once).
    void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }

    // Queues the launch (applicationDidFinishLaunching(), then activation) and runs the main loop until the
    // application has exited or the loop was stopped otherwise. Runs once: does nothing when called again,
    // after the exit, or on a loop already stopped.
    void run();

    void terminate();
    // Work for the last moment before the process ends, such as removing the files that only this
    // process's life justifies (its bus socket, its running-application lock): the exit function may end the
    // process without running destructors. Run by exitProcess(), once, in the order added.
    void addExitCleanup(std::function<void()> cleanup);
    // Ends the process with `status`: the exit cleanups, then the exit function. The terminate sequence ends
    // through it, and so does a delegate that ends the process itself from applicationWillTerminate(). Does
    // nothing once the application has exited (an injected exit function returned).
    void exitProcess(int status);
    // The delegate's late answer. Ignored unless a "later" reply is being awaited.
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    // The last window has closed: terminates when the delegate says so.
    void lastWindowDidClose();

    // Makes the application active and posts applicationDidBecomeActiveNotification on the local centre.
    // `ignoringOtherApps` is recorded only: headless, nothing else competes for the front.
    void activate(bool ignoringOtherApps = false);
    bool isActive() const { return active_; }
    // Whether the last activation ignored other applications.
    bool lastActivationIgnoredOtherApps() const { return lastActivationIgnoredOtherApps_; }
    // Activates the application whenever another program asks this process to come to the front (see
    // RunningApplication::activate). The bus must outlive the application; one bus at a time.
    void acceptActivationRequests(DistributedNotificationCenter& bus);

    ActivationPolicy activationPolicy() const { return activationPolicy_; }
    void setActivationPolicy(ActivationPolicy policy) { activationPolicy_ = policy; }
    // The program's own icon.
    static ui::Image applicationIconImage() { return ui::Image::applicationIcon(); }

    // Windows. Window::make() registers each new window. The application keeps every visible window alive,
    // as a window on screen is, whoever else holds it; a window ordered out or closed is let go after the
    // job that hid it (a window may close from inside one of its own views), and lives on only while
    // someone else holds it.
    void addWindow(const std::shared_ptr<Window>& window);
    // Called by a window as it comes on screen / goes off screen.
    void windowDidOrderIn(const std::shared_ptr<Window>& window);
    void windowDidOrderOut(const Window& window);
    // The live windows, oldest first.
    std::vector<std::shared_ptr<Window>> windows() const;
    // The visible windows, front first.
    std::vector<std::shared_ptr<Window>> orderedWindows() const;
    std::shared_ptr<Window> keyWindow() const { return keyWindow_.lock(); }
    // Called by windows as they become key or stop being key (null).
    void setKeyWindow(const std::shared_ptr<Window>& window) { keyWindow_ = window; }
    // A stamp that puts a window in front of every window stamped before.
    std::uint64_t nextOrderStamp() { return ++lastOrderStamp_; }
    // Called by a window once it has closed: when no visible window is left, see lastWindowDidClose().
    void windowDidClose();

    // Modal sessions. `began` is called once the session exists and its window is in front, with the
    // session's reply; it may answer at once. Returns the answer, or ModalResponseCode::abort when the main
    // loop was stopped first.
    ModalResponse runModalForWindow(const std::shared_ptr<Window>& window,
                                    const std::function<void(const ModalReply&)>& began = {});
    // End the current modal session with `response` / with ModalResponseCode::abort. Nothing without one.
    void stopModal(ModalResponse response = ModalResponseCode::stop);
    void abortModal();
    // The window of the current modal session, if any.
    std::shared_ptr<Window> modalWindow() const;

    // Who answers alerts (see Alert::runModal). A LoggingAlertPresenter until another is set; null restores
    // it.
    void setAlertPresenter(std::shared_ptr<AlertPresenter> presenter);
    AlertPresenter& alertPresenter() const { return *alertPresenter_; }

    runtime::MainLoop& loop() const { return loop_; }
    NotificationCenter& notificationCenter() const { return notifications_; }

    MonitorToken addLocalMonitorForKeyDown(KeyDownMonitors::Monitor monitor) {
        return keyDownMonitors_.add(std::move(monitor));
    }
    void removeMonitor(MonitorToken token) { keyDownMonitors_.remove(token); }
    // Stands in for a key press: runs the local key-down monitors and says whether the event got through.
    bool sendKeyDown(const KeyEvent& event) { return keyDownMonitors_.dispatch(event).has_value(); }

    void setAppearance(Appearance appearance) { appearance_ = appearance; }
    // Empty while the application follows the system's appearance.
    std::optional<Appearance> appearance() const { return appearance_; }

    // From the first terminate request that the delegate did not cancel until a reply false, or for good.
    bool isTerminating() const { return terminating_; }
    // An injected exit function has returned.
    bool hasExited() const { return exited_; }

  private:
    std::shared_ptr<ApplicationDelegate> delegate() const;
    void launch();
    void waitForTerminateReply();
    void finishTermination();

    runtime::MainLoop& loop_;
    NotificationCenter& notifications_;
    ExitFunction exit_;
    std::vector<std::function<void()>> exitCleanups_;
    std::weak_ptr<ApplicationDelegate> delegate_;
    KeyDownMonitors keyDownMonitors_;
    std::optional<Appearance> appearance_;

    DistributedNotificationCenter* activationBus_ = nullptr;
    std::uint64_t activationObserver_ = 0;
    bool active_ = false;
    bool lastActivationIgnoredOtherApps_ = false;
    ActivationPolicy activationPolicy_ = ActivationPolicy::regular;

    std::vector<std::weak_ptr<Window>> windows_;
    // The visible windows, and the windows hidden during the current job, to be let go by the next one
    // (which refers to the list weakly: it may run after the application is gone).
    std::vector<std::shared_ptr<Window>> visibleWindows_;
    std::shared_ptr<std::vector<std::shared_ptr<Window>>> hiddenWindows_ =
        std::make_shared<std::vector<std::shared_ptr<Window>>>();
    std::weak_ptr<Window> keyWindow_;
    std::uint64_t lastOrderStamp_ = 0;
    std::vector<std::shared_ptr<ModalSession>> modalSessions_;
    std::shared_ptr<AlertPresenter> alertPresenter_;

    bool started_ = false;
    bool terminating_ = false;
    bool awaitingReply_ = false;
    std::optional<bool> reply_;
    bool willTerminate_ = false;
    bool exited_ = false;
};

}  // namespace quarn::platform
