// The delegate's alerts: the clock-skew window and the three standard alerts (low storage, free-up-space
// confirmation, locked quarn).
#include <string>

#include "app/clock_skew_alert_view.hpp"
#include "app/quarn_app_delegate.hpp"
#include "common/log/localized_text.hpp"
#include "core/quarn_app_controller.hpp"
#include "platform/appkit/alert.hpp"
#include "platform/appkit/window.hpp"
#include "platform/appkit/workspace.hpp"
#include "platform/ui/hosting_controller.hpp"

namespace quarn {

namespace ui = platform::ui;
using common::LocalizedText;

namespace {

// The low-storage message is looked up with its English sentence as the key.
// Translator comment: "Low storage warning shown when local disk space is low".
constexpr std::string_view kLowStorageMessage =
    "Downloads are paused. Set Orvex Quarn files to Online Only to free up local storage.";

}  // namespace

const ui::Image& QuarnAppDelegate::alertIcon() {
    // Later calls return the stored icon, so a change of bundle or identity app after the first
    // alert is not picked up. The reference points into the delegate and must not outlive it.
    if (alertIcon_) {
        return *alertIcon_;
    }
    const auto& environment = controller->context().environment;
    const platform::Workspace workspace(environment.folders);
    // Climbs three levels from the program's folder: /opt/Outer.app/Contents/Library/bin gives
    // /opt/Outer.app. A path too short for that stops at the root, which has no extension, and the
    // next choice is tried.
    const auto outer = bundleURL.parent_path().parent_path().parent_path();
    if (outer.extension() == ".app") {
        alertIcon_ = workspace.iconForFile(outer);
    } else if (const auto identityApp =
                   workspace.urlForApplication(environment.settings.identityAppBundleIdentifier)) {
        alertIcon_ = workspace.iconForFile(*identityApp);
    } else {
        alertIcon_ = platform::Application::applicationIconImage();
    }
    return *alertIcon_;
}

// The caller sets the flag that `showing` points to before calling, and the block clears it after
// the modal run. The same pointer also tells the low-storage alert from the others.
void QuarnAppDelegate::runStandardAlert(
    std::shared_ptr<platform::Alert> alert, bool QuarnAppDelegate::*showing,
    std::function<void(QuarnAppDelegate&, platform::ModalResponse)> followUp) {
    auto& loop = controller->context().environment.mainLoop;
    const std::weak_ptr<QuarnAppDelegate> weakSelf = weak_from_this();
    auto& application = application_;
    loop.perform(
        [weakSelf, alert, showing, followUp, &application] {
            application.activate(true);
            // Publishes the window so that closeLowStorageAlert can recognise this alert as the
            // modal one. The strong pointer ends with this scope, so the delegate is not kept
            // alive during the modal run.
            if (showing == &QuarnAppDelegate::lowStorageAlertShowing) {
                if (const auto self = weakSelf.lock()) {
                    self->lowStorageAlertWindow = alert->window();
                }
            }
            const auto response = alert->runModal();
            // Locked afresh, because the delegate may have been destroyed while the alert was up.
            const auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            if (showing == &QuarnAppDelegate::lowStorageAlertShowing) {
                self->lowStorageAlertWindow.reset();
            }
            (*self).*showing = false;
            // Runs after the flag is cleared, so a follow-up could show the same kind of alert
            // again.
            if (followUp) {
                followUp(*self, response);
            }
        },
        runtime::RunLoopModes::common);
    loop.wake();
}

void QuarnAppDelegate::showLowStorageAlert() {
    if (lowStorageAlertShowing) {
        return;
    }
    // Set here and not in the queued block, so a second call made before the alert appears is
    // turned away too.
    lowStorageAlertShowing = true;
    auto alert = std::make_shared<platform::Alert>(application_);
    alert->setIcon(alertIcon());
    alert->setMessageText(LocalizedText::localized(kLowStorageMessage, kLowStorageMessage));
    alert->setInformativeText(
        LocalizedText::localized("alert.lowStorage.detail", "There isn’t enough space."));
    runStandardAlert(std::move(alert), &QuarnAppDelegate::lowStorageAlertShowing);
}

void QuarnAppDelegate::showFreeUpSpaceConfirmation(const std::string& domainId) {
    // A request made while the question is open is dropped, not queued: if it asks about domain A,
    // a call for domain B has no effect.
    if (freeUpSpaceConfirmShowing) {
        return;
    }
    freeUpSpaceConfirmShowing = true;
    auto alert = std::make_shared<platform::Alert>(application_);
    alert->setIcon(alertIcon());
    alert->setMessageText(LocalizedText::localized("freeUpSpace.alert.title", "Free Up Space"));
    alert->setInformativeText(LocalizedText::localized(
        "freeUpSpace.alert.detail",
        "Remove local copies of synced files that aren’t pinned for offline access to free up space on this "
        "Mac.\n\nAll files remain in Orvex Quarn. You’ll need to connect to Orvex Quarn to open files whose "
        "local copies were removed."));
    // The order of the buttons counts: the first one added answers alertFirstButtonReturn, which
    // the follow-up takes as consent. Any other answer leaves the files alone.
    alert->addButton(LocalizedText::localized("freeUpSpace.alert.title", "Free Up Space"));
    alert->addButton(LocalizedText::localized("releaseStorage.cancel", "Cancel"));
    alert->setAlertStyle(platform::AlertStyle::informational);
    // The domain id is captured by value, since the answer arrives after this method and the
    // caller's string may be gone.
    runStandardAlert(std::move(alert), &QuarnAppDelegate::freeUpSpaceConfirmShowing,
                     [domainId](QuarnAppDelegate& self, platform::ModalResponse response) {
                         if (response == platform::ModalResponseCode::alertFirstButtonReturn) {
                             self.showReleaseStorageWindow(domainId, true);
                         }
                     });
}

void QuarnAppDelegate::showLockedQuarnAlert(const std::string& name) {
    // While one alert is open, a second locked name is dropped and the first stays on screen.
    if (lockedQuarnAlertShowing) {
        return;
    }
    lockedQuarnAlertShowing = true;
    auto alert = std::make_shared<platform::Alert>(application_);
    alert->setIcon(alertIcon());
    // The name is an argument of the format, never part of it: a "%@" in a name stays as it is.
    alert->setMessageText(LocalizedText::format(
        LocalizedText::localized("alert.quarnLocked.title", "Unable to Open %@"), name));
    alert->setInformativeText(LocalizedText::localized(
        "alert.quarnLocked.message",
        "Check your network connection and contact your Admin to confirm the quarn is unlocked."));
    runStandardAlert(std::move(alert), &QuarnAppDelegate::lockedQuarnAlertShowing);
}

void QuarnAppDelegate::showClockSkewAlert() {
    // A visible window is brought forward again. A hidden one is not reused: a new window is built
    // below and takes its place.
    if (clockSkewWindow && clockSkewWindow->isVisible()) {
        clockSkewWindow->makeKeyAndOrderFront();
        application_.activate(true);
        return;
    }

    // The height of 10 is provisional and gives way to the view's fitting height below.
    const auto window = platform::Window::make(
        application_, ui::Rect{{0, 0}, {ClockSkewAlertView::kWidth, 10}},
        platform::WindowStyleMask::borderless, platform::BackingStoreType::buffered, false);
    window->setReleasedWhenClosed(false);
    // With a clear, non-opaque window, the area outside the view's rounded corners shows no square
    // backing.
    window->setOpaque(false);
    window->setBackgroundColor(ui::Color::clear());
    window->setHasShadow(true);
    window->setLevel(platform::WindowLevel::floating);

    auto view = std::make_shared<ClockSkewAlertView>();
    const std::weak_ptr<QuarnAppDelegate> weakSelf = weak_from_this();
    // Holds the delegate weakly: it owns the window, which holds the view through its hosting
    // controller, so a strong pointer would close a cycle. The window is looked up at the press,
    // by which time the last line of this method has stored it.
    view->onClose = [weakSelf] {
        const auto self = weakSelf.lock();
        if (self && self->clockSkewWindow) {
            self->clockSkewWindow->orderOut();
        }
    };
    const auto hosting = std::make_shared<ui::HostingController>(std::move(view));
    // Lays the view out before its fitting size is read for the window.
    hosting->layoutSubtreeIfNeeded();
    window->setContentViewController(hosting);
    window->setContentSize(hosting->fittingSize());

    // Centring follows the resize; done earlier, it would place the provisional 10-point frame and
    // leave the final one off centre.
    window->center();
    window->makeKeyAndOrderFront();
    application_.activate(true);
    clockSkewWindow = window;
}

}  // namespace quarn
