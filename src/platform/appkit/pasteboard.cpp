/*
 * Holds the copied items in a list in memory, where text replaces an item of the same type while
 * images are appended, and a counter lets readers notice changes.
 */
#include "platform/appkit/pasteboard.hpp"

#include <algorithm>
#include <utility>

namespace quarn::platform {

namespace {
constexpr std::string_view kImageItemType = "image";
}

Pasteboard& Pasteboard::general() {
    static Pasteboard pasteboard;
    return pasteboard;
}

std::int64_t Pasteboard::clearContents() {
    items_.clear();
    return ++changeCount_;
}

bool Pasteboard::setString(std::string text, std::string_view type) {
    const auto existing =
        std::find_if(items_.begin(), items_.end(), [type](const Item& item) { return item.type == type; });
    // A replaced item keeps its place in the list.
    if (existing != items_.end()) {
        existing->text = std::move(text);
    } else {
        items_.push_back(Item{std::string(type), std::move(text), {}});
    }
    ++changeCount_;
    return true;
}

bool Pasteboard::writeObjects(std::vector<ui::Image> images) {
    // Checked before anything is moved, so a refusal leaves both items and count untouched.
    if (std::any_of(images.begin(), images.end(), [](const ui::Image& image) { return !image; })) {
        return false;
    }
    for (auto& image : images) {
        items_.push_back(Item{std::string(kImageItemType), {}, std::move(image)});
    }
    // Counts once per call: three images raise it by 1, and so does an empty list.
    ++changeCount_;
    return true;
}

std::optional<std::string> Pasteboard::stringForType(std::string_view type) const {
    for (const auto& item : items_) {
        if (item.type == type) {
            // An image item has empty text, so asking for "image" gives an empty string, not none.
            return item.text;
        }
    }
    return std::nullopt;
}

}  // namespace quarn::platform
