/*
 * Builds the alert as one tree of nodes: each piece is styled on its own, then all are stacked
 * with zero spacing, so the vertical gaps come from the pieces' own paddings. Texts are looked up
 * by key, with the English wording passed beside it. The view does not hide its window itself; the
 * OK button calls onClose, which the delegate sets for that.
 */
#include "app/clock_skew_alert_view.hpp"

#include "common/log/localized_text.hpp"
#include "platform/appkit/application.hpp"

namespace quarn {

namespace ui = platform::ui;
using common::LocalizedText;

ui::ViewNode ClockSkewAlertView::body() {
    auto symbol = ui::image(ui::Image::systemSymbol("exclamationmark.triangle.fill"))
                      .font(ui::Font::system(48))
                      .symbolRenderingMode("multicolor");
    auto badge = ui::image(platform::Application::applicationIconImage())
                     .resizable()
                     .frame(24, 24)
                     .clip(ui::Shape::roundedRectangle(5))
                     .offset(4, 4);
    auto icon = ui::zstack({symbol, badge}, ui::Alignment::bottomTrailing);
    icon.padding(ui::Edge::top, 32).padding(ui::Edge::bottom, 12).id("icon");

    auto title = ui::text(LocalizedText::localized("alert.clockSkew.title", "Unable to Sync"));
    title.font(ui::Font::system(14, ui::FontWeight::bold))
        .multilineTextAlignment(ui::TextAlignment::center)
        .padding(ui::Edge::bottom, 8)
        .id("title");

    auto message = ui::text(LocalizedText::localized(
        "alert.clockSkew.message",
        "Make sure your computer’s date and time are correct. We recommend enabling automatic date and time "
        "in "
        "your computer’s system settings. Frequently switching between Windows and macOS can cause time "
        "mismatches."));
    message.font(ui::Font::system(12))
        .foreground(ui::Paint::secondary())
        .multilineTextAlignment(ui::TextAlignment::center)
        .padding(ui::Edge::horizontal, 20)
        .id("message");

    auto label = ui::text(LocalizedText::localized("alert.clockSkew.ok", "OK"));
    // Colour components run from 0 to 1, so a green of 111 out of 255 becomes about 0.435.
    label.font(ui::Font::system(13, ui::FontWeight::medium))
        .foreground(ui::Color::white())
        .fillWidth(36)
        .background(ui::Color{0, 111.0 / 255.0, 1, 1})
        .clip(ui::Shape::roundedRectangle(8));
    // Reads onClose through this when pressed, so the view must outlive its nodes. The check
    // matters because calling an empty std::function throws.
    auto ok = ui::button(label, [this] {
        if (onClose) {
            onClose();
        }
    });
    ok.buttonStyle("plain")
        .keyboardShortcut("defaultAction")
        .padding(ui::Edge::horizontal, 20)
        .padding(ui::Edge::vertical, 20)
        .id("ok");

    auto stack = ui::vstack({icon, title, message, ok}, 0, ui::Alignment::center);
    // The width is fixed at 260 while the height follows the content; the delegate sizes the
    // window to fit.
    stack.frame(kWidth, std::nullopt)
        .background(ui::Paint::ultraThinMaterial(), ui::Shape::roundedRectangle(12))
        .clip(ui::Shape::roundedRectangle(12));
    return stack;
}

}  // namespace quarn
