#pragma once

#include <functional>
#include <memory>

#include "platform/foundation/notification_center.hpp"
#include "platform/ui/view_bridge.hpp"

namespace quarn::runtime {
class MainLoop;
}

namespace quarn::platform {
class Window;
}

namespace quarn {

// Watches the window that hosts a view for its closing. attach() keeps the first window it is given and
// ignores every later one; will-close of that window (windowWillCloseNotification on the application's
// notification centre, whose object is the window's identifier) calls onWillClose. The observation ends
// with the coordinator. Main thread only.
class WindowLifecycleCoordinator {
  public:
    WindowLifecycleCoordinator(std::function<void()> onWillClose,
                               platform::NotificationCenter& notifications);
    ~WindowLifecycleCoordinator();
    WindowLifecycleCoordinator(const WindowLifecycleCoordinator&) = delete;
    WindowLifecycleCoordinator& operator=(const WindowLifecycleCoordinator&) = delete;

    void attach(const platform::Window& window);
    bool isAttached() const { return static_cast<bool>(observation_); }

  private:
    const std::function<void()> onWillClose_;
    platform::NotificationCenter& notifications_;
    platform::ObserverToken observation_;
    // The observer's block refers to the coordinator weakly.
    std::shared_ptr<WindowLifecycleCoordinator*> self_;
};

// The bridge behind a view that reaches the view's window: on every update it attaches its coordinator to
// that window and enables the window's close button exactly when `isRunning` is false (a window without a
// close button is left alone). While its platform view is not in a window yet, the same is tried once more
// on the next turn of the main loop, with this update's values; still without a window then, nothing
// happens. Main thread only.
class WindowLifecycleHandler : public platform::ui::ViewBridge {
  public:
    WindowLifecycleHandler(bool isRunning, std::function<void()> onWillClose, runtime::MainLoop& mainLoop,
                           platform::NotificationCenter& notifications);

    std::shared_ptr<platform::ui::PlatformView> makeView() override;
    std::shared_ptr<void> makeCoordinator() override;
    void updateView(platform::ui::PlatformView& view, const std::shared_ptr<void>& coordinator) override;

    const bool isRunning;
    const std::function<void()> onWillClose;

  private:
    runtime::MainLoop& mainLoop_;
    platform::NotificationCenter& notifications_;
};

}  // namespace quarn
