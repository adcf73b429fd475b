#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/appkit/screen.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/style.hpp"

namespace quarn::platform {

namespace ui {
class HostingController;
}

class Application;

enum class WindowStyleMask : std::uint32_t {
    borderless = 0,
    titled = 1,
    closable = 2,
    miniaturizable = 4,
    resizable = 8,
};

constexpr WindowStyleMask operator|(WindowStyleMask a, WindowStyleMask b) {
    return static_cast<WindowStyleMask>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

constexpr bool contains(WindowStyleMask mask, WindowStyleMask flag) {
    return (static_cast<std::uint32_t>(mask) & static_cast<std::uint32_t>(flag)) ==
           static_cast<std::uint32_t>(flag);
}

enum class BackingStoreType : std::uint8_t { retained = 0, nonretained = 1, buffered = 2 };

// Where a window sits among the others; higher levels float above lower ones.
enum class WindowLevel : int { normal = 0, floating = 3, modalPanel = 8 };

// The bit of Window::occlusionState() that says some part of the window can be seen.
inline constexpr std::uint32_t windowOcclusionStateVisible = 2;

// Posted on the application's local notification centre, with the window's identifier as the object, when
// a window is about to close.
inline constexpr std::string_view windowWillCloseNotification = "windowWillClose";

// A headless window: nothing is drawn, but it keeps everything the application sets and asks of a window
// (title, frame and content size, style, level, visibility, key state, its hosted view) and behaves as a
// window does when it is ordered in and out, made key, centred or closed. Windows are made with make() and
// are shared (callbacks refer to them weakly). The application keeps a window alive while it is visible;
// closing a window only hides it, and a hidden window lives as long as someone else holds it. Main thread
// only.
//
// Frames are in screen coordinates (origin bottom-left). A titled window's frame is its content plus a
// 28-point title bar at the top; a borderless window's frame is its content.
class Window : public std::enable_shared_from_this<Window> {
    struct Token {};

  public:
    static constexpr double kTitleBarHeight = 28;

    // `contentRect` gives the content's size and the frame's origin. `backing` and `defer` are recorded only.
    static std::shared_ptr<Window> make(Application& application, ui::Rect contentRect,
                                        WindowStyleMask styleMask, BackingStoreType backing, bool defer);
    Window(Token, Application& application, ui::Rect contentRect, WindowStyleMask styleMask,
           BackingStoreType backing, bool defer);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Unique among the windows of the process ("window-1", ...).
    const std::string& identifier() const { return identifier_; }
    WindowStyleMask styleMask() const { return styleMask_; }
    BackingStoreType backingType() const { return backing_; }
    bool isDeferred() const { return defer_; }

    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    WindowLevel level() const { return level_; }
    void setLevel(WindowLevel level) { level_ = level; }
    bool isReleasedWhenClosed() const { return releasedWhenClosed_; }
    void setReleasedWhenClosed(bool released) { releasedWhenClosed_ = released; }
    bool isOpaque() const { return opaque_; }
    void setOpaque(bool opaque) { opaque_ = opaque; }
    const ui::Color& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(ui::Color color) { backgroundColor_ = color; }
    bool hasShadow() const { return hasShadow_; }
    void setHasShadow(bool shadow) { hasShadow_ = shadow; }

    // The controller whose view fills the window. Its view appears and disappears with the window, and its
    // tree knows the window (weakly) while the window shows it.
    const std::shared_ptr<ui::HostingController>& contentViewController() const {
        return contentViewController_;
    }
    void setContentViewController(std::shared_ptr<ui::HostingController> controller);

    ui::Rect frame() const { return frame_; }
    // `display` is recorded only; `animate` is kept for lastFrameChangeWasAnimated().
    void setFrame(ui::Rect frame, bool display, bool animate = false);
    bool lastFrameChangeWasAnimated() const { return lastFrameChangeAnimated_; }
    ui::Rect frameRectForContentRect(ui::Rect content) const;
    ui::Rect contentRectForFrameRect(ui::Rect frame) const;
    // The content area in the window's own coordinates.
    ui::Rect contentLayoutRect() const;
    // Resizes the content, keeping the window's top-left corner where it is.
    void setContentSize(ui::Size size);
    // Places the window in the middle of the main screen's visible part.
    void center();
    // The screen the window is on: the main screen while its frame overlaps it.
    std::optional<Screen> screen() const;

    void makeKeyAndOrderFront();
    void orderFront();
    void orderOut();
    void makeKey();
    bool isVisible() const { return visible_; }
    bool isKeyWindow() const;
    // windowOcclusionStateVisible while the window is visible, else 0.
    std::uint32_t occlusionState() const { return visible_ ? windowOcclusionStateVisible : 0; }
    // Front-to-back position among the application's windows: higher is nearer the front.
    std::uint64_t orderStamp() const { return orderStamp_; }

    // The standard close button (closable windows only).
    bool hasCloseButton() const { return contains(styleMask_, WindowStyleMask::closable); }
    // Whether the close button takes clicks (closable windows only; true until set).
    bool isCloseButtonEnabled() const { return hasCloseButton() && closeButtonEnabled_; }
    void setCloseButtonEnabled(bool enabled) { closeButtonEnabled_ = enabled; }
    // Stands in for a click on the close button: closes the window when it has one and it is enabled.
    void performClose();
    // Posts windowWillCloseNotification and hides the window.
    void close();

  private:
    Application& application_;
    std::string identifier_;
    WindowStyleMask styleMask_;
    BackingStoreType backing_;
    bool defer_;
    std::string title_;
    WindowLevel level_ = WindowLevel::normal;
    bool releasedWhenClosed_ = true;
    bool opaque_ = true;
    ui::Color backgroundColor_ = ui::Color::white();
    bool hasShadow_ = true;
    std::shared_ptr<ui::HostingController> contentViewController_;
    ui::Rect frame_;
    bool lastFrameChangeAnimated_ = false;
    bool visible_ = false;
    bool closeButtonEnabled_ = true;
    std::uint64_t orderStamp_ = 0;
};

}  // namespace quarn::platform
