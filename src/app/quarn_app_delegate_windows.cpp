// The delegate's ordinary windows: the share-link window of one file and the release-storage window of one
// domain.
#include <cmath>
#include <string>

#include "app/quarn_app_delegate.hpp"
#include "common/items/item_state_manager.hpp"
#include "common/log/localized_text.hpp"
#include "common/log/log_text.hpp"
#include "common/log/quarn_log.hpp"
#include "core/quarn_app_controller.hpp"
#include "platform/appkit/pasteboard.hpp"
#include "platform/appkit/window.hpp"
#include "platform/fileprovider/file_provider_system.hpp"
#include "platform/ui/hosting_controller.hpp"
#include "release/release_offline_storage_view.hpp"
#include "release/release_offline_storage_view_model.hpp"
#include "runtime/after.hpp"
#include "runtime/main_executor.hpp"
#include "runtime/task.hpp"
#include "sharelink/share_link_model.hpp"
#include "sharelink/share_link_view.hpp"

namespace quarn {

namespace ui = platform::ui;
using common::LocalizedText;
using common::LogTag;
using common::LogText;
using common::QuarnLog;
using namespace std::chrono_literals;

namespace {

// The content width is the same when the window is made, measured and resized, so only the height
// follows the view. The default height is the starting size and the fallback when the view
// measures no height.
constexpr double kShareLinkWidth = 480;
constexpr double kShareLinkDefaultHeight = 420;
// Heights closer than this to the window's content height leave the window as it is.
constexpr double kResizeTolerance = 0.5;

// Used for the log line only. Halves round away from zero, so 99.5 is logged as 100.
std::string wholeNumber(double value) {
    return std::to_string(std::llround(value));
}

// Resizes the window to a content height of `height`, keeping its left and top edges.
void resizeShareLinkWindow(platform::Window& window, double height) {
    // The height passed in is a content height, so it is turned into a frame size, title bar
    // included, before it is compared with the old frame.
    const auto old = window.frame();
    const auto fitted = window.frameRectForContentRect(ui::Rect{{0, 0}, {kShareLinkWidth, height}});
    // Window coordinates grow upwards from the bottom left, so a new height alone would move the
    // top edge. With an old y of 100 and height of 450, the top is at 550; a fitted height of 350
    // gives y = 550 - 350 = 200, and the top stays at 550.
    const ui::Rect frame{{old.origin.x, old.origin.y + old.size.height - fitted.size.height}, fitted.size};
    window.setFrame(frame, true, window.isVisible());
}

// Sets the release window's title to the domain's display name once the domains are listed.
asio::awaitable<void> titleReleaseWindow(platform::FileProviderSystem& fileProvider,
                                         std::weak_ptr<platform::Window> weakWindow, std::string domainId) {
    std::vector<platform::FileProviderDomain> domains;
    try {
        // The provider is held by reference across this wait and must outlive it. The domain id is
        // the coroutine's own copy.
        domains = co_await fileProvider.getDomains();
    } catch (const std::exception&) {
        // A failed listing is not reported: the window keeps the plain title that
        // showReleaseStorageWindow gave it.
        co_return;
    }
    const auto domain = firstDomain(domains, domainId);
    // Locked only after the wait, so a slow listing does not keep a closed window alive. A window
    // that is gone, or a domain that is not listed, changes nothing.
    const auto window = weakWindow.lock();
    if (domain && window) {
        window->setTitle(LocalizedText::format(
            LocalizedText::localized("releaseStorage.titleWithDomain", "Release Offline Storage — %@"),
            domain->displayName));
    }
}

}  // namespace

// The box starts empty because the view needs its height callback before there is a window to
// resize. Heights reported before presentShareLinkWindow fills in the callback are dropped.
void ShareLinkHeightBox::operator()(double height) const {
    if (callback) {
        callback(height);
    }
}

// Gives a copy, so the result stays valid after the list is gone. Of several domains with one
// identifier the earliest wins; an empty list gives none.
std::optional<platform::FileProviderDomain> firstDomain(
    const std::vector<platform::FileProviderDomain>& domains, std::string_view identifier) {
    for (const auto& domain : domains) {
        if (domain.identifier == identifier) {
            return domain;
        }
    }
    return std::nullopt;
}

// Brings the current window forward when it already shows this file of this console; otherwise
// builds model, view and hosting controller, and leaves the window itself to
// presentShareLinkWindow.
void QuarnAppDelegate::showShareLinkWindow(const std::string& consoleId, const std::string& fileId) {
    auto& loop = controller->context().environment.mainLoop;
    QuarnLog::info(LogTag::mainApp,
                   LogText::join("showShareLinkWindow: request isMainThread=", loop.isMainThread(),
                                 " fileId=", LogText::fileId(fileId),
                                 " hasService=", controller->quarnService != nullptr,
                                 " existingWindow=", shareLinkWindow != nullptr),
                   consoleId);

    // A closed window can still be held by the pointer, so a non-null pointer is not enough: it
    // must also be visible to be reused.
    if (shareLinkWindow && shareLinkWindow->isVisible() && shareLinkWindow->contentViewController()) {
        const auto view = shareLinkWindow->contentViewController()->rootViewAs<ShareLinkView>();
        // Both ids have to match. The same file id under another console gets a new view and
        // model.
        if (view && view->fileId() == fileId && view->consoleId() == consoleId) {
            shareLinkWindow->makeKeyAndOrderFront();
            application_.activate(true);
            logShareLinkWindowState(*shareLinkWindow, "reused existing window", consoleId);
            return;
        }
    }

    // Looked up only after the reuse check, so a window that is already open can be brought
    // forward even when there is no service. A new one needs the service for its model.
    const auto service = controller->quarnService;
    if (!service) {
        QuarnLog::warn(LogTag::mainApp,
                       "showShareLinkWindow: service unavailable for " + LogText::fileId(fileId));
        return;
    }

    auto& environment = controller->context().environment;
    auto model = std::make_shared<ShareLinkModel>(
        fileId, service, consoleId, controller->context().bus,
        ShareLinkEnvironment{environment.mainLoop, environment.pool, platform::Pasteboard::general(),
                             environment.settings.shareLinkBaseUrl, environment.settings.appDisplayName});
    // Shared between the view's closure here and presentShareLinkWindow, which sets the callback
    // once the window exists.
    const auto heightBox = std::make_shared<ShareLinkHeightBox>();
    auto view = std::make_shared<ShareLinkView>(fileId, std::move(model),
                                                [heightBox](double height) { (*heightBox)(height); });
    const auto hosting = std::make_shared<ui::HostingController>(std::move(view));
    // Makes the controller keep its preferred content size up to date with the view, which
    // presentShareLinkWindow observes to resize the window.
    hosting->setSizingOptions(ui::SizingOptions::preferredContentSize);
    // The forms' dates come from the application's wall clock.
    hosting->environment().wallClock = &controller->context().environment.wallClock;
    presentShareLinkWindow(hosting, heightBox, consoleId);
}

// Sizes the window to its view before showing it, then connects the two sources of later heights:
// the view's own callback and the observed preferred size. Both go through the box.
void QuarnAppDelegate::presentShareLinkWindow(const std::shared_ptr<ui::HostingController>& hosting,
                                              const std::shared_ptr<ShareLinkHeightBox>& heightBox,
                                              const std::string& consoleId) {
    auto& loop = controller->context().environment.mainLoop;
    const auto window =
        platform::Window::make(application_, ui::Rect{{0, 0}, {kShareLinkWidth, kShareLinkDefaultHeight}},
                               platform::WindowStyleMask::titled | platform::WindowStyleMask::closable |
                                   platform::WindowStyleMask::miniaturizable,
                               platform::BackingStoreType::buffered, false);
    // The shared pointers own the window. Without this, closing it would also release it and leave
    // them with a dead object.
    window->setReleasedWhenClosed(false);
    window->setLevel(platform::WindowLevel::floating);
    window->setTitle(LocalizedText::localized("window.shareLink.title", "Share Link"));
    window->setContentViewController(hosting);

    // The width is fixed and the height left open, so this asks how tall the view wants to be at
    // 480 points. A result of zero or less falls back to 420.
    const auto fitting = hosting->sizeThatFits(ui::Size{kShareLinkWidth, ui::unbounded});
    window->setContentSize(
        ui::Size{kShareLinkWidth, fitting.height > 0 ? fitting.height : kShareLinkDefaultHeight});

    // The callback sits in a box that the view's closure and the size observation share, so a
    // strong pointer here could keep the window alive after its owner lets go of it.
    const std::weak_ptr<platform::Window> weakWindow = window;
    heightBox->callback = [weakWindow, &loop](double height) {
        const auto window = weakWindow.lock();
        // Stops small layout differences from causing another resize. With a content height of
        // 420, a report of 420.4 is ignored and one of 421 goes through.
        if (!window || std::abs(height - window->contentLayoutRect().size.height) <= kResizeTolerance) {
            return;
        }
        // Posted so that the window is not resized from within the view's own report. The window
        // may go away before the posted work runs, so it is locked again there.
        loop.post([weakWindow, height] {
            if (const auto window = weakWindow.lock()) {
                resizeShareLinkWindow(*window, height);
            }
        });
    };
    // Storing the observation in the delegate keeps it active and replaces the one of an earlier
    // window. A height of zero means nothing to fit and is skipped.
    shareLinkSizeObservation = hosting->observePreferredContentSize([heightBox, &loop](const ui::Size& size) {
        if (size.height > 0) {
            loop.post([heightBox, height = size.height] { (*heightBox)(height); });
        }
    });

    window->center();
    window->makeKeyAndOrderFront();
    application_.activate(true);
    shareLinkWindow = window;
    logShareLinkWindowState(*window, "created new window", consoleId);

    const std::weak_ptr<QuarnAppDelegate> weakSelf = weak_from_this();
    // Logs the state a second time, once the activation requested above has had time to take
    // effect. The weak pointers let the delegate and the window go before the timer fires.
    runtime::after(loop, 500ms, [weakSelf, weakWindow, consoleId] {
        const auto self = weakSelf.lock();
        const auto window = weakWindow.lock();
        if (self && window) {
            self->logShareLinkWindowState(*window, "after 0.5s", consoleId);
        }
    });
}

void QuarnAppDelegate::logShareLinkWindowState(const platform::Window& window, std::string_view stage,
                                               const std::string& consoleId) const {
    const auto frame = window.frame();
    // The occlusion state is a set of bits; the window counts as occluded when the visible bit is
    // missing.
    const bool occluded = (window.occlusionState() & platform::windowOcclusionStateVisible) == 0;
    QuarnLog::info(
        LogTag::mainApp,
        LogText::join("showShareLinkWindow: ", stage,
                      " — isMainThread=", controller->context().environment.mainLoop.isMainThread(),
                      " isVisible=", window.isVisible(), " isKey=", window.isKeyWindow(),
                      " occluded=", occluded, " level=", static_cast<int>(window.level()), " frame=(",
                      wholeNumber(frame.origin.x), ",", wholeNumber(frame.origin.y), ",",
                      wholeNumber(frame.size.width), "x", wholeNumber(frame.size.height),
                      ") onScreen=", window.screen().has_value(), " appActive=", application_.isActive(),
                      " activationPolicy=", static_cast<int>(application_.activationPolicy())),
        consoleId);
}

void QuarnAppDelegate::showReleaseStorageWindow(const std::string& domainId, bool freeUpSpace) {
    // The two modes have separate keys, so domain "abc" can have one window under "abc" and
    // another under "abc#freeUpSpace" at the same time.
    const std::string key = freeUpSpace ? domainId + "#freeUpSpace" : domainId;
    // Entries are not removed when a window closes, so a found entry counts only while its window
    // is visible. Otherwise a new window is built and replaces it below.
    if (const auto existing = releaseStorageWindows.find(key);
        existing != releaseStorageWindows.end() && existing->second && existing->second->isVisible()) {
        if (const auto model = releaseStorageModels.find(key);
            model != releaseStorageModels.end() && model->second) {
            // The open window keeps its model, which is started again instead of being rebuilt.
            model->second->start();
        }
        existing->second->makeKeyAndOrderFront();
        application_.activate(true);
        return;
    }

    const auto window =
        platform::Window::make(application_, ui::Rect{{0, 0}, {360, 240}},
                               platform::WindowStyleMask::titled | platform::WindowStyleMask::closable,
                               platform::BackingStoreType::buffered, false);
    window->setReleasedWhenClosed(false);
    window->setTitle(LocalizedText::localized("releaseStorage.title", "Release Offline Storage"));

    auto& context = controller->context();
    // Shared with the closure below, so the manager lives as long as any copy of the release
    // environment. The pinned ids are read at the time of the call, not once when the window
    // opens.
    const auto pinned = std::make_shared<common::ItemStateManager>(context.environment);
    const ReleaseEnvironment release{context.environment.mainLoop, context.environment.timers,
                                     context.notifications, context.fileProvider,
                                     [pinned] { return pinned->pinnedIds(); }};
    auto model = ReleaseOfflineStorageViewModel::make(domainId, freeUpSpace, release);
    const std::weak_ptr<platform::Window> weakWindow = window;
    auto view = std::make_shared<ReleaseOfflineStorageView>(
        model,
        [weakWindow] {
            // The window leads to the view and the view holds this closure, so a strong pointer
            // would form a ring that keeps both alive.
            if (const auto window = weakWindow.lock()) {
                window->performClose();
            }
        },
        release);
    window->setContentViewController(std::make_shared<ui::HostingController>(std::move(view)));

    window->center();
    window->makeKeyAndOrderFront();
    application_.activate(true);

    // Window and model are stored under the same key, which the reuse path above relies on to find
    // the model of an open window.
    releaseStorageWindows[key] = window;
    releaseStorageModels[key] = std::move(model);

    // Started last, so the window appears at once with its plain title. The main executor is used
    // because the coroutine touches the window after its wait.
    runtime::spawn(runtime::MainExecutor(context.environment.mainLoop),
                   titleReleaseWindow(context.fileProvider, weakWindow, domainId));
}

}  // namespace quarn
