#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/log/localized_text.hpp"

namespace quarn::platform {
class Window;
}

namespace quarn {

namespace share_link_window_texts {
inline constexpr common::TextKey title{"sharelink.window.title", "Share %@"};
}

// What the share-link window's content does to its own window: close it, and title it after the shared
// item. Both act on the window that shows the content, and only while that window is the application's
// key window (the user is working in it). A load or a delete that ends after the user moved to another
// window of the application (a second share-link window with its typed values, a release window
// mid-release) leaves that window alone, and so does one that ends while no window is key (another
// application is in front); so does a window that is gone. Main thread only.
class ShareLinkWindowActions {
  public:
    ShareLinkWindowActions() = delete;

    // Closes `window` while it is key; otherwise does nothing.
    static void closeWindow(const std::shared_ptr<platform::Window>& window);
    // While `window` is key, titles it "Share %@" with the item's name in place of the placeholder (taken
    // literally, once), or the empty string when the name is absent; otherwise does nothing.
    static void updateWindowTitle(const std::shared_ptr<platform::Window>& window,
                                  const std::optional<std::string>& itemName);
};

// Passes the content's measured height on to the window's owner, which sizes the window to it: only a
// height above 0 (neither 0, a negative height nor NaN; infinity is above 0) that differs from the last
// height passed on. Main thread only.
class ShareLinkContentHeightReporter {
  public:
    explicit ShareLinkContentHeightReporter(std::function<void(double)> onContentHeightChange)
        : onContentHeightChange_(std::move(onContentHeightChange)) {}

    void report(double height);

  private:
    std::function<void(double)> onContentHeightChange_;
    std::optional<double> reported_;
};

}  // namespace quarn
