/*
 * Keeps the state of a window and reports its changes to the application and to the hosted
 * controller. Ordering in and out is the centre of it: both update visible_ first, then notify,
 * and closing is a notification followed by ordering out. Geometry is stored only as the outer
 * frame, from which the content size is derived through the style mask. Callbacks need a shared
 * pointer to the window, so registration happens in make(), after construction.
 */
#include "platform/appkit/window.hpp"

#include <atomic>
#include <utility>

#include "platform/appkit/application.hpp"
#include "platform/foundation/notification_center.hpp"
#include "platform/ui/hosting_controller.hpp"

namespace quarn::platform {

namespace {

std::string nextIdentifier() {
    static std::atomic<std::uint64_t> last{0};
    return "window-" + std::to_string(++last);
}

// The comparisons are strict, so rectangles that merely share an edge do not overlap.
bool overlaps(const ui::Rect& a, const ui::Rect& b) {
    return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

}  // namespace

std::shared_ptr<Window> Window::make(Application& application, ui::Rect contentRect,
                                     WindowStyleMask styleMask, BackingStoreType backing, bool defer) {
    auto window = std::make_shared<Window>(Token{}, application, contentRect, styleMask, backing, defer);
    application.addWindow(window);
    return window;
}

Window::Window(Token, Application& application, ui::Rect contentRect, WindowStyleMask styleMask,
               BackingStoreType backing, bool defer)
    : application_(application),
      identifier_(nextIdentifier()),
      styleMask_(styleMask),
      backing_(backing),
      defer_(defer),
      hasShadow_(styleMask != WindowStyleMask::borderless) {
    // Reads styleMask_, which the initializer list has already set.
    frame_ = frameRectForContentRect(contentRect);
}

Window::~Window() = default;

void Window::setContentViewController(std::shared_ptr<ui::HostingController> controller) {
    if (controller == contentViewController_) {
        return;
    }
    // The old controller hears that its view disappeared while it is still attached, and the new
    // one is attached before it hears that its view appeared. Passing null just detaches the old
    // one.
    if (contentViewController_ && visible_) {
        contentViewController_->viewDidDisappear();
    }
    if (contentViewController_) {
        contentViewController_->setHostingWindow({}, nullptr);
    }
    contentViewController_ = std::move(controller);
    if (contentViewController_) {
        // The tree refers to its window weakly; its receivers observe the application's centre.
        contentViewController_->setHostingWindow(weak_from_this(), &application_.notificationCenter());
    }
    if (contentViewController_ && visible_) {
        contentViewController_->viewDidAppear();
    }
}

void Window::setFrame(ui::Rect frame, bool /*display*/, bool animate) {
    frame_ = frame;
    lastFrameChangeAnimated_ = animate;
}

ui::Rect Window::frameRectForContentRect(ui::Rect content) const {
    if (contains(styleMask_, WindowStyleMask::titled)) {
        // Only the height changes, because the origin is the bottom-left corner and the title bar
        // sits on top: content of 400 by 300 gives a frame of 400 by 328.
        content.size.height += kTitleBarHeight;
    }
    return content;
}

ui::Rect Window::contentRectForFrameRect(ui::Rect frame) const {
    if (contains(styleMask_, WindowStyleMask::titled)) {
        frame.size.height -= kTitleBarHeight;
    }
    return frame;
}

ui::Rect Window::contentLayoutRect() const {
    return ui::Rect{{0, 0}, contentRectForFrameRect(frame_).size};
}

void Window::setContentSize(ui::Size size) {
    // With the origin at the bottom, a fixed top edge means moving y. A titled frame at y 100 and
    // 328 high has its top at 428; a content height of 200 makes it 228 high, so y becomes 200.
    const double top = frame_.maxY();
    const auto frame = frameRectForContentRect(ui::Rect{frame_.origin, size});
    frame_ = ui::Rect{{frame_.origin.x, top - frame.size.height}, frame.size};
}

void Window::center() {
    const auto visible = Screen::main().visibleFrame;
    // The result is not rounded: a 400 by 328 frame lands at x 760 and y 363.5.
    frame_.origin.x = visible.origin.x + (visible.size.width - frame_.size.width) / 2;
    frame_.origin.y = visible.origin.y + (visible.size.height - frame_.size.height) / 2;
}

std::optional<Screen> Window::screen() const {
    const auto main = Screen::main();
    if (overlaps(frame_, main.frame)) {
        return main;
    }
    return std::nullopt;
}

void Window::makeKeyAndOrderFront() {
    orderFront();
    makeKey();
}

void Window::orderFront() {
    // Taken even when the window is already visible, which is how a repeated call raises it above
    // the others.
    orderStamp_ = application_.nextOrderStamp();
    if (visible_) {
        return;
    }
    visible_ = true;
    application_.windowDidOrderIn(shared_from_this());
    if (contentViewController_) {
        contentViewController_->viewDidAppear();
    }
}

void Window::orderOut() {
    // Checked before visibility, because makeKey() does not require a visible window and a hidden
    // one may hold key status.
    if (isKeyWindow()) {
        application_.setKeyWindow(nullptr);
    }
    if (!visible_) {
        return;
    }
    visible_ = false;
    if (contentViewController_) {
        contentViewController_->viewDidDisappear();
    }
    // Comes last because the application may give up its reference here, and nothing in this
    // method touches the window afterwards.
    application_.windowDidOrderOut(*this);
}

void Window::makeKey() {
    application_.setKeyWindow(shared_from_this());
}

bool Window::isKeyWindow() const {
    return application_.keyWindow().get() == this;
}

void Window::performClose() {
    // closeButtonEnabled_ starts out true for every style, so the presence of the button has to be
    // tested separately.
    if (hasCloseButton() && closeButtonEnabled_) {
        close();
    }
}

void Window::close() {
    // Keep the window alive while observers of its closing run.
    const auto self = shared_from_this();
    application_.notificationCenter().post(
        Notification(std::string(windowWillCloseNotification), identifier_));
    // Sampled after the observers have run and before orderOut() clears it. Closing a hidden
    // window still posts the notification but does not report a close to the application.
    const bool wasVisible = visible_;
    orderOut();
    if (wasVisible) {
        application_.windowDidClose();
    }
}

}  // namespace quarn::platform
