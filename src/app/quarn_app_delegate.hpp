#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/controller_context.hpp"
#include "platform/appkit/application.hpp"
#include "platform/fileprovider/file_provider_domain.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/subscription.hpp"

namespace quarn::common {
class CrashReporterSetup;
}

namespace quarn::platform {
class Alert;
class Window;
}  // namespace quarn::platform

namespace quarn::platform::ui {
class HostingController;
}

namespace quarn {

class QuarnAppController;
class ReleaseOfflineStorageViewModel;
class TerminationSignalWatcher;

// Where a share-link view reports its content height: the window puts its resize step here once it
// exists, and the view calls whatever is here at that moment (nothing before).
struct ShareLinkHeightBox {
    std::function<void(double height)> callback;

    void operator()(double height) const;
};

// The first domain of `domains` whose identifier is `identifier`.
std::optional<platform::FileProviderDomain> firstDomain(
    const std::vector<platform::FileProviderDomain>& domains, std::string_view identifier);

// The application delegate: owns the one controller, wires its window and alert callbacks, starts it, and
// runs the exit sequence that every terminate request goes through. It also makes the application's windows
// (share link, release storage) and shows its alerts (clock skew, low storage, free-up confirmation, locked
// quarn), each kind at most once at a time. Main thread only.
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

    // Brings the visible window of the same file and console forward, or opens a new share-link window
    // (an earlier one for another file stays open).
    void showShareLinkWindow(const std::string& consoleId, const std::string& fileId);
    // Opens a share-link window around `hosting` (whose view reports its heights into `heightBox`) and makes
    // it the newest: 480 points wide and as high as the view fits (420 when it fits in no height), resized
    // to each height the box or the controller's preferred size reports later unless within half a point
    // of its content height, keeping its top-left corner. Windows shown before stay open.
    void presentShareLinkWindow(const std::shared_ptr<platform::ui::HostingController>& hosting,
                                const std::shared_ptr<ShareLinkHeightBox>& heightBox,
                                const std::string& consoleId);
    // One line describing `window` at `stage`, with the console id.
    void logShareLinkWindowState(const platform::Window& window, std::string_view stage,
                                 const std::string& consoleId) const;
    // Restarts and brings forward the domain's visible release window, or opens a new one with a new model.
    void showReleaseStorageWindow(const std::string& domainId, bool freeUpSpace);
    void showClockSkewAlert();
    void showLowStorageAlert();
    void showFreeUpSpaceConfirmation(const std::string& domainId);
    void showLockedQuarnAlert(const std::string& name);
    // The icon of the three standard alerts, worked out on first use: the icon of the application bundle
    // that this one sits in, else the installed identity app's, else this application's own.
    const platform::ui::Image& alertIcon();

    void installTerminationSignalHandler();
    void installQuitShortcutBlocker();

    const std::shared_ptr<QuarnAppController> controller;
    std::shared_ptr<platform::Window> shareLinkWindow;
    platform::ui::Subscription shareLinkSizeObservation;
    std::map<std::string, std::shared_ptr<platform::Window>> releaseStorageWindows;
    std::map<std::string, std::shared_ptr<ReleaseOfflineStorageViewModel>> releaseStorageModels;
    bool isTerminating = false;
    const std::shared_ptr<ExitState> exitState;
    std::shared_ptr<platform::Window> clockSkewWindow;
    bool lowStorageAlertShowing = false;
    std::weak_ptr<platform::Window> lowStorageAlertWindow;
    bool freeUpSpaceConfirmShowing = false;
    bool lockedQuarnAlertShowing = false;
    // The application's bundle: the folder that holds the program. Read by alertIcon() on its first use.
    std::filesystem::path bundleURL;

  private:
    // Runs `alert` from a block performed on the main loop in the common modes, after the caller returned.
    // The flag is cleared after the modal run while the delegate exists; then `followUp` gets the answer.
    void runStandardAlert(std::shared_ptr<platform::Alert> alert, bool QuarnAppDelegate::*showing,
                          std::function<void(QuarnAppDelegate&, platform::ModalResponse)> followUp = {});

    platform::Application& application_;
    common::CrashReporterSetup& crashReporter_;
    ExitFunction exit_;
    // Live for the life of the process once installed.
    std::unique_ptr<TerminationSignalWatcher> terminationSignal_;
    std::optional<platform::MonitorToken> quitShortcutMonitor_;
    std::optional<platform::ui::Image> alertIcon_;
};

}  // namespace quarn
