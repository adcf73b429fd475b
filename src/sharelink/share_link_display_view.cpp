/*
 * Shows a finished share link with its QR code and carries out the actions on it: copy the link,
 * copy or save the code, go on to edit. body() binds its buttons through whenAlive(), so a press
 * reaches the view only while it exists. The QR actions draw the code anew from the same URL at
 * their own sizes instead of reusing the image shown. The two copy actions replace the
 * pasteboard's contents and report through postNotice(), while the download finishes in the save
 * panel's completion, which works on its own copies.
 */
#include "sharelink/share_link_display_view.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/log/localized_text.hpp"
#include "platform/appkit/pasteboard.hpp"
#include "platform/appkit/png_codec.hpp"
#include "platform/appkit/save_panel.hpp"
#include "platform/foundation/private_file.hpp"
#include "platform/foundation/random_uuid.hpp"
#include "sharelink/qr_code.hpp"

namespace quarn {

namespace ui = platform::ui;
using common::LocalizedText;

namespace {

// Counted in bytes, not characters, so a name in a multi-byte script reaches it with fewer
// characters.
constexpr std::size_t kMaxFileNameBytes = 255;
// The owner may read and write the saved file, others may read it.
constexpr mode_t kSavedFileMode = 0644;

ui::Paint systemColor(std::string name) {
    return ui::Paint::semantic(std::move(name));
}

ui::ViewNode caption(std::string_view key, std::string_view english) {
    return ui::text(LocalizedText::localized(key, english))
        .font(ui::Font::system(12))
        .foreground(ui::Paint::secondary());
}

// A plain button with a leading symbol and a label.
ui::ViewNode symbolButton(std::string symbol, std::string label, std::function<void()> action,
                          std::string key) {
    auto content =
        ui::hstack({ui::image(ui::Image::systemSymbol(std::move(symbol))), ui::text(std::move(label))});
    return ui::button(std::move(content), std::move(action))
        .buttonStyle("plain")
        .font(ui::Font::system(13))
        .foreground(ui::Paint::primary())
        .id(std::move(key));
}

}  // namespace

// Gives "name_UUID.png", or "UUID.png" without a name. The item name is what gets shortened; the
// UUID and the extension stay whole. An empty name is still a name and gives "_UUID.png".
std::string proposedQRFileName(const std::optional<std::string>& itemName, std::string_view uuid) {
    const std::string suffix = std::string(uuid) + ".png";
    if (!itemName) {
        return suffix;
    }
    std::string name = *itemName;
    // A slash would split the name into directories, and control characters do not belong in a
    // file name. Working byte by byte is fine for UTF-8, as the bytes of a multi-byte character
    // are all 0x80 or above: "a/b" becomes "a_b".
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7f) {
            c = '_';
        }
    }
    // One byte is set aside for the underscore. A 36-character UUID makes a suffix of 40 bytes and
    // leaves 255 - 40 - 1 = 214 for the name. The comparison comes first because the unsigned
    // subtraction would wrap for a very long suffix.
    const std::size_t room =
        kMaxFileNameBytes > suffix.size() + 1 ? kMaxFileNameBytes - suffix.size() - 1 : 0;
    // The byte at the cut is the first one dropped; if it continues a character, that character
    // must go as a whole. With 212 ASCII bytes and a three-byte character the size is 215, and the
    // cut moves from 214 over 213 to 212.
    if (name.size() > room) {
        std::size_t cut = room;
        // Back off to the first byte of a character: never keep a part of a multi-byte character.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        name.resize(cut);
    }
    return name + "_" + suffix;
}

ShareLinkDisplayView::ShareLinkDisplayView(std::string shareURL, std::optional<std::string> itemName,
                                           std::function<void()> onEditLink,
                                           common::OVXNotificationSender ovxSender,
                                           ShareLinkEnvironment environment)
    : shareURL_(std::move(shareURL)),
      itemName_(std::move(itemName)),
      onEditLink_(std::move(onEditLink)),
      ovxSender_(ovxSender),
      environment_(std::move(environment)) {}

ui::ViewNode ShareLinkDisplayView::body() {
    auto linkRow = ui::hstack(
                       {
                           ui::text(shareURL_)
                               .font(ui::Font::system(13))
                               .lineLimit(1)
                               .truncationMode("middle")
                               .fillWidth()
                               .id("shareURL"),
                           ui::button(ui::image(ui::Image::systemSymbol("doc.on.doc"))
                                          .font(ui::Font::system(13))
                                          .foreground(ui::Paint::secondary()),
                                      whenAlive(&ShareLinkDisplayView::copyLink))
                               .buttonStyle("plain")
                               .help(LocalizedText::localized("sharelink.display.copyLink", "Copy link"))
                               .id("copyLink"),
                       },
                       8, ui::Alignment::center)
                       .padding(ui::Edge::horizontal, 12)
                       .padding(ui::Edge::vertical, 9)
                       .background(systemColor("controlBackgroundColor"))
                       .clip(ui::Shape::roundedRectangle(8));
    auto linkSection = ui::vstack({caption("sharelink.display.shareLink", "Share Link"), std::move(linkRow)},
                                  8, ui::Alignment::leading);

    std::vector<ui::ViewNode> qrRows;
    // If no code can be made for the URL, the image is left out but the two buttons below stay;
    // their actions then return without doing anything. Interpolation is off to keep the edges of
    // the modules sharp.
    if (auto code = makeQRCode(shareURL_, kQRShownSize)) {
        qrRows.push_back(ui::image(std::move(*code))
                             .interpolation(false)
                             .resizable()
                             .frame(kQRShownSize, kQRShownSize)
                             .background(ui::Color::white())
                             .clip(ui::Shape::roundedRectangle(12))
                             .padding(ui::Edge::top, 16)
                             .id("qrCode"));
    }
    qrRows.push_back(ui::divider());
    qrRows.push_back(symbolButton("doc.on.doc",
                                  LocalizedText::localized("sharelink.display.copyQR", "Copy QR Code"),
                                  whenAlive(&ShareLinkDisplayView::copyQRCode), "copyQR"));
    qrRows.push_back(
        symbolButton("square.and.arrow.down",
                     LocalizedText::localized("sharelink.display.downloadQR", "Download QR Code"),
                     whenAlive(&ShareLinkDisplayView::downloadQRCode), "downloadQR")
            .padding(ui::Edge::bottom, 16));
    auto qrBox = ui::vstack(std::move(qrRows), 16, ui::Alignment::center)
                     .fillWidth()
                     .background(systemColor("windowBackgroundColor"))
                     .border(systemColor("separatorColor"), 1, ui::Shape::roundedRectangle(12));
    auto qrSection = ui::vstack({caption("sharelink.display.qrCode", "QR Code"), std::move(qrBox)}, 8,
                                ui::Alignment::leading);

    auto sections =
        ui::vstack({std::move(linkSection), std::move(qrSection)}, 20, ui::Alignment::leading).padding(20);

    auto footer = ui::hstack({ui::button(LocalizedText::localized("sharelink.display.editLink", "Edit Link"),
                                         whenAlive(&ShareLinkDisplayView::editLink))
                                  .buttonStyle("plain")
                                  .font(ui::Font::system(13))
                                  .foreground(ui::Paint::secondary())
                                  .id("editLink"),
                              ui::spacer()})
                      .padding(ui::Edge::horizontal, 20)
                      .padding(ui::Edge::vertical, 12);

    return ui::vstack({std::move(sections), ui::divider(), std::move(footer)}, 0, ui::Alignment::leading)
        .fillWidth()
        .background(systemColor("windowBackgroundColor"))
        .id("shareLinkDisplay");
}

// Holds the view weakly, so a button's closure does not keep alive the view whose tree it sits in.
// The locked pointer keeps the view until the action returns, even if the action makes its owner
// drop it. The view must be owned by a shared_ptr before body() runs; otherwise the weak pointer
// is empty and the buttons do nothing.
std::function<void()> ShareLinkDisplayView::whenAlive(void (ShareLinkDisplayView::*action)()) {
    return [weakSelf = weak_from_this(), action] {
        if (const auto self = weakSelf.lock()) {
            ((*self).*action)();
        }
    };
}

void ShareLinkDisplayView::editLink() {
    if (onEditLink_) {
        onEditLink_();
    }
}

// Clears the pasteboard before writing, so that the link replaces the earlier contents and no
// other type of them remains beside it.
void ShareLinkDisplayView::copyLink() {
    auto& pasteboard = environment_.pasteboard;
    pasteboard.clearContents();
    pasteboard.setString(shareURL_, platform::pasteboardTypeString);
    postNotice("sharelink.notify.linkCopied", "%@ Link Copied.");
}

// The code is drawn before the pasteboard is cleared: when drawing fails, the user's earlier
// contents remain and no notice is posted.
void ShareLinkDisplayView::copyQRCode() {
    auto code = makeQRCode(shareURL_, kQRCopiedSize);
    if (!code) {
        return;
    }
    auto& pasteboard = environment_.pasteboard;
    pasteboard.clearContents();
    pasteboard.writeObjects({std::move(*code)});
    postNotice("sharelink.notify.qrCopied", "%@ QR Code Copied.");
}

// Draws and encodes the image before the panel opens, so the user is not asked for a place when
// there is nothing to save. A fresh UUID goes into each proposed name, which keeps repeated
// downloads of one item from proposing the same file.
void ShareLinkDisplayView::downloadQRCode() {
    const auto code = makeQRCode(shareURL_, kQRSavedSize);
    if (!code || !code->bitmap) {
        return;
    }
    auto png = platform::pngData(*code->bitmap);
    if (!png) {
        return;
    }
    const auto panel = platform::SavePanel::make(environment_.mainLoop, environment_.savePanelPresenter);
    panel->setAllowedContentTypes({"png"});
    panel->setNameFieldStringValue(
        proposedQRFileName(itemName_, platform::randomUUIDText(platform::UUIDCase::upper)));

    // The completion keeps what it needs by value: the view may be rebuilt or gone when the user answers.
    const std::weak_ptr<platform::SavePanel> weakPanel = panel;
    auto sender = ovxSender_;
    auto title = environment_.appDisplayName;
    auto itemName = itemName_;
    panel->begin([weakPanel, sender, title, itemName,
                  png = std::move(*png)](platform::ModalResponse response) mutable {
        // Held weakly, because a completion that owned its own panel could keep that panel alive
        // through itself. A cancelled panel, one that is gone or one without a chosen URL ends
        // here, with nothing written.
        const auto panel = weakPanel.lock();
        if (response != platform::ModalResponseCode::ok || !panel || !panel->url()) {
            return;
        }
        // A view of the bytes, not a copy; the closure owns the PNG data, so they last through the
        // write.
        const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
        if (platform::replaceFileAtomically(*panel->url(), bytes, kSavedFileMode)) {
            return;  // failed: no notice, no message
        }
        // Posts the same kind of notice as postNotice(), but from the captured copies, since the
        // view may no longer exist.
        sender.postMessage(
            title, LocalizedText::format(
                       LocalizedText::localized("sharelink.notify.qrDownloaded", "%@ QR Code Downloaded."),
                       itemName.value_or("")));
    });
}

// Fills the message's placeholder with the item name, or with an empty text when there is none. It
// reads members, so it serves the actions that run while the view is alive.
void ShareLinkDisplayView::postNotice(std::string_view key, std::string_view english) {
    ovxSender_.postMessage(
        environment_.appDisplayName,
        LocalizedText::format(LocalizedText::localized(key, english), itemName_.value_or("")));
}

}  // namespace quarn
