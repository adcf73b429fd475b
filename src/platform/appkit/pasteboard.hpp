#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/image.hpp"

namespace quarn::platform {

// The plain-text type of pasteboard items.
inline constexpr std::string_view pasteboardTypeString = "public.utf8-plain-text";

// A pasteboard: what the user copied, in memory, for this process only (headless, there is no clipboard of
// the desktop to share it with). It holds items of plain text and images and counts its changes: every
// clearContents() and every write adds one to the change count. Its contents never reach a log: what is
// copied may be a secret (a share link's URL carries the link's token). Main thread only.
class Pasteboard {
  public:
    struct Item {
        std::string type;  // pasteboardTypeString for text; "image" for images
        std::string text;
        ui::Image image;

        bool operator==(const Item&) const = default;
    };

    Pasteboard() = default;
    Pasteboard(const Pasteboard&) = delete;
    Pasteboard& operator=(const Pasteboard&) = delete;

    // The process's general pasteboard.
    static Pasteboard& general();

    // Drops every item; answers the new change count.
    std::int64_t clearContents();
    // Puts `text` on the pasteboard as an item of `type`, replacing an item of that type. True.
    bool setString(std::string text, std::string_view type = pasteboardTypeString);
    // Adds each image as an item of its own. False, and nothing changes, when one of them is empty.
    bool writeObjects(std::vector<ui::Image> images);

    // The text of the first item of `type`, if any.
    std::optional<std::string> stringForType(std::string_view type = pasteboardTypeString) const;
    const std::vector<Item>& items() const { return items_; }
    std::int64_t changeCount() const { return changeCount_; }

  private:
    std::vector<Item> items_;
    std::int64_t changeCount_ = 0;
};

}  // namespace quarn::platform
