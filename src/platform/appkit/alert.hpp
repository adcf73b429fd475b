#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appkit/modal_session.hpp"
#include "platform/ui/image.hpp"

namespace quarn::platform {

namespace ui {
class HostingController;
}

class Application;
class Window;

enum class AlertStyle : std::uint8_t { warning = 0, informational = 1, critical = 2 };

struct AlertButton {
    std::string title;
    // "\r" (Return) for the first button, "\x1b" (Escape) for one titled "Cancel", else empty.
    std::string keyEquivalent;

    bool operator==(const AlertButton&) const = default;
};

// A standard alert: a message, an informative text, an icon and buttons, run as a modal session of the
// application for the alert's own window. Headless, the application's alert presenter stands in for the
// user: it is shown the alert when the session begins and answers it, now or later (see AlertPresenter).
// The alert's window hosts a view of the alert whose buttons answer the session too. Main thread only.
class Alert {
  public:
    explicit Alert(Application& application);
    ~Alert();
    Alert(const Alert&) = delete;
    Alert& operator=(const Alert&) = delete;

    const std::string& messageText() const { return messageText_; }
    void setMessageText(std::string text) { messageText_ = std::move(text); }
    const std::string& informativeText() const { return informativeText_; }
    void setInformativeText(std::string text) { informativeText_ = std::move(text); }
    // None: the application's icon is shown.
    const std::optional<ui::Image>& icon() const { return icon_; }
    void setIcon(ui::Image icon) { icon_ = std::move(icon); }
    AlertStyle alertStyle() const { return alertStyle_; }
    void setAlertStyle(AlertStyle style) { alertStyle_ = style; }

    // Buttons answer with alertFirstButtonReturn, alertSecondButtonReturn, ... in the order they were added.
    const AlertButton& addButton(std::string title);
    const std::vector<AlertButton>& buttons() const { return buttons_; }
    static ModalResponse responseForButton(std::size_t index);
    // The button that Escape presses, if any.
    std::optional<std::size_t> cancelButtonIndex() const;

    // The window the alert is shown in. It exists from the start, so that it can be compared with the
    // application's modal window while the alert runs.
    const std::shared_ptr<Window>& window() const { return window_; }
    // The alert's view, for tests: its buttons answer the running alert.
    const std::shared_ptr<ui::HostingController>& contentViewController() const { return content_; }

    // Runs the alert until it is answered (or the session is stopped or aborted) and returns the answer. An
    // alert without buttons gets an "OK" button first.
    ModalResponse runModal();
    bool isRunning() const { return reply_.isPending(); }

  private:
    class View;

    void answer(std::size_t buttonIndex) const;

    Application& application_;
    std::string messageText_;
    std::string informativeText_;
    std::optional<ui::Image> icon_;
    AlertStyle alertStyle_ = AlertStyle::warning;
    std::vector<AlertButton> buttons_;
    std::shared_ptr<Window> window_;
    std::shared_ptr<ui::HostingController> content_;
    ModalReply reply_;
};

}  // namespace quarn::platform
