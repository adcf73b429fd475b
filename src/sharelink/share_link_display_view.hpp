#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/identity_app/ovx_notification_sender.hpp"
#include "platform/ui/view.hpp"
#include "sharelink/share_link_model.hpp"

namespace quarn {

// The QR code sizes the display uses, in points: shown, copied, saved.
inline constexpr double kQRShownSize = 250;
inline constexpr double kQRCopiedSize = 500;
inline constexpr double kQRSavedSize = 1000;

// The file name a save panel proposes for the QR code of `itemName`: the name, "_", `uuid` and ".png"
// (without a name: the UUID and ".png"). In the name, "/" and control characters (NUL included) become "_",
// and the name is cut at a character boundary so that the whole file name fits 255 bytes.
std::string proposedQRFileName(const std::optional<std::string>& itemName, std::string_view uuid);

// What the share-link window shows once the file has a link and the user is not editing it: the link with
// a copy button, its QR code with buttons to copy it as an image or save it as a PNG file, and an Edit Link
// button. Each copy or save is followed by a notice to the identity app, titled with the application's
// display name. Rebuilt with its window content; holds no state of its own. Made shared: its buttons refer
// to it weakly, and do nothing once it is gone. Main thread only.
class ShareLinkDisplayView : public platform::ui::View,
                             public std::enable_shared_from_this<ShareLinkDisplayView> {
  public:
    ShareLinkDisplayView(std::string shareURL, std::optional<std::string> itemName,
                         std::function<void()> onEditLink, common::OVXNotificationSender ovxSender,
                         ShareLinkEnvironment environment);

    const std::string& shareURL() const { return shareURL_; }
    const std::optional<std::string>& itemName() const { return itemName_; }

    // Renders the 250-point QR code anew at each call.
    platform::ui::ViewNode body() override;

    // Puts the URL on the pasteboard (cleared first) and posts the link-copied notice.
    void copyLink();
    // Puts one 500-point image of the QR code on the pasteboard (cleared first) and posts the QR-copied
    // notice; without a code, nothing.
    void copyQRCode();
    // Makes the PNG of a 1000-point QR code (without one: nothing) and offers a save panel for it, allowing
    // PNG only and proposing proposedQRFileName(). Returns at once. On OK with a file, the PNG replaces that
    // file atomically (a temporary file in the same folder, renamed into place: a failed write leaves no
    // partial file and keeps the file it would replace) and, only when that worked, the QR-saved notice is
    // posted. Cancel, OK without a file, and a failed write: nothing more, no message.
    void downloadQRCode();

  private:
    // A button's action: `action` on this view while it exists, nothing once it is gone.
    std::function<void()> whenAlive(void (ShareLinkDisplayView::*action)());
    void editLink();
    void postNotice(std::string_view key, std::string_view english);

    std::string shareURL_;
    std::optional<std::string> itemName_;
    std::function<void()> onEditLink_;
    common::OVXNotificationSender ovxSender_;
    ShareLinkEnvironment environment_;
};

}  // namespace quarn
