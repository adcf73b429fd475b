/*
 * Ties a hosted view to its window, so that closing the window runs a callback and the close
 * button follows the running flag. The coordinator made by makeCoordinator() comes back on each
 * updateView(), which applies the flag at once or from a posted main-loop turn. Both paths end in
 * applyToWindow(), and the coordinator's observer token carries over from one update to the next.
 */
#include "release/window_lifecycle_handler.hpp"

#include <string>
#include <utility>

#include "platform/appkit/window.hpp"
#include "runtime/main_loop.hpp"

namespace quarn {

namespace ui = platform::ui;

// self_ is a shared cell holding the raw `this`; it expires with the coordinator, which tells the
// observer block that its target is gone.
WindowLifecycleCoordinator::WindowLifecycleCoordinator(std::function<void()> onWillClose,
                                                       platform::NotificationCenter& notifications)
    : onWillClose_(std::move(onWillClose)),
      notifications_(notifications),
      self_(std::make_shared<WindowLifecycleCoordinator*>(this)) {}

WindowLifecycleCoordinator::~WindowLifecycleCoordinator() {
    notifications_.removeObserver(observation_);
}

void WindowLifecycleCoordinator::attach(const platform::Window& window) {
    // The token doubles as the attached flag. Without this check each update would add an
    // observer, and one close would call onWillClose_ several times.
    if (observation_) {
        return;
    }
    const std::weak_ptr<WindowLifecycleCoordinator*> weakSelf = self_;
    observation_ = notifications_.addObserver(std::string(platform::windowWillCloseNotification),
                                              window.identifier(), [weakSelf](const platform::Notification&) {
                                                  const auto self = weakSelf.lock();
                                                  // Calling an empty std::function would throw, so a
                                                  // missing callback is skipped.
                                                  if (self && (*self)->onWillClose_) {
                                                      (*self)->onWillClose_();
                                                  }
                                              });
}

namespace {

// Attaches before looking at the button, so a window without one is still watched for closing.
void applyToWindow(platform::Window& window, WindowLifecycleCoordinator& coordinator, bool isRunning) {
    coordinator.attach(window);
    if (window.hasCloseButton()) {
        window.setCloseButtonEnabled(!isRunning);
    }
}

}  // namespace

WindowLifecycleHandler::WindowLifecycleHandler(bool running, std::function<void()> willClose,
                                               runtime::MainLoop& mainLoop,
                                               platform::NotificationCenter& notifications)
    : isRunning(running),
      onWillClose(std::move(willClose)),
      mainLoop_(mainLoop),
      notifications_(notifications) {}

std::shared_ptr<ui::PlatformView> WindowLifecycleHandler::makeView() {
    return std::make_shared<ui::PlatformView>();
}

std::shared_ptr<void> WindowLifecycleHandler::makeCoordinator() {
    // The coordinator keeps its own copy of this handler's callback for its whole life.
    return std::make_shared<WindowLifecycleCoordinator>(onWillClose, notifications_);
}

void WindowLifecycleHandler::updateView(ui::PlatformView& view, const std::shared_ptr<void>& coordinator) {
    // The cast is unchecked: `coordinator` must come from makeCoordinator().
    const auto typed = std::static_pointer_cast<WindowLifecycleCoordinator>(coordinator);
    if (const auto window = view.window()) {
        applyToWindow(*window, *typed, isRunning);
        return;
    }
    // Weakly: the host may drop the view and its coordinator before the next turn.
    const std::weak_ptr<WindowLifecycleCoordinator> weakCoordinator = typed;
    const std::weak_ptr<ui::PlatformView> weakView = view.weak_from_this();
    // Copies the flag instead of capturing `this`, so the posted block does not depend on the
    // handler's lifetime.
    mainLoop_.post([weakCoordinator, weakView, running = isRunning] {
        const auto coordinator = weakCoordinator.lock();
        const auto view = weakView.lock();
        const auto window = view ? view->window() : nullptr;
        if (coordinator && window) {
            applyToWindow(*window, *coordinator, running);
        }
    });
}

}  // namespace quarn
