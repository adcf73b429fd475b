#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/log/localized_text.hpp"
#include "platform/ui/view_node.hpp"

namespace quarn {

// The texts of the share-link forms.
namespace share_link_form_texts {
inline constexpr common::TextKey expiry{"sharelink.form.expiry", "Set Link Expiration"};
inline constexpr common::TextKey expiryLocked{
    "sharelink.form.expiryLocked",
    "The expiration date cannot be modified. You need to delete the existing link and create a new one."};
inline constexpr common::TextKey maxVisits{"sharelink.form.maxVisits", "Max Visits Limit"};
inline constexpr common::TextKey requirePassword{"sharelink.form.requirePassword", "Require Password"};
inline constexpr common::TextKey passwordPlaceholder{"sharelink.form.passwordPlaceholder", "Enter password"};
inline constexpr common::TextKey cancel{"sharelink.form.cancel", "Cancel"};
inline constexpr common::TextKey createAndCopy{"sharelink.form.createAndCopy", "Create and Copy Link"};
inline constexpr common::TextKey deleteLink{"sharelink.form.deleteLink", "Delete Link"};
inline constexpr common::TextKey updateLink{"sharelink.form.updateLink", "Update Link"};
inline constexpr common::TextKey deleteTitle{"sharelink.form.deleteTitle", "Delete Share Link"};
inline constexpr common::TextKey deleteMessage{
    "sharelink.form.deleteMessage", "This link will no longer be available to anyone it's been shared with."};
inline constexpr common::TextKey deleteConfirm{"sharelink.form.delete", "Delete"};
}  // namespace share_link_form_texts

// The visit limit and the password of a form, as the user set them. A switched-off section keeps its
// values: they show again when it is switched back on, and they are not sent meanwhile.
struct ShareLinkFormFields {
    bool enableAccessLimit = false;
    std::int64_t accessLimit = 10;
    bool enablePassword = false;
    std::string password;
    bool showPassword = false;
};

// The limits of the visit-limit stepper: minus acts only from 2 up, plus only up to 9998, so the stepper
// never leaves 1...9999 (a larger limit that a link already has is kept until lowered).
inline constexpr std::int64_t kShareLinkMinAccessLimit = 1;
inline constexpr std::int64_t kShareLinkMaxAccessLimit = 9999;

// Changes the fields of a form's state (and builds its tree again).
using ShareLinkFieldsWriter = std::function<void(const std::function<void(ShareLinkFormFields&)>&)>;

// How the password row is set off: outlined (the create form) or filled (the update form).
enum class ShareLinkPasswordRowStyle { outlined, filled };

// The pieces the create and update forms share. Each is a node of the form's tree; actions go through
// `write`, never through the view that built the node.
class ShareLinkFormSections {
  public:
    ShareLinkFormSections() = delete;

    // A section: a leading column with 10 between its rows, padded 20 left and right, 12 top and bottom.
    static platform::ui::ViewNode section(std::vector<platform::ui::ViewNode> rows);
    // The settings block: the three sections with inset dividers between them, padded 16 top and bottom.
    static platform::ui::ViewNode settings(platform::ui::ViewNode expiry, platform::ui::ViewNode accessLimit,
                                           platform::ui::ViewNode password);
    // The whole form: the settings block, a full-width divider and the action row, on the window's colour.
    static platform::ui::ViewNode form(platform::ui::ViewNode settings, platform::ui::ViewNode actionRow);
    // A row of the action row's kind: padded 20 left and right, 12 top and bottom.
    static platform::ui::ViewNode actionRow(std::vector<platform::ui::ViewNode> items);

    // "Max Visits Limit" and, while on, the stepper: minus, the value, plus.
    static platform::ui::ViewNode accessLimitSection(const ShareLinkFormFields& fields,
                                                     const ShareLinkFieldsWriter& write);
    // "Require Password" and, while on, the field (masked unless shown as plain text) and the eye button.
    static platform::ui::ViewNode passwordSection(const ShareLinkFormFields& fields,
                                                  const ShareLinkFieldsWriter& write,
                                                  ShareLinkPasswordRowStyle style);

    // The warning symbol with the application's icon over its corner, as the share-link cards show it.
    static platform::ui::ViewNode cardIcon();
    // A card over its 25 % black backdrop: 280 wide, on the window's colour, rounded and shadowed.
    static platform::ui::ViewNode card(std::vector<platform::ui::ViewNode> rows);
};

}  // namespace quarn
