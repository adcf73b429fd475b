/*
 * Guards the window calls with a check that the window exists and is key, and filters measured
 * heights through the last one passed on.
 */
#include "sharelink/share_link_window_actions.hpp"

#include "platform/appkit/window.hpp"

namespace quarn {

using common::LocalizedText;

void ShareLinkWindowActions::closeWindow(const std::shared_ptr<platform::Window>& window) {
    if (window && window->isKeyWindow()) {
        window->close();
    }
}

void ShareLinkWindowActions::updateWindowTitle(const std::shared_ptr<platform::Window>& window,
                                               const std::optional<std::string>& itemName) {
    if (window && window->isKeyWindow()) {
        window->setTitle(LocalizedText::format(LocalizedText::localized(share_link_window_texts::title),
                                               itemName.value_or("")));
    }
}

// Reports of 0, 420, 420 and 480 pass on 420 and 480.
void ShareLinkContentHeightReporter::report(double height) {
    // NaN compares false: it is never above 0.
    if (!(height > 0) || reported_ == height) {
        return;
    }
    // Stored before the callback, so the same height reported from inside it stops at the check
    // above.
    reported_ = height;
    if (onContentHeightChange_) {
        onContentHeightChange_(height);
    }
}

}  // namespace quarn
