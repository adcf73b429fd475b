/*
 * Builds the form that edits an existing link and turns its state into the parameters of an
 * update. initialState() seeds the fields from the constructor's values, body() draws them, and
 * the controls write their changes back through a state handle. The update button and updateLink()
 * both go through parameters(), so the same state gives the same result by either path. The delete
 * button only raises showDeleteConfirm; onDelete is called from the card that body() then lays
 * over the form.
 */
#include "sharelink/update_share_link_view.hpp"

#include <utility>

namespace quarn {

namespace ui = platform::ui;
namespace texts = share_link_form_texts;
using common::LocalizedText;

UpdateShareLinkView::UpdateShareLinkView(std::optional<std::string> existingExpiry,
                                         std::int64_t initialAccessLimit, bool hasExistingPassword,
                                         UpdateAction onUpdate, std::function<void()> onDelete,
                                         std::function<void()> onCancel)
    : existingExpiry_(std::move(existingExpiry)),
      initialAccessLimit_(initialAccessLimit),
      hasExistingPassword_(hasExistingPassword),
      onUpdate_(std::move(onUpdate)),
      onDelete_(std::move(onDelete)),
      onCancel_(std::move(onCancel)) {}

UpdateShareLinkState UpdateShareLinkView::initialState(const ui::ViewEnvironment& /*environment*/) const {
    UpdateShareLinkState state;
    // A limit of 25 gives a lit switch and a stepper at 25. A limit of 0 or below gives an unlit
    // switch, with 10 waiting as the starting value should the user turn it on.
    state.fields.enableAccessLimit = initialAccessLimit_ > 0;
    state.fields.accessLimit = initialAccessLimit_ > 0 ? initialAccessLimit_ : 10;
    // Only the switch shows that a password exists; the field starts empty, which is why
    // parameters() can't treat an empty field as a new password.
    state.fields.enablePassword = hasExistingPassword_;
    return state;
}

// Static, so the update button's callback can call it with a state fetched at the click and a
// copied flag, without reaching back into the view.
common::QuarnShareLinkParams UpdateShareLinkView::parameters(const UpdateShareLinkState& state,
                                                             bool hasExistingPassword) {
    const auto& fields = state.fields;
    common::QuarnShareLinkParams params;
    // The switch decides, not the stepper: with the stepper at 25 and the switch off, the result
    // is 0.
    params.accessLimit = fields.enableAccessLimit ? fields.accessLimit : 0;
    if (fields.enablePassword) {
        // An empty field leaves params.password unset, so changing just the visit limit of a
        // protected link doesn't overwrite its password.
        if (!fields.password.empty()) {
            params.password = fields.password;
        }
    } else if (hasExistingPassword) {
        // A link that had no password skips this branch, so its update carries no password change.
        params.password = std::string();
    }
    return params;
}

void UpdateShareLinkView::updateLink() const {
    if (onUpdate_) {
        onUpdate_(parameters(state(), hasExistingPassword_));
    }
}

ui::ViewNode UpdateShareLinkView::expirySection() const {
    std::vector<ui::ViewNode> rows;
    // With a null handler and disabled(), the checkbox is a plain indicator: checked when the link
    // has an expiry, and unable to write to the state.
    auto toggle = ui::toggle(LocalizedText::localized(texts::expiry), existingExpiry_.has_value(), nullptr);
    toggle.font(ui::Font::system(13))
        .foreground(ui::Paint::secondary())
        .attribute("toggleStyle", "checkbox")
        .disabled()
        .id("expiryToggle");
    rows.push_back(std::move(toggle));

    if (existingExpiry_) {
        auto expiry = ui::text(*existingExpiry_);
        expiry.font(ui::Font::system(13)).foreground(ui::Paint::secondary()).fillWidth();
        auto symbol = ui::image(ui::Image::systemSymbol("calendar"));
        symbol.font(ui::Font::system(13)).foreground(ui::Paint::semantic("tertiaryLabelColor"));
        expiry.overlay(ui::hstack({ui::spacer(), std::move(symbol)}));
        expiry.padding(ui::Edge::horizontal, 12)
            .padding(ui::Edge::vertical, 8)
            .background(ui::Paint::semantic("controlBackgroundColor"))
            .clip(ui::Shape::roundedRectangle(6))
            .id("expiryField");
        rows.push_back(std::move(expiry));
    }

    auto note = ui::text(LocalizedText::localized(texts::expiryLocked));
    note.font(ui::Font::system(12))
        .foreground(ui::Paint::secondary())
        .attribute("fixedSize", "horizontal: false, vertical: true")
        .id("expiryLockedNote");
    rows.push_back(std::move(note));
    return ShareLinkFormSections::section(std::move(rows));
}

ui::ViewNode UpdateShareLinkView::deleteConfirmation() const {
    // Both card buttons copy this handle, and the confirm button also copies onDelete, so neither
    // callback needs a pointer to this view.
    const auto handle = stateHandle();

    auto title = ui::text(LocalizedText::localized(texts::deleteTitle));
    title.font(ui::Font::system(14, ui::FontWeight::bold))
        .multilineTextAlignment(ui::TextAlignment::center)
        .padding(ui::Edge::horizontal, 20);
    auto message = ui::text(LocalizedText::localized(texts::deleteMessage));
    message.font(ui::Font::system(12))
        .foreground(ui::Paint::secondary())
        .multilineTextAlignment(ui::TextAlignment::center)
        .padding(ui::Edge::horizontal, 20)
        .padding(ui::Edge::top, 6)
        .padding(ui::Edge::bottom, 20);

    auto cancelLabel = ui::text(LocalizedText::localized(texts::cancel));
    cancelLabel.font(ui::Font::system(13)).fillWidth();
    auto cancel = ui::button(std::move(cancelLabel), [handle] {
        handle.update([](UpdateShareLinkState& state) { state.showDeleteConfirm = false; });
    });
    cancel.buttonStyle("plain").id("deleteCancel");

    auto deleteLabel = ui::text(LocalizedText::localized(texts::deleteConfirm));
    deleteLabel.font(ui::Font::system(13, ui::FontWeight::medium)).fillWidth();
    auto confirm = ui::button(std::move(deleteLabel), [handle, onDelete = onDelete_] {
        // Clearing the flag first means that the card's dismissal doesn't depend on how onDelete
        // ends.
        handle.update([](UpdateShareLinkState& state) { state.showDeleteConfirm = false; });
        if (onDelete) {
            onDelete();
        }
    });
    confirm.buttonStyle("borderedProminent").id("deleteConfirm");

    auto buttons = ui::hstack({std::move(cancel), std::move(confirm)}, 12);
    buttons.padding(ui::Edge::horizontal, 20).padding(ui::Edge::bottom, 20);

    auto card = ShareLinkFormSections::card(
        {ShareLinkFormSections::cardIcon(), std::move(title), std::move(message), std::move(buttons)});
    card.id("deleteConfirmation");
    return card;
}

ui::ViewNode UpdateShareLinkView::body() {
    const auto& s = state();
    const auto handle = stateHandle();
    // The shared sections know only ShareLinkFormFields. This writer applies their change to that
    // part of the form's state and leaves showDeleteConfirm as it was.
    const ShareLinkFieldsWriter write = [handle](const std::function<void(ShareLinkFormFields&)>& change) {
        handle.update([&change](UpdateShareLinkState& state) { change(state.fields); });
    };

    auto deleteLabel = ui::text(LocalizedText::localized(texts::deleteLink));
    deleteLabel.font(ui::Font::system(13)).foreground(ui::Paint::semantic("systemRed"));
    auto remove = ui::button(std::move(deleteLabel), [handle] {
        handle.update([](UpdateShareLinkState& state) { state.showDeleteConfirm = true; });
    });
    remove.buttonStyle("plain").id("deleteLink");

    auto cancel = ui::button(LocalizedText::localized(texts::cancel), [onCancel = onCancel_] {
        if (onCancel) {
            onCancel();
        }
    });
    cancel.buttonStyle("bordered").id("cancel");

    const bool hadPassword = hasExistingPassword_;
    auto update =
        ui::button(LocalizedText::localized(texts::updateLink), [handle, hadPassword, onUpdate = onUpdate_] {
            // Fetched at the click instead of captured from s, which belongs to this build; if no
            // state comes back, nothing is sent.
            const auto state = handle.get();
            if (state && onUpdate) {
                onUpdate(UpdateShareLinkView::parameters(*state, hadPassword));
            }
        });
    update.buttonStyle("borderedProminent")
        .disabled(s.fields.enablePassword && s.fields.password.empty() && !hasExistingPassword_)
        .id("updateLink");

    auto form = ShareLinkFormSections::form(
        ShareLinkFormSections::settings(
            expirySection(), ShareLinkFormSections::accessLimitSection(s.fields, write),
            ShareLinkFormSections::passwordSection(s.fields, write, ShareLinkPasswordRowStyle::filled)),
        ShareLinkFormSections::actionRow(
            {std::move(remove), ui::spacer(), std::move(cancel), std::move(update)}));
    if (s.showDeleteConfirm) {
        // The card lies over the form instead of replacing it, so the form is still built while
        // the user decides.
        form.overlay(deleteConfirmation());
    }
    return form;
}

}  // namespace quarn
