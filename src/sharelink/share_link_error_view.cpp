/*
 * Builds the error card's tree from texts and an action fixed at construction: title, message and
 * button become separate nodes, which ShareLinkFormSections::card() stacks under the shared
 * warning icon and lays over the backdrop.
 */
#include "sharelink/share_link_error_view.hpp"

#include <utility>

#include "sharelink/share_link_form_sections.hpp"

namespace quarn {

namespace ui = platform::ui;

ui::ViewNode ShareLinkErrorView::body() {
    auto title = ui::text(texts_.title);
    title.font(ui::Font::system(14, ui::FontWeight::bold))
        .multilineTextAlignment(ui::TextAlignment::center)
        .padding(ui::Edge::horizontal, 20)
        .id("errorTitle");
    auto message = ui::text(texts_.message);
    message.font(ui::Font::system(12))
        .foreground(ui::Paint::secondary())
        .multilineTextAlignment(ui::TextAlignment::center)
        .padding(ui::Edge::horizontal, 20)
        .padding(ui::Edge::top, 6)
        .padding(ui::Edge::bottom, 20)
        .id("errorMessage");

    auto label = ui::text(texts_.buttonTitle);
    label.font(ui::Font::system(13, ui::FontWeight::medium)).fillWidth().padding(ui::Edge::vertical, 8);
    // The handler holds its own copy of the action instead of `this`, so it does not depend on the
    // view's lifetime. An empty function is skipped, because calling one throws
    // std::bad_function_call.
    auto primary = ui::button(std::move(label), [onPrimary = onPrimary_] {
        if (onPrimary) {
            onPrimary();
        }
    });
    primary.buttonStyle("borderedProminent")
        .padding(ui::Edge::horizontal, 20)
        .padding(ui::Edge::bottom, 20)
        .id("errorPrimary");

    auto card = ShareLinkFormSections::card(
        {ShareLinkFormSections::cardIcon(), std::move(title), std::move(message), std::move(primary)});
    // This id names the whole overlay, backdrop included; the inner column has the id "card".
    card.id("errorCard");
    return card;
}

}  // namespace quarn
