#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/controller_context.hpp"
#include "platform/appkit/application.hpp"
#include "platform/foundation/notification_center.hpp"

namespace quarn::common {
class CrashReporterSetup;
}

namespace quarn::platform {
class Window;
}

namespace quarn {

class QuarnAppController;
class ReleaseOfflineStorageViewModel;
class TerminationSignalWatcher;

// The application delegate: owns the one controller, wires its window and alert callbacks, starts it, and
// runs the exit sequence that every terminate request goes through. Main thread only.
class QuarnAppDelegate : public platform::ApplicationDelegate,
                         public std::enable_shared_from_this<QuarnAppDelegate> {
  public:
    using ExitFunction = std::function<void(int status)>;

    // Shared by the exit task and applicationWillTerminate().
    struct ExitState {
        std::mutex lock;
        bool loggerShutDown = false;
    };

    // Creates the one controller on `context`.
    QuarnAppDelegate(const ControllerContext& context, common::CrashReporterSetup& crashReporter,
                     ExitFunction exit);
    ~QuarnAppDelegate() override;

    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;
    bool applicationShouldTerminateAfterLastWindowClosed() override { return false; }
    bool applicationSupportsSecureRestorableState() override { return false; }
    platform::TerminateReply applicationShouldTerminate() override;

    void showShareLinkWindow(const std::string& consoleId, const std::string& fileId);
    void showReleaseStorageWindow(const std::string& domainId, bool freeUpSpace);
    void showClockSkewAlert();
    void showLowStorageAlert();
    void showFreeUpSpaceConfirmation(const std::string& domainId);
    void showLockedQuarnAlert(const std::string& name);

    void installTerminationSignalHandler();
    void installQuitShortcutBlocker();

    const std::shared_ptr<QuarnAppController> controller;
    std::shared_ptr<platform::Window> shareLinkWindow;
    std::optional<platform::ObserverToken> shareLinkSizeObservation;
    std::map<std::string, std::shared_ptr<platform::Window>> releaseStorageWindows;
    std::map<std::string, std::shared_ptr<ReleaseOfflineStorageViewModel>> releaseStorageModels;
    bool isTerminating = false;
    const std::shared_ptr<ExitState> exitState;
    std::shared_ptr<platform::Window> clockSkewWindow;
    bool lowStorageAlertShowing = false;
    std::weak_ptr<platform::Window> lowStorageAlertWindow;
    bool freeUpSpaceConfirmShowing = false;
    bool lockedQuarnAlertShowing = false;

  private:
    platform::Application& application_;
    common::CrashReporterSetup& crashReporter_;
    ExitFunction exit_;
    // Live for the life of the process once installed.
    std::unique_ptr<TerminationSignalWatcher> terminationSignal_;
    std::optional<platform::MonitorToken> quitShortcutMonitor_;
};

}  // namespace quarn
